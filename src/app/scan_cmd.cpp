#include "app/scan_cmd.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/config.h"
#include "app/crash_guard.h"
#include "app/findings_report.h"
#include "app/json_report.h"
#include "app/scan_gate.h"
#include "app/syslog_report.h"
#include "app/i18n.h"
#include "app/new_version.h"
#include "app/process_values.h"
#include "engine/scan_run.h"
#include "resources/resources.h"
#include "rules/rule_container.h"
#include "store/sqlite_db.h"
#include "util/fd.h"
#include "qx_settings.h"
#include "util/go_format.h"
#include "util/log.h"

namespace qx::app {

namespace {

void PrintBanner(Console& c) {
  const ProcessValues& v = Values();
  c.Write(Color::kNone, "\n" + std::string(33, ' ') + "{" + v.fullVersion + "}");
  c.Write(Color::kYellow, std::string(19, ' ') + "\n" +
                              "        .-----.  .-.   .-.\n"
                              "        | .-. |   |  -  |\n"
                              "        | |_| |_  |  -  |\n"
                              "        |_____._| .-.   .-.\n");
  c.Write(Color::kWhite, std::string(33, ' ') + settings::kWebsite + "\n");
  c.Write(Color::kNone, "\n\n");
  c.Flush();
}

// The rules of a scan: decrypted (for the error report) and loaded.
struct PreparedRules {
  Result<std::string> rules = std::string();
  Result<std::unique_ptr<engine::NScanner>> scanner = Status::Error("not built");
};

PreparedRules PrepareRules() {
  PreparedRules p;
  const resources::StaticFile* file = resources::Find("shell.rule");
  if (file == nullptr) {
    p.rules = resources::ReadAll("shell.rule").status();
    return p;
  }
  // A container stored raw is read where it lies, without a copy.
  std::string copy;
  std::string_view container = file->data;
  if (file->size != 0) {
    auto inflated = resources::ReadEntry(*file);
    if (!inflated.ok()) {
      p.rules = inflated.status();
      return p;
    }
    copy = std::move(inflated).value();
    container = copy;
  }
  std::optional<std::string> ssdeep;
  // QX_NO_SSDEEP=1 leaves the fuzzy-hash list out, to measure the rules alone.
  const char* no_ssdeep = std::getenv("QX_NO_SSDEEP");
  const bool use_ssdeep = no_ssdeep == nullptr || std::string_view(no_ssdeep) != "1";
  if (auto s = resources::ReadAll("ssdeep.rule"); use_ssdeep && s.ok()) ssdeep = std::move(s).value();
  p.rules = rules::ruleDecrypt(container);
  if (p.rules.ok()) {
    p.scanner = engine::NewScanner(*p.rules, ssdeep);
    p.rules->clear();
    p.rules->shrink_to_fit();
  }
  return p;
}

std::mutex preload_mu;
// The preload's thread and result. The thread is owned here and joined once
// its result is taken (or dropped), never left detached.
struct PreloadSlot {
  std::future<PreparedRules> future;
  std::thread thread;
  ~PreloadSlot() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};
// Created on first use, after the rule library is up, so that it is gone
// (and the work finished) before the library shuts down.
PreloadSlot& Preload() {
  static PreloadSlot slot;
  return slot;
}

std::future<PreparedRules> TakePreloadedRules() {
  std::lock_guard lock(preload_mu);
  return std::move(Preload().future);
}

void JoinPreload() {
  std::lock_guard lock(preload_mu);
  Preload().Join();
}

// Set by the SIGINT/SIGTERM handler while a scan runs; the scan's display
// loop sees it and stops the walk. A second signal ends the process at once.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signo) {
  if (g_stop_signal != 0) ::_exit(128 + signo);
  g_stop_signal = signo;
}

// Installs the stop handlers for the life of one scan.
class StopSignals {
 public:
  StopSignals() {
    g_stop_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // Output to a closed pipe ("qx scan ... | head") fails instead of killing
    // the scan silently; the results still reach data.db.
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes writes fail (EFBIG), reported like a full
    // disk, instead of killing the scan with what it found uncommitted.
    ::signal(SIGXFSZ, SIG_IGN);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int received() const { return g_stop_signal; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

bool IsFalse(std::string_view v) {
  return v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False";
}

// Lower CPU and I/O priority of this process and the children it starts.
void BeGentle() {
  if (setpriority(PRIO_PROCESS, 0, 19) != 0) spdlog::warn("[main.scancmd] setpriority failed");
  // ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << 13)
  if (syscall(SYS_ioprio_set, 1, 0, 3 << 13) != 0) spdlog::warn("[main.scancmd] ioprio_set failed");
}

}  // namespace

std::string ScanCmd::Name() const { return deepscan_ ? "deepscan" : "scan"; }

std::string ScanCmd::Synopsis() const {
  return T(deepscan_ ? "deep scan webshell on you specific dir" : "scan webshell on you specific dir");
}

std::string ScanCmd::Usage() const {
  return T(deepscan_ ? "deepscan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n"
                     : "scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n");
}

void ScanCmd::SetFlags(FlagSet& flags) {
  flags.String(&cacheDB_, "cache", "", T("set cache DB"));
  flags.Bool(&deep_, "deep", false, T("set enable/disable deep"));
  flags.String(&outDir_, "output", "", T("set output dir, default current dir"));
  flags.String(&workers_, "j", "", "number of scanning threads, default one per core");
  flags.Bool(&nice_, "nice", false, "lower CPU and I/O priority to spare a production host");
  flags.Bool(&wait_, "wait", false, "wait for another scan of this installation to end instead of refusing");
  flags.Bool(&quiet_, "quiet", false, "print only the findings and errors (for cron)");
  flags.Bool(&listSuspicious_, "suspicious", false, "also list suspicious findings after the summary");
  flags.Bool(&exitCode_, "exit-code", false, "exit with 3 when anything black was found, 4 when only suspicious");
  flags.String(&jsonPath_, "json", "", "write findings and the summary as JSON lines to FILE (- for standard output)");
  flags.Strings(&excludes_, "exclude", "leave out paths below a root matching this shell pattern (repeatable)");
  flags.String(&maxSize_, "max-size", "", "leave out files larger than SIZE (K, M, G suffixes)");
  flags.Bool(&incremental_, "incremental", false, "scan only files changed since the last complete scan");
  flags.Bool(&syslog_, "syslog", false, "send each finding and the summary to the system log");
  // deepscan: deep decoding stays on unless -deep=false is given.
  if (deepscan_) deep_ = true;
}

Result<int64_t> ScanWorkers(const std::string& flag_value) {
  auto parse = [](const std::string& text, const std::string& what) -> Result<int64_t> {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != 0 || errno != 0 || v <= 0)
      return Status::InvalidArgument(
          fmt::format("invalid value \"{}\" for {}: want a number of threads above 0", text, what));
    return static_cast<int64_t>(v);
  };
  if (!flag_value.empty()) return parse(flag_value, "-j");
  const char* env = std::getenv("QX_SCAN_WORKERS");
  if (env == nullptr || *env == 0) return int64_t{0};
  return parse(env, "QX_SCAN_WORKERS");
}

int64_t CapWorkers(int64_t requested, int64_t cores) {
  const int64_t cap = std::max<int64_t>(1, cores) * kMaxWorkersPerCore;
  return std::min(requested, cap);
}

std::optional<bool> ScanCommandIn(const std::vector<std::string>& args) {
  // Global flags come first; -level takes a value unless written -level=x.
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    const std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (name == "level") ++i;
  }
  if (i >= args.size() || (args[i] != "scan" && args[i] != "deepscan")) return std::nullopt;
  // The command's own flags, up to the first directory.
  bool nice = false;
  for (size_t k = i + 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    const size_t eq = name.find('=');
    const std::string_view value = eq == std::string_view::npos ? "" : name.substr(eq + 1);
    name = name.substr(0, eq);
    if (name == "nice") nice = eq == std::string_view::npos || !IsFalse(value);
    if (eq == std::string_view::npos && (name == "cache" || name == "output" || name == "j" || name == "json" ||
                                         name == "exclude" || name == "max-size"))
      ++k;
  }
  return nice;
}

void PreloadRules(const std::vector<std::string>& args) {
  const std::optional<bool> nice_flag = ScanCommandIn(args);
  if (!nice_flag) return;
  const bool nice = *nice_flag;
  std::packaged_task<PreparedRules()> task([nice] {
    if (nice) BeGentle();  // this thread is not covered by the command's own call
    return PrepareRules();
  });
  std::lock_guard lock(preload_mu);
  Preload().Join();  // an earlier preload nobody took
  Preload().future = task.get_future();
  Preload().thread = std::thread(std::move(task));
}

void DropPreloadedRules() {
  std::future<PreparedRules> unused = TakePreloadedRules();
  if (unused.valid()) unused.wait();
  JoinPreload();
}

int ScanCmd::Execute(const std::vector<std::string>& args) {
  int status = kExitSuccess;
  RunGuarded("ScanCmd::Excute", [&] { status = run(args); });
  return status;
}

namespace {

// An exclusive lock on "<data.db>.lock", held for the whole scan: a second
// scan of the same installation would delete and rewrite the same database.
// Refuses at once unless `wait`; a stop signal ends the wait.
Result<UniqueFd> LockDatabase(const std::string& db_path, bool wait) {
  const std::string path = db_path + ".lock";
  auto fd = OpenFd(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd.ok()) return fd.status();
  while (::flock(fd->get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR && g_stop_signal == 0) continue;
    if (errno == EINTR) return Status::Cancelled("interrupted while waiting for " + path);
    if (errno == EWOULDBLOCK)
      return Status::Unavailable(fmt::format("another scan is using {}; wait for it to end or pass -wait", db_path));
    return Status::FromErrno(errno, "lock " + path);
  }
  return std::move(fd).value();
}

// "12 files not scanned (unreadable 10, vanished 2)"
std::string NotScannedLine(const std::map<std::string, int64_t>& reasons) {
  int64_t total = 0;
  std::vector<std::string> parts;
  for (const auto& [reason, count] : reasons) {
    total += count;
    parts.push_back(fmt::format("{} {}", reason, count));
  }
  return fmt::format("{} files not scanned ({})", total, fmt::join(parts, ", "));
}

}  // namespace

int ScanCmd::run(const std::vector<std::string>& roots) {
  const ProcessValues& v = Values();
  auto requested_workers = ScanWorkers(workers_);
  if (!requested_workers.ok()) {
    console_.Line(Color::kRed, "[!] " + requested_workers.status().ToString());
    return kExitUsageError;
  }
  Config cfg;
  Status conf = loadConf(cfg, v.configPath);
  spdlog::debug("loadConf Err: {}", conf.ToString());
  // A file that cannot be parsed must not silently drop every filter: say
  // where it went wrong (and that the defaults are used when nothing could be
  // read).
  if (conf.IsCorruption() || conf.IsInvalidArgument()) spdlog::error("{}", conf.ToString());
  if (!cacheDB_.empty()) cfg.CacheDB = cacheDB_;
  if (outDir_.empty()) outDir_ = v.systemLayout ? v.dataDir : v.exeDir;
  spdlog::debug("target dirs: {}", fmt::join(roots, " "));
  if (nice_) BeGentle();

  // -quiet (and JSON on standard output) leave the console to the findings.
  const bool json_stdout = jsonPath_ == "-";
  struct Unmute {
    Console& c;
    ~Unmute() { c.SetMuted(false); }
  } unmute{console_};
  console_.SetMuted(quiet_ || json_stdout);
  // Warnings of an offline host (no cloud service, no version check) would
  // be mailed every night under cron; -level info or debug still shows them.
  if (quiet_ && spdlog::get_level() == spdlog::level::warn) log::SetLevel(spdlog::level::err);
  std::vector<std::string> excludes = cfg.ExcludePaths;
  excludes.insert(excludes.end(), excludes_.begin(), excludes_.end());
  int64_t max_size = 0;
  if (!maxSize_.empty()) {
    auto parsed = ParseSize(maxSize_);
    if (!parsed.ok()) {
      console_.Line(Color::kRed, "[!] -max-size: " + parsed.status().ToString());
      return kExitUsageError;
    }
    max_size = *parsed;
  } else if (!cfg.MaxSize.empty()) {
    auto parsed = ParseSize(cfg.MaxSize);
    if (parsed.ok())
      max_size = *parsed;
    else
      spdlog::error("max_size in {}: {}", v.configPath, parsed.status().ToString());
  }
  auto gate = std::make_shared<ScanGate>(roots, excludes, max_size);
  std::unique_ptr<JsonReport> json;
  if (!jsonPath_.empty()) {
    auto opened = JsonReport::Open(jsonPath_);
    if (!opened.ok()) {
      console_.Line(Color::kRed, "[!] -json: " + opened.status().ToString());
      return kExitFailure;
    }
    json = std::move(opened).value();
  }
  std::unique_ptr<SyslogReport> syslog;
  if (syslog_) syslog = std::make_unique<SyslogReport>();
  FindingsReport findings(listSuspicious_);

  if (resources::Find("shell.rule") == nullptr) {
    console_.Line(Color::kRed, T("[!] open internal rule error, this should not happen"));
    spdlog::error("{}", resources::ReadAll("shell.rule").status().ToString());
    return kExitFailure;
  }
  // Decrypting and loading the rules is tens of milliseconds of CPU; it runs
  // on a helper thread (usually started with the process) while the banner
  // is printed and the newest version is asked for. Outcomes are reported
  // below in the same order as if it ran here.
  std::future<PreparedRules> preparing = TakePreloadedRules();
  if (!preparing.valid()) preparing = std::async(std::launch::async, PrepareRules);

  PrintBanner(console_);

  if (auto latest = checkNewVersion(v.versionURL); !latest.ok()) {
    spdlog::warn("{}", T("[!] scandir check new version failed"));
  } else if (IsNewer(ParseVersion(*latest), ParseVersion(v.version))) {
    console_.Line(Color::kGreen, Format(T("[!] found new version, you can update to %v"), *latest));
    console_.Line(Color::kWhite, T("\t update this program by 'update' commond, more details see usage 'qx help'"));
  }

  PreparedRules prepared = preparing.get();
  JoinPreload();
  if (!prepared.rules.ok()) {
    console_.Line(Color::kRed, Format(T("[!] LoadRule, err=%v"), prepared.rules.status().ToString()));
    return kExitFailure;
  }
  auto& scanner = prepared.scanner;
  if (!scanner.ok()) {
    spdlog::error("[main.scancmd] NewScanner: {}", scanner.status().ToString());
    throw std::runtime_error(scanner.status().ToString());
  }
  const auto reference_start = std::chrono::steady_clock::now();
  const Result<std::string> rule_version = (*scanner)->RuleVersion();

  ScanOption opt;
  opt.JUDGE_FLAG = 0;
  opt.ExcludeExts = cfg.ExcludeExt;
  opt.IncludeExts = cfg.IncludeExt;
  opt.ApiDomain = v.cloudDomain;
  // The verdict cache lives beside the executable, like the configuration,
  // whatever the working directory.
  opt.CacheName = (std::filesystem::path(v.systemLayout ? v.dataDir : v.exeDir) / "cache.db").string();
  if (const char* php = std::getenv("QXB_DECODER_PHP")) opt.PHPBin = php;
  opt.PHPDeep = deep_;
  opt.MinSsdeepThresHold = 0;
  opt.Workers = *requested_workers;
  if (opt.Workers > 0) {
    const int64_t cores = engine::ResolveWorkers(0);
    if (int64_t capped = CapWorkers(opt.Workers, cores); capped != opt.Workers) {
      console_.Line(Color::kYellow, fmt::format("[!] {} scanning threads is more than {} per core; using {}",
                                                opt.Workers, kMaxWorkersPerCore, capped));
      opt.Workers = capped;
    }
  }
  opt.Gate = gate;

  StopSignals signals;
  auto created = (*scanner)->NewScan(opt);
  if (!created.ok()) {
    spdlog::error("[main.scancmd] NewScan: {}", created.status().ToString());
    throw std::runtime_error(created.status().ToString());
  }
  Scan& scan = **created;
  cloudValid_ = scan.Summary().CloudValid;
  if (incremental_) {
    // Anything that changes what a file's scan gives invalidates the state:
    // the rules, the program (and the rules built into it), deep decoding,
    // the external decoder, and which verdict stage asks for digests.
    struct stat cache_st{};
    const bool cache = ::stat(opt.CacheName.c_str(), &cache_st) == 0;
    const std::string fingerprint = store::StateFingerprint(
        {"rules " + (rule_version.ok() ? *rule_version : std::string("?")), fmt::format("deep {}", deep_),
         "php " + opt.PHPBin, fmt::format("cloud {}", cloudValid_),
         cache ? fmt::format("cache {} {}", cache_st.st_size, cache_st.st_mtim.tv_sec) : std::string("no cache")});
    const std::string state_path = (std::filesystem::path(v.dbPath).parent_path() / "incremental.db").string();
    gate->SetState(store::IncrementalState::Load(state_path, fingerprint));
    if (!gate->state()->Reason().empty())
      console_.Line(Color::kGreen, "[*] incremental: full scan (" + gate->state()->Reason() + ")");
    else
      console_.Line(Color::kGreen, fmt::format("[*] incremental: {} files known from the last complete scan",
                                               gate->state()->PreviousCount()));
  }

  if (deep_)
    console_.Line(Color::kYellow,
                  T("[*] deep scan mode is activated, the scanning speed is slow, please be patient"));
  console_.Line(Color::kGreen, Format(T("[*] start prescanning at %v"),
                                      FormatLocalTime(std::chrono::system_clock::now())));
  Status prescan;
  {
    Spinner spinner(console_);
    spinner.Start();
    prescan = scan.PreScan(roots);
    spinner.Stop();
  }
  if (!prescan.ok()) {
    // Nothing to scan: the previous results stay as they are.
    console_.Line(Color::kRed, "[!] " + prescan.ToString());
    return kExitFailure;
  }

  // Everything that can fail before the scan starts does so before any task
  // is started, so that no task is left waiting for a scan that never runs.
  auto lock = LockDatabase(v.dbPath, wait_);
  if (!lock.ok() && (lock.status().IsUnavailable() || lock.status().IsCancelled())) {
    console_.Line(Color::kRed, "[!] " + lock.status().ToString());
    return lock.status().IsCancelled() ? 128 + signals.received() : kExitFailure;
  }
  if (!lock.ok()) {
    spdlog::error("[main:scan] lock {} error: {}", v.dbPath, lock.status().ToString());
    throw std::runtime_error(lock.status().ToString());
  }
  auto writer = store::NewSQLiteWriter(v.dbPath);
  if (!writer.ok()) {
    spdlog::error("[main:scan] NewSQLiteWrite {} error: {}", v.dbPath, writer.status().ToString());
    throw std::runtime_error(writer.status().ToString());
  }
  store::SQLiteDB& db = **writer;
  // The previous run's export must not pass for this one's, whether this run
  // finds nothing or is killed (only the scan holding the lock removes it).
  const std::string csv_path = (std::filesystem::path(outDir_) / "result.csv").string();
  if (::unlink(csv_path.c_str()) != 0 && errno != ENOENT)
    spdlog::warn("[main:scan] remove old {}: {}", csv_path, std::strerror(errno));

  const auto scan_start = std::chrono::steady_clock::now();
  console_.Line(Color::kGreen, Format(T("[*] start scanning at %v"),
                                      FormatLocalTime(std::chrono::system_clock::now())));

  std::atomic<bool> finished{false};
  // Wakes the render task at once when the last value arrives, so the final
  // progress line is drawn before the summary instead of up to a second later.
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  auto finish_display = [&] {
    std::lock_guard lock(tick_mu);
    finished = true;
    tick_cv.notify_all();
  };
  Status run_status;
  // The first failure to store results (a full disk, a file size limit)
  // stops the scan: a scan that cannot keep what it finds must not run on
  // and report success. What was committed before stays.
  Status write_failure;
  auto stored = [&](const Status& st) {
    if (st.ok() || !write_failure.ok()) return;
    write_failure = st;
    spdlog::error("[main:scan] write {}: {}", v.dbPath, st.ToString());
    scan.Cancel();
  };
  {
    // The scan's tasks; each ends on its own once the scan has ended, and
    // leaving this block (normally or by an exception) joins them all.
    std::jthread scanner_task([&] {
      RunGuarded("scan", [&] {
        spdlog::debug("[main:scan.scan] start");
        run_status = scan.Run();
        scan.Close();
        spdlog::debug("[main:scan.scan] stop");
      });
    });
    std::jthread render([&] {
      RunGuarded("scan render", [&] {
        spdlog::debug("[main:scan.render] start");
        auto next_draw = std::chrono::steady_clock::now();
        for (;;) {
          bool done = finished.load();
          if (done || std::chrono::steady_clock::now() >= next_draw) {
            int64_t planned = scan.FileCount(), processed = scan.ProcessCount();
            auto elapsed = std::chrono::steady_clock::now() - scan_start;
            spdlog::debug("[main.scan.render] planned({}), processed({}), elapsed({}), finished({})", planned,
                          processed, CompactDuration(elapsed), done);
            if (planned != 0) console_.Overprint(ProgressLine(planned, processed, elapsed));
            next_draw += std::chrono::seconds(1);
          }
          if (done) break;
          // Short waits: a stop signal is noticed within a tenth of a second.
          if (signals.received() != 0) scan.Cancel();
          std::unique_lock lock(tick_mu);
          tick_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished.load(); });
        }
        spdlog::debug("[main:scan.render] stop");
      });
    });
    std::jthread progress([&] {
      spdlog::debug("[main:scan.percent] start");
      while (auto p = scan.Percent().Pop()) {
        spdlog::debug("recv percent {}", *p);
        if (*p >= 100 && !finished.load()) {
          spdlog::debug("recv percent, uniprogress before Stoped ");
          finish_display();
        }
      }
      finish_display();  // however the scan ended, the display ends too
      spdlog::debug("[main:scan.percent] stop");
    });
    stored(db.BeginWrite());
    spdlog::debug("run wait percent");
    spdlog::debug("[main:scan.output] start");
    for (;;) {
      std::shared_ptr<ScanResult> r;
      auto got = scan.Output().PopUntil(std::chrono::steady_clock::now() + store::SQLiteDB::kCommitInterval, &r);
      if (got == QueueStatus::kClosed) break;
      if (got != QueueStatus::kOk) {
        // Idle: what was found so far is committed anyway.
        if (write_failure.ok()) stored(db.Checkpoint());
        continue;
      }
      const ScanResult& res = *r;
      if (write_failure.ok()) {
        if (res.Type == RTYPE_BLACK)
          stored(db.WriteBlack(res).status());
        else if (res.Type == RTYPE_SUSP)
          stored(db.WriteSusp(res).status());
      }
      if (res.Type == RTYPE_BLACK || res.Type == RTYPE_SUSP) {
        findings.Add(res);
        if (json) json->Write(res);
        if (syslog) syslog->Write(res);
      }
    }
    spdlog::debug("[main:scan.output] stop");
    if (write_failure.ok()) stored(db.CommitWrite());
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - reference_start);
  rpt_ = scan.Summary();
  rpt_.Seconds = elapsed.count();
  rpt_.AppVersion = v.fullVersion;
  (void)db.WriteReport(rpt_);
  if (Status st = scan.Report("scan_result", ToJson(rpt_), v.fullVersion); !st.ok()) {
    // Offline hosts would mail this every night under cron.
    if (quiet_ && !cloudValid_)
      spdlog::debug("cloud invalid error: {}\n", st.ToString());
    else
      spdlog::error("cloud invalid error: {}\n", st.ToString());
  }
  RunFacts facts;
  const SkipCounts skipped = gate->Skipped();
  facts.excluded = skipped.Excluded;
  facts.tooLarge = skipped.TooLarge;
  facts.carried = gate->Carried();
  facts.extension = std::max<int64_t>(0, rpt_.FileTotal - gate->Scanned() - skipped.Excluded - skipped.TooLarge);
  facts.bytes = gate->Bytes();
  facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - reference_start).count();
  facts.incremental = incremental_;

  int status = kExitSuccess;
  if (Status st = Dump(csv_path); !st.ok()) {
    spdlog::error("{}", st.ToString());
    console_.Line(Color::kRed, Format("[!] %v", st.ToString()));
    status = kExitFailure;
  } else {
    console_.Line(Color::kGreen, "");
  }
  console_.Write(Color::kNone, "\n");
  if (skipped.Excluded + skipped.TooLarge > 0)
    console_.Line(Color::kGreen, fmt::format("[*] skipped {} excluded and {} larger than the size limit",
                                             skipped.Excluded, skipped.TooLarge));
  if (!rpt_.NotScanned.empty()) {
    const std::string line = NotScannedLine(rpt_.NotScanned);
    spdlog::warn("{}", line);
    console_.Line(Color::kYellow, "[!] " + line);
  }
  if (!run_status.ok() && !run_status.IsCancelled()) {
    console_.Line(Color::kRed, "[!] scan stopped: " + run_status.ToString());
    status = kExitFailure;
  }
  if (!write_failure.ok()) {
    console_.Line(Color::kRed, fmt::format("[!] cannot store results in {}: {}; the scan was stopped, the results "
                                           "committed before stay",
                                           v.dbPath, write_failure.ToString()));
    status = kExitFailure;
  } else if (rpt_.Interrupted) {
    const std::string line = fmt::format("scan interrupted after {} of {} files; the results found so far are kept",
                                         scan.ProcessCount(), rpt_.FileTotal);
    spdlog::warn("{}", line);
    console_.Line(Color::kRed, "[!] " + line);
    status = 128 + (signals.received() != 0 ? signals.received() : SIGINT);
  }
  console_.Flush();
  db.Close();

  // The findings by name, after the summary (the only output under -quiet).
  if (!json_stdout) {
    console_.SetMuted(false);
    findings.Print(console_);
  }
  if (syslog) syslog->Summary(rpt_, facts);
  if (json) {
    if (Status st = json->Finish(rpt_, facts); !st.ok()) spdlog::error("[main:scan] json: {}", st.ToString());
  }
  // Only a scan that reached its end becomes the base of the next one.
  if (gate->state() && status == kExitSuccess) {
    if (Status st = gate->state()->Save(rpt_.FileTotal); !st.ok())
      spdlog::error("[main:scan] incremental state: {}", st.ToString());
  }
  return exitCode_ ? FindingsExitStatus(rpt_, status) : status;
}

