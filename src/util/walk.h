// Directory walking for the scan run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct stat;

#include "util/status.h"

namespace qx {

// Lexical clean of a slash-separated path: collapses "//", drops "." and
// resolves ".." where it can ("a/./b/../c/" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);

// Joins and cleans ("www/" + "a.php" -> "www/a.php").
std::string JoinPath(std::string_view dir, std::string_view name);

// Calls `fn` with the path of every regular file below `root`, in lexical
// (byte) order of names within each directory. Symbolic links below the root
// are not followed; a root that is itself a link to a directory is entered,
// since web roots are often links. Unreadable directories are skipped. A root
// that is a regular file yields itself.
Status DoWalkDir(const std::string& root, const std::function<void(const std::string&)>& fn);

// What a walk had to pass over.
struct WalkProblems {
  int64_t unreadable_dirs = 0;  // directories that could not be opened
  int64_t too_long = 0;         // directories whose path is too long to open
};

// DoWalkDir with a stop: `fn` returns false to end the walk. Holds one
// directory handle at a time whatever the depth. Directories passed over are
// counted in *problems when given.
Status WalkFiles(const std::string& root, const std::function<bool(const std::string&)>& fn,
                 WalkProblems* problems = nullptr);

// WalkFiles that also hands `fn` each file's status, taken through the open
// directory handle while the names are read (no second lookup by path). It
// is null when the file went, or is no longer a regular file, meanwhile.
Status WalkFilesStat(const std::string& root, const std::function<bool(const std::string&, const struct stat*)>& fn,
                     WalkProblems* problems = nullptr);

}  // namespace qx
