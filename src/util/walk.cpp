/*
 * Lists the regular files below a root in a repeatable order and hands each path to a callback.
 * The public walkers adapt their callbacks to one shared routine, which checks the root and then
 * recurses directory by directory: read the names, close the handle, sort, then visit. A false
 * from the callback unwinds every level, yet the walk still returns success. Directories that
 * cannot be opened are counted for the caller and skipped.
 */
#include "util/walk.h"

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

namespace qx {

// Works on the text alone and never consults the file system, so symbolic links are not
// considered. "a/./b//../c" gives "a/c", "/../x" gives "/x" and "a/.." gives ".".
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
      // A ".." cancels only a real name before it. In a relative path leading ones pile up, so
      // "a/../../b" becomes "../b".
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

using FileFn = std::function<bool(const std::string&, const struct stat*)>;

// Walks one directory. Its handle is closed before any subdirectory is
// entered, so the walk holds one directory handle whatever the depth.
// Returns false once `fn` asked to stop.
bool WalkDir(const std::string& dir, const FileFn& fn, bool want_stat, WalkProblems* problems) {
  struct Entry {
    std::string name;
    unsigned char type;
    bool stated = false;  // st holds the status of a regular file
    struct stat st;
  };
  std::vector<Entry> entries;
  {
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) {
      // Skipped, but never silently.
      if (problems != nullptr) {
        if (errno == ENAMETOOLONG)
          ++problems->too_long;
        else
          ++problems->unreadable_dirs;
      }
      // True means carry on, so the siblings of an unreadable directory are still visited.
      return true;
    }
    while (dirent* e = readdir(d.get())) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      Entry& entry = entries.emplace_back();
      entry.name = n;
      entry.type = e->d_type;
    }
    const int fd = dirfd(d.get());
    for (auto& e : entries) {
      // A status call is made only when the type is unknown or the caller wants the status of a
      // regular file. It has to happen inside this block, while the directory's descriptor is
      // open.
      if (e.type != DT_UNKNOWN && !(want_stat && e.type == DT_REG)) continue;
      if (fstatat(fd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone meanwhile: a file is still handed on (its scan says so).
        if (e.type == DT_UNKNOWN) e.type = DT_LNK;
        continue;
      }
      // Anything neither file nor directory becomes DT_LNK, which the loop below ignores. Links
      // inside the tree are therefore not followed.
      if (e.type == DT_UNKNOWN) e.type = S_ISREG(e.st.st_mode) ? DT_REG : S_ISDIR(e.st.st_mode) ? DT_DIR : DT_LNK;
      e.stated = S_ISREG(e.st.st_mode);
    }
  }
  // Byte order within one directory, not over whole paths: a directory "a" comes before a file
  // "a.txt", so "a/x" is visited first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Names from the directory hold no "/" and are never "." or "..": joined
  // to the cleaned directory they give what JoinPath gives, without
  // cleaning each path again.
  const std::string base = CleanPath(dir);
  const std::string prefix = base == "." ? "" : base == "/" ? "/" : base + "/";
  for (auto& e : entries) {
    std::string path;
    path.reserve(prefix.size() + e.name.size());
    path.append(prefix).append(e.name);
    if (e.type == DT_REG) {
      // The status is null when it was not asked for or could not be read, so callbacks must
      // accept null.
      if (!fn(path, want_stat && e.stated ? &e.st : nullptr)) return false;
    } else if (e.type == DT_DIR) {
      if (!WalkDir(path, fn, want_stat, problems)) return false;
    }
  }
  return true;
}

Status Walk(const std::string& root, const FileFn& fn, bool want_stat, WalkProblems* problems) {
  struct stat st;
  // Follows links, unlike the checks inside the tree, so a root that is itself a link to a
  // directory is walked.
  if (stat(root.c_str(), &st) != 0) return Status::FromErrno(errno, "stat " + root);
  if (S_ISREG(st.st_mode)) {
    // A root that is a file is passed on exactly as given, not cleaned.
    fn(root, want_stat ? &st : nullptr);
    return Status::OK();
  }
  if (!S_ISDIR(st.st_mode)) return Status::OK();
  WalkDir(root, fn, want_stat, problems);
  return Status::OK();
}

}  // namespace

Status WalkFiles(const std::string& root, const std::function<bool(const std::string&)>& fn, WalkProblems* problems) {
  return Walk(
      root, [&](const std::string& path, const struct stat*) { return fn(path); }, false, problems);
}

Status WalkFilesStat(const std::string& root, const std::function<bool(const std::string&, const struct stat*)>& fn,
                     WalkProblems* problems) {
  return Walk(root, fn, true, problems);
}

Status DoWalkDir(const std::string& root, const std::function<void(const std::string&)>& fn) {
  return WalkFiles(root, [&](const std::string& path) {
    fn(path);
    return true;
  });
}

}  // namespace qx
