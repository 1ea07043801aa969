#include "app/process_values.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "qx_settings.h"

namespace qx::app {

namespace {
ProcessValues g_values;
}

const ProcessValues& Values() { return g_values; }
void SetProcessValues(ProcessValues v) { g_values = std::move(v); }

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Status::Error(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return p.string();
}

ProcessValues ComputeProcessValues(const std::string& exe_path, const char* cloud_env) {
  namespace fs = std::filesystem;
  ProcessValues v;
  v.cloudDomain = settings::kCloudDomain;
  if (cloud_env && *cloud_env) v.cloudDomain = cloud_env;
  v.versionURL = v.cloudDomain + "/v2/version";
  v.buildTag = fmt::format("{}#{}-{}.{}", v.productName, "linux", "amd64", settings::kCommit);
  v.fullVersion = v.version + " " + v.buildTag;

  fs::path exe(exe_path);
  fs::path dir = exe.parent_path();
  v.exePath = exe.string();
  v.exeDir = dir.string();
  v.dataDir = v.confDir = v.exeDir;
  v.dbPath = (dir / "data.db").string();
  fs::path parent = dir.parent_path();
  if (parent.filename() == "qxguard") {
    v.dataDir = (parent / "data").string();
    v.confDir = (parent / "conf").string();
    v.dbPath = (fs::path(v.dataDir) / "data.db").string();
    // An existing directory is fine; other failures surface when the
    // database is created.
    ::mkdir(v.dataDir.c_str(), 0755);
  }
  if (dir.filename() == "bin" && parent.filename() == "usr") {
    // Installed as a system tool (the package): data under /var/lib/qx and
    // configuration under /etc/qx of the same root, so that a package
    // unpacked into a directory tree runs there as well.
    fs::path root = parent.parent_path();
    v.systemLayout = true;
    v.dataDir = (root / "var/lib" / v.productName).string();
    v.confDir = (root / "etc" / v.productName).string();
    v.dbPath = (fs::path(v.dataDir) / "data.db").string();
  }
  v.configPath = (fs::path(v.confDir) / (exe.filename().string() + ".yml")).string();
  v.appTitle = "[*] %v - qx webshell scanner";
  return v;
}

}  // namespace qx::app
