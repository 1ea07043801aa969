// Shared helpers for tests: temporary directories and file writing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qx::test {

// A fresh directory under the system temporary directory, removed (with its
// contents) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/rel, creating parent directories.
  std::filesystem::path Write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
// Build and source directories of the project (set by ctest).
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

}  // namespace qx::test
