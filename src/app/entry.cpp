/*
 * Turns the command line into an exit status. Main handles a crash-report child first, then sets
 * up logging, signal handlers, library state, preloaded rules and process values before it parses
 * anything. The rest runs inside a guard, where global flags are parsed and the remaining words go
 * to the command dispatcher. The guarded code reports its outcome through one captured status
 * variable, which Main returns after dropping the preloaded rules.
 */
#include "app/entry.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "app/commander.h"
#include "app/commands.h"
#include "app/crash_guard.h"
#include "app/scan_cmd.h"
#include "app/startup.h"
#include "engine/rule_set.h"
#include "app/process_values.h"
#include "util/http_client.h"
#include "util/log.h"

namespace qx::app {

namespace {

// Process-wide library state, set up before any thread starts.
struct LibraryInit {
  // The yara member is constructed before this body runs and destroyed after the destructor body,
  // so curl comes up last and goes down first.
  LibraryInit() { http::EnsureCurlInit(); }
  ~LibraryInit() { curl_global_cleanup(); }
  engine::YaraLibrary yara;
};

}  // namespace

int Main(int argc, char** argv) {
  // A process started by a fatal-signal handler only sends that report.
  if (std::optional<int> reported = RunCrashReportProcess()) return *reported;
  log::Init();
  InstallFatalSignalHandlers();
  // Being static, this outlives Main's own return, early returns included, and is destroyed at
  // normal process exit.
  static LibraryInit library_init;
  // Skips the program name. With argc 0 both iterators equal argv, so the list is empty instead of
  // starting past the end.
  PreloadRules(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // Start-up: the deepscan command is registered first.
  std::unique_ptr<Command> deepscan = NewDeepscanCmd();

  auto exe = ExecutablePath();
  if (!exe.ok()) {
    spdlog::error("Executable: {}", exe.status().ToString());
    return kExitUsageError;
  }
  SetProcessValues(ComputeProcessValues(*exe, std::getenv("QX_CLOUD_DOMAIN")));
  {
    // Values() is read only after SetProcessValues above has filled it; keep that order.
    const ProcessValues& v = Values();
    EnableCrashReports({.Domain = v.cloudDomain, .Key = "", .Version = v.fullVersion, .Name = v.productName});
  }

  if (Status st = InitTranslation(); !st.ok()) {
    spdlog::error("{}", st.ToString());
    return kExitFailure;
  }

  // The guarded function returns void, so each path stores its result here. A return inside it
  // leaves only the guard, and the clean-up at the end of Main still runs.
  int status = kExitSuccess;
  RunGuarded("main", [&] {
    std::string level = "warn";
    bool stdin_server = false;
    FlagSet global(std::filesystem::path(argc > 0 ? argv[0] : "qx").filename().string());
    global.String(&level, "level", "warn", "set debug level");
    global.Bool(&stdin_server, "stdin", false, "");
    bool show_version = false;
    global.Bool(&show_version, "version", false, "print the version and exit");

    // The hidden -stdin flag is not listed in help output.
    FlagSet listed(global.name());
    // Registering a flag writes its default through the target pointer, so even this set, used
    // here for its help text, needs real variables behind it.
    std::string unused_level;
    listed.String(&unused_level, "level", "warn", "set debug level");
    bool unused_version = false;
    listed.Bool(&unused_version, "version", false, "print the version and exit");
    Commander commander(global.name(), &listed, std::cout, std::cerr);
    commander.Register(deepscan.get());
    commander.RegisterHelp();
    std::unique_ptr<Command> scan = NewScanCmd();
    std::unique_ptr<Command> update = NewUpdateCmd();
    std::unique_ptr<Command> version = NewVersionCmd();
    commander.Register(scan.get());
    commander.Register(update.get());
    commander.Register(version.get());

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Parsing stops at the first plain word. For "-level debug scan -deep /srv", level becomes
    // "debug" and Args() holds "scan", "-deep", "/srv", leaving the later flag to the command.
    if (Status st = global.Parse(args); !st.ok()) {
      // A help request comes back as a stop, so it prints the usage without an error line; both
      // cases end with the usage status.
      if (!st.IsStopped()) std::cerr << st.ToString() << "\n";
      std::cerr << "Usage of " << global.name() << ":\n" << listed.Defaults();
      std::cout.flush();
      status = kExitUsageError;
      return;
    }
    log::SetLevel(log::ParseLevel(level));
    const ProcessValues& v = Values();
    spdlog::debug("[main] exeDir={} dataDir={} confDir={} dbPath={} configPath={}", v.exeDir,
                  v.dataDir, v.confDir, v.dbPath, v.configPath);

    // When both flags are given, -stdin wins and no version is printed.
    if (show_version && !stdin_server) {
      // Offline and instant, unlike the version command (which asks for the newest release).
      std::cout << v.productName << " " << v.fullVersion << "\n";
      status = kExitSuccess;
      return;
    }
    if (stdin_server) {
      if (Status st = RunDecodeServer(); !st.ok()) {
        spdlog::error("[phpdeep] {}", st.ToString());
        status = kExitFailure;
        return;
      }
      status = kExitSuccess;
      return;
    }
    status = commander.Execute(global.Args());
  });
  DropPreloadedRules();
  std::cout.flush();
  return status;
}

}  // namespace qx::app
