// libFuzzer target for the archive walk: any bytes as a .war file. Every
// extracted member must lie inside the extraction directory, and the
// directory must be gone afterwards.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/archive_walk.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WorkDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qx_archive_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(d / "x");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = WorkDir() / "in.war";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path parent = WorkDir() / "x";
  const std::string prefix = parent.string() + "/szipproc_";
  qx::archive::WalkZipMembers(archive.string(), parent.string(), [&](const std::string& member) {
    if (member.compare(0, prefix.size(), prefix) != 0 || member.find("/../") != std::string::npos) std::abort();
    std::error_code ec;
    if (fs::is_symlink(member, ec)) std::abort();
    return true;
  });
  if (!fs::is_empty(parent)) std::abort();
  // Nothing may appear beside the archive either.
  for (const auto& e : fs::directory_iterator(WorkDir()))
    if (e.path() != archive && e.path() != parent) std::abort();
  return 0;
}