void ScanCmd::dumpSummaryToConsul() {
  console_.Write(Color::kNone, "\n");
  console_.Write(Color::kNone,
                 RenderTable({T("TYPE"), T("DEEPSCAN"), T("AMOUNT")},
                             {{T("BLACK"), std::to_string(rpt_.JbCount), std::to_string(rpt_.BlackCount)},
                              {T("SUSPIOUS"), "0", std::to_string(rpt_.SuspCount)}},
                             {"", T("Total"), std::to_string(rpt_.BlackCount + rpt_.SuspCount)}));
  console_.Flush();
}

Status ScanCmd::Dump(const std::string& path) {
  dumpSummaryToConsul();
  if (rpt_.BlackCount + rpt_.SuspCount == 0) {
    console_.Line(Color::kGreen, T("[*] none webshell was found, congratulations! keep going!"));
    return Status::OK();
  }
  console_.Line(Color::kGreen, T("[*] detail result save to result.csv in current directory"));
  auto reader = store::NewSQLiteReader(Values().dbPath);
  if (!reader.ok()) return reader.status();
  Status st;
  if (!cloudValid_) {
    console_.Line(Color::kRed, T("[*] cloud service is not valid, check you network, result will show confirmed webshell only!"));
    st = (*reader)->GenerateReportByType(path, RTYPE_BLACK);
  } else {
    st = (*reader)->GenerateReport(path);
  }
  (*reader)->Close();
  return st;
}

std::unique_ptr<Command> NewScanCmd() { return std::make_unique<ScanCmd>(false); }
std::unique_ptr<Command> NewDeepscanCmd() { return std::make_unique<ScanCmd>(true); }

}  // namespace qx::app
