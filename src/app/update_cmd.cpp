/*
 * Compares the version the service reports with the running one and, if it is newer, hands a
 * SelfUpdater the base address, the key and the path of the executable. The download and
 * replacement run on a second thread while a spinner occupies the console, and the outcome is read
 * after that thread is joined. The exit status counts "nothing to do" as success.
 */
#include "app/update_cmd.h"

#include <cstdlib>
#include <thread>

#include "app/commands.h"
#include "app/crash_guard.h"
#include "app/i18n.h"
#include "app/new_version.h"
#include "app/process_values.h"
#include "app/self_update.h"
#include "qx_settings.h"
#include "util/codec.h"
#include "util/go_format.h"

namespace qx::app {

std::string UpdateBaseUrl() {
  const char* env = std::getenv("QX_UPDATE_URL");
  std::string base = env && *env ? env : settings::kUpdateUrl;
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

std::string UpdateCmd::Synopsis() const { return T("update this app"); }

std::string UpdateCmd::Usage() const { return T("update :\n  update this app\n"); }

int UpdateCmd::Execute(const std::vector<std::string>&) {
  int status = kExitSuccess;
  RunGuarded("UpdateCmd::Excute", [&] { status = run(); });
  return status;
}

int UpdateCmd::run() {
  const ProcessValues& v = Values();
  auto latest = checkNewVersion(v.versionURL);
  if (!latest.ok()) {
    console_.Line(Color::kRed, Format("[!] %v", latest.status().ToString()));
    return kExitFailure;
  }
  if (!IsNewer(ParseVersion(*latest, true), ParseVersion(v.version, true))) {
    console_.Line(Color::kGreen, T("[*] your version is newest"));
    return kExitSuccess;
  }

  const std::string base = UpdateBaseUrl();
  UpdateSettings settings;
  settings.CurrentVersion = v.version;
  settings.ApiURL = settings.BinURL = settings.DiffURL = base;
  settings.CmdName = v.productName;
  if (auto key = HexDecode(settings::kUpdatePublicKey); key.ok()) settings.PublicKey = std::move(key).value();
  SelfUpdater updater(std::move(settings), v.exePath);

  Status result;
  Spinner spinner(console_);
  spinner.Start();
  {
    // The jthread joins at the closing brace, so `result` is no longer being written when it is
    // read below; without the block the thread could still be running then.
    std::jthread task([&] { RunGuarded("updater", [&] { result = updater.Run(); }); });
  }
  spinner.Stop();

  if (!result.ok()) {
    console_.Line(Color::kRed, Format(T("[*] update failed ERROR: %v"), result.ToString()));
    return kExitFailure;
  }
  // The updater fetches release information of its own, so it can find nothing to install although
  // the check above saw a newer version.
  if (updater.upToDate()) {
    // Nothing was replaced: saying "update successfully" would be untrue.
    console_.Line(Color::kGreen, T("[*] your version is newest"));
    return kExitSuccess;
  }
  console_.Line(Color::kGreen, Format(T("[*] new version %v update successfully"), updater.settings().Info.Version));
  return kExitSuccess;
}

std::unique_ptr<Command> NewUpdateCmd() { return std::make_unique<UpdateCmd>(); }

}  // namespace qx::app
