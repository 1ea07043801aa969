// Extraction of a zip archive (.war/.jar/.ear) one member at a time into a
// fresh directory, for scanning every member as a plain file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/status.h"

namespace qx::archive {

// Largest sum of the member sizes an archive may declare.
inline constexpr uint64_t kMaxArchiveUncompressed = 68719476736ULL;  // 64 GiB
inline constexpr const char* kExtractDirPrefix = "szipproc_";
inline constexpr const char* kCleanNamePrefix = "clean_";

// Bounds on what one archive (with the archives inside it) may write. Sizes
// are counted as written, never taken from the archive's own declarations.
struct ArchiveLimits {
  uint64_t member_bytes = uint64_t{64} << 20;   // a member is cut off here
  uint64_t archive_bytes = uint64_t{1} << 30;   // the walk ends here
  int depth = 3;                                // archives inside archives
};

// Called with the path of each extracted member file; false stops the walk.
using MemberFn = std::function<bool(const std::string& member_path)>;

// Opens `archive` as a zip and, in directory order, recreates each member
// inside a fresh "szipproc_" directory under `tmp_dir` (the system temporary
// directory when empty): directories with their permission bits, files with
// theirs and their uncompressed bytes, then `on_file` and removal of the file
// before the next member. Member paths are cleaned of "." and ".."; one that
// would leave the directory, clashes with an earlier member ("x/" and "x") or
// is too long for a path gets a fresh "clean_" name inside it. Nothing is
// created through a symbolic link. A member cut off at the member limit, or
// damaged part-way, is still handed over with the bytes that came out; a
// member that cannot be read at all is passed over. A member that is itself
// a zip (.jar, .war, .ear, .zip) is walked in turn after it, down to
// `limits.depth`. The directory and everything in it is removed before
// returning, however the walk ended, and on SIGINT/SIGTERM when nobody else
// handles them.
//
// Returns OK when every member was walked, ErrDone when `on_file` stopped it,
// "ZIP UNCOMPRESS OVERLIMIT" when the declared sizes add up to more than
// kMaxArchiveUncompressed (nothing is extracted) or the bytes written reach
// `limits.archive_bytes`, or the error that ended it (not a zip, directory
// creation, a write that failed).
Status WalkZipMembers(const std::string& archive, const std::string& tmp_dir, const MemberFn& on_file,
                      const ArchiveLimits& limits = {});

}  // namespace qx::archive
