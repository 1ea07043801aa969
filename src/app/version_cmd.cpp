/*
 * Prints the application version, then the rule-set version and device identifier, then any newer
 * release. The rule version is known only after the rule stream has been opened, decrypted and
 * loaded as a rule set. The steps go from local to remote, and the first to fail ends the command
 * with a failure status, leaving the lines already printed on the console.
 */
#include "app/version_cmd.h"

#include <spdlog/spdlog.h>

#include <fstream>

#include "app/commands.h"
#include "app/i18n.h"
#include "app/new_version.h"
#include "app/process_values.h"
#include "cloud/device_id.h"
#include "engine/rule_set.h"
#include "qx_settings.h"
#include "resources/resources.h"
#include "rules/rule_container.h"
#include "util/go_format.h"

namespace qx::app {

std::string VersionCmd::Synopsis() const { return T("show app and rule version"); }

std::string VersionCmd::Usage() const { return T("version [-option] :\n        show app and rule version\n"); }

void VersionCmd::SetFlags(FlagSet& flags) { flags.String(&externalRule_, "rule", "", T("set external rule")); }

bool VersionCmd::openRules() {
  // Without -rule the name is empty and the embedded rules are used. A named file that cannot be
  // opened is an error, not a reason to fall back on them.
  if (!externalRule_.empty()) {
    auto file = std::make_unique<std::ifstream>(externalRule_, std::ios::binary);
    if (!*file) {
      console_.Line(Color::kRed, Format(T("[!] open external rule<%v> error"), externalRule_));
      return false;
    }
    ruleReader_ = std::move(file);
    return true;
  }
  auto embedded = resources::Open("shell.rule");
  if (!embedded.ok()) {
    console_.Line(Color::kRed, T("[!] open internal rule error, this should not happen"));
    spdlog::error("{}", embedded.status().ToString());
    return false;
  }
  ruleReader_ = std::move(embedded).value();
  return true;
}

int VersionCmd::Execute(const std::vector<std::string>&) {
  const ProcessValues& v = Values();
  console_.Line(Color::kGreen, Format(v.appTitle, v.productName));
  console_.Line(Color::kGreen, Format(T("[*] current application version %v %v"), v.version, v.buildTag));

  if (!openRules()) return kExitFailure;
  auto rules = rules::ruleDecrypt(*ruleReader_);
  // Releases the file or resource before the rule set is loaded; openRules() makes a new stream on
  // each call.
  ruleReader_.reset();
  if (!rules.ok()) {
    console_.Line(Color::kRed, Format(T("[!] LoadRule, err=%v"), rules.status().ToString()));
    return kExitFailure;
  }
  // Loaded for its version alone; nothing is scanned here.
  auto scanner = engine::RuleSet::Load(*rules);
  if (!scanner.ok()) {
    console_.Line(Color::kRed, Format(T("[!] not offical rule, err=%v"), scanner.status().ToString()));
    return kExitFailure;
  }
  ruleVersion_ = (*scanner)->rule_version();
  console_.Line(Color::kGreen, Format(T("[*] current database version %v"), ruleVersion_));
  console_.Line(Color::kGreen, Format(T("[*] mid %v "), cloud::GetDeviceMID()));

  auto latest = checkNewVersion(v.versionURL);
  // The local versions are on the console by now, yet a failed check still gives a failure status.
  // The cause goes to the debug log, and the user sees a general hint.
  if (!latest.ok()) {
    spdlog::debug("[main.version] checkNewVersion: {}", latest.status().ToString());
    console_.Line(Color::kRed, T("[!] fetch lastest application version failed, check your network"));
    console_.Line(Color::kWhite, Format(T("\t more details see %v"), settings::kWebsite));
    return kExitFailure;
  }
  if (IsNewer(ParseVersion(*latest), ParseVersion(v.version)))
    console_.Line(Color::kGreen, Format(T("[*] lastest application version %v"), *latest));
  console_.Line(Color::kNone, "");
  return kExitSuccess;
}

std::unique_ptr<Command> NewVersionCmd() { return std::make_unique<VersionCmd>(); }

}  // namespace qx::app
