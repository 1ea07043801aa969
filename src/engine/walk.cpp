/*
 * Cleans paths by their text alone and walks a directory tree, passing the path of each regular
 * file found to a callback. DoWalkDir uses stat, so a root that is a symbolic link is followed;
 * WalkDir passes over links it meets below the root, which also keeps link cycles out of the
 * recursion. Only a failed stat of the root is reported as an error.
 */
#include "engine/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qx::engine {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it but not another "..": "a/../../b" first drops "a", then
      // keeps the second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '/';
  s += name;
  return CleanPath(s);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

void WalkDir(const std::string& dir, const std::function<void(const std::string&)>& fn) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return;  // unreadable directory: skipped
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (dirent* e = readdir(d.get())) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    entries.push_back({n, e->d_type});
  }
  // The descriptor belongs to `d`, which therefore stays open through the loop below, one open
  // directory per level of recursion.
  int fd = dirfd(d.get());
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (auto& e : entries) {
    unsigned char type = e.type;
    // Some file systems do not fill in d_type. DT_LNK then stands for whatever is neither a
    // regular file nor a directory, so both branches below pass it over.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    std::string path = JoinPath(dir, e.name);
    if (type == DT_REG)
      fn(path);
    else if (type == DT_DIR)
      WalkDir(path, fn);
  }
}

}  // namespace

Status DoWalkDir(const std::string& root, const std::function<void(const std::string&)>& fn) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    return Status::Error(fmt::format("stat {}: {}", root, std::strerror(errno)));
  if (S_ISREG(st.st_mode)) {
    fn(root);
    return Status::OK();
  }
  if (!S_ISDIR(st.st_mode)) return Status::OK();
  WalkDir(root, fn);
  return Status::OK();
}

}  // namespace qx::engine
