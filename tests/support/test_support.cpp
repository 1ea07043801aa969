/*
 * Gives tests a self-removing directory, whole-file reads and writes, and the build and source
 * locations, where an environment variable overrides the compiled-in default.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qx::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qxtest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go into ec, so cleanup failures don't throw from the destructor.
  std::error_code ec;
  // Restore permissions that tests may have removed so the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because permissions() follows them and could change a directory outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view rel, std::string_view content) const {
  // `rel` must be relative; an absolute path would replace path_.
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

// A file that can't be opened reads as "".
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path BinaryDir() {
  const char* v = std::getenv("QX_TEST_BINARY_DIR");
  return v ? v : QX_DEFAULT_BINARY_DIR;
}

std::filesystem::path SourceDir() {
  const char* v = std::getenv("QX_TEST_SOURCE_DIR");
  return v ? v : QX_DEFAULT_SOURCE_DIR;
}

}  // namespace qx::test
