// Values computed once at start-up and only read afterwards.
#pragma once

#include <string>

#include "qx_settings.h"
#include "util/status.h"

namespace qx::app {

struct ProcessValues {
  std::string productName = "qx";
  std::string version = settings::kVersion;
  std::string buildTag;     // qx#linux-amd64.<commit>
  std::string fullVersion;  // version, space, buildTag
  std::string cloudDomain;  // no trailing slash
  std::string versionURL;   // cloudDomain + "/v2/version"
  std::string exePath;
  std::string exeDir;
  std::string dataDir;
  std::string confDir;
  std::string dbPath;
  std::string configPath;
  // Installed under <root>/usr/bin: data.db, cache.db and result.csv live in
  // dataDir (<root>/var/lib/qx), qx.yml in confDir (<root>/etc/qx).
  bool systemLayout = false;
  std::string appTitle;
};

// Version texts and paths for an executable at `exe_path`. `cloud_env` is the
// value of QX_CLOUD_DOMAIN (null when unset). In the qxguard layout
// (<root>/qxguard/<bin>/qx) this creates <root>/qxguard/data; failures of that
// are ignored.
ProcessValues ComputeProcessValues(const std::string& exe_path, const char* cloud_env);

// The running executable's path as the kernel reports it.
Result<std::string> ExecutablePath();

// Process-wide values; valid after SetProcessValues.
const ProcessValues& Values();
void SetProcessValues(ProcessValues v);

}  // namespace qx::app
