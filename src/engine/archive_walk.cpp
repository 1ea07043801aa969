/*
 * Unpacks a zip archive one file at a time into a private temporary directory and hands each
 * file's path to a callback. The sizes the archive declares are added up first, so one over the
 * limit fails before anything is written. Each member then gets a target below the directory, its
 * parents are opened level by level through descriptors, and its bytes are copied, shown to the
 * callback and deleted. Directories stay until the walk ends, when the whole tree is removed.
 */
#include "engine/archive_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "engine/walk.h"
#include "model/interfaces.h"
#include "util/child_process.h"
#include "util/log.h"

namespace qx::engine {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFclose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFclose>;

constexpr mode_t kParentDirMode = 0750;
// What the scanner itself needs on what it extracts: to read a member file,
// and to enter, fill and finally empty a member directory.
constexpr mode_t kFileOwnerBits = 0400;
constexpr mode_t kDirOwnerBits = 0700;
constexpr size_t kCopyChunk = 1 << 16;

std::string ErrnoText(int err) { return std::strerror(err); }

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// A fresh directory, removed with everything in it when this goes away.
class ExtractionDir {
 public:
  static Result<ExtractionDir> Create(const std::string& parent) {
    std::string pattern = (parent.empty() ? std::filesystem::temp_directory_path().string() : parent);
    pattern = JoinPath(pattern, std::string(kExtractDirPrefix) + "XXXXXX");
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return Status::Error("mkdtemp " + pattern + ": " + ErrnoText(errno));
    ExtractionDir dir;
    // Set before the open, so that if the open fails the destructor still removes the new
    // directory.
    dir.path_ = buf.data();
    dir.fd_ = UniqueFd(::open(dir.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.fd_.valid()) return Status::Error("open " + dir.path_ + ": " + ErrnoText(errno));
    return dir;
  }
  ExtractionDir(ExtractionDir&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    // An empty path marks an object that owns nothing. Without this, destroying the moved-from
    // object could delete the directory the new owner is using.
    other.path_.clear();
  }
  ExtractionDir& operator=(ExtractionDir&&) = delete;
  ExtractionDir(const ExtractionDir&) = delete;
  ~ExtractionDir() {
    if (path_.empty()) return;
    fd_.Reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // removes links, never follows them
    if (ec) spdlog::warn("[yscan] remove {}: {}", path_, ec.message());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  ExtractionDir() = default;
  std::string path_;
  UniqueFd fd_;
};

// What extraction needs to know of a member. A perm of 0 means that no permissions were learned;
// the owner bits are added when the member is created.
struct Member {
  bool dir = false;
  mode_t perm = 0;
};

// Type and permission bits as the archive's creator recorded them.
Member DescribeMember(zip_t* zip, zip_uint64_t index, std::string_view name) {
  Member m;
  m.dir = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Without attributes only the trailing slash of the name tells a directory from a file.
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attr) != 0) return m;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      // The upper 16 bits hold a Unix st_mode: 0x81A40000 gives 0100644, so perm is 0644. The mask
      // drops set-id and sticky bits. A symbolic link is not a directory here, so it is extracted
      // as a regular file that holds the link's text.
      const mode_t mode = attr >> 16;
      m.perm = mode & 0777;
      if (S_ISDIR(mode)) m.dir = true;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if (attr & 0x10) {
        m.dir = true;
        m.perm = 0777;
      } else {
        m.perm = 0666;
      }
      // The read-only attribute takes away the write bits: 0666 becomes 0444 and 0777 becomes
      // 0555.
      if (attr & 0x01) m.perm &= ~0222;
      break;
    default:
      break;
  }
  return m;
}

// Splits at slashes and drops empty pieces, so "a//b/" gives "a" and "b". It does not resolve "."
// or "..", so the path must be cleaned beforehand.
std::vector<std::string> SplitPath(std::string_view rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Opens the directory `parts` below `root`, creating missing levels with mode
// 0750. O_NOFOLLOW on every level: a link anywhere on the way is an error.
Result<UniqueFd> OpenDirs(int root, const std::vector<std::string>& parts, size_t count) {
  // Reopening "." gives a descriptor of its own to return, even when count is 0, and leaves the
  // caller's root open.
  UniqueFd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Status::Error("open extraction directory: " + ErrnoText(errno));
  for (size_t k = 0; k < count; ++k) {
    const char* name = parts[k].c_str();
    // An existing level is fine, since an earlier member may have made it. If it is a file
    // instead, the O_DIRECTORY open below fails.
    if (::mkdirat(dir.get(), name, kParentDirMode) != 0 && errno != EEXIST)
      return Status::Error("mkdir " + parts[k] + ": " + ErrnoText(errno));
    UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Status::Error("open " + parts[k] + ": " + ErrnoText(errno));
    dir = std::move(next);
  }
  return dir;
}

// A random number below 1000000000 after the prefix. It can repeat, so callers must handle a name
// that is already taken.
std::string FreshCleanName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(kCleanNamePrefix) + std::to_string(rng() % 1000000000ULL);
}

Status CopyMember(zip_t* zip, zip_uint64_t index, int out) {
  ZipFilePtr in(zip_fopen_index(zip, index, 0));
  if (!in) return Status::Error(std::string("zip open member: ") + zip_strerror(zip));
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Status::Error(std::string("zip read member: ") + zip_file_strerror(in.get()));
    if (n == 0) return Status::OK();
    size_t done = 0;
    // A write may take only part of the chunk: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536.
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::Error("write member: " + ErrnoText(errno));
      }
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace

// The path given to on_file is valid only during the call, as the file is deleted right after it.
// A file member that cannot be extracted ends the walk with its error.
Status WalkZipMembers(const std::string& archive, const std::string& tmp_dir, const MemberFn& on_file) {
  int zerr = 0;
  ZipPtr zip(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!zip) return Status::Error("zip open " + archive + ": " + ZipErrorText(zerr));
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return Status::Error("zip entries " + archive);

  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      continue;
    // declared never exceeds the limit, so this subtraction cannot wrap, whereas adding a huge
    // st.size first could. With 10 bytes left, a member of 10 passes and one of 11 fails.
    if (st.size > kMaxArchiveUncompressed - declared) return Status::Error("ZIP UNCOMPRESS OVERLIMIT");
    declared += st.size;
  }

  auto dir = ExtractionDir::Create(tmp_dir);
  if (!dir.ok()) return dir.status();
  const std::string& root = dir->path();

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return Status::Error(std::string("zip member name: ") + zip_strerror(zip.get()));
    const std::string name = raw_name;
    const Member member = DescribeMember(zip.get(), index, name);

    // Cleaned target inside the directory, or a fresh name when it would leave it.
    const std::string joined = JoinPath(root, name);
    std::string rel;
    bool fresh = false;
    // The slash test keeps a sibling out: with root "/tmp/r", "/tmp/r/a" gives "a" but "/tmp/r2/a"
    // does not match. The length test leaves something after the slash, so parts below is not
    // empty.
    if (joined.size() > root.size() + 1 && joined.compare(0, root.size(), root) == 0 && joined[root.size()] == '/') {
      rel = joined.substr(root.size() + 1);
    } else {
      rel = FreshCleanName();
      fresh = true;
    }
    const std::vector<std::string> parts = SplitPath(rel);
    // The last part is the member itself, so only the ones before it are opened; a single part
    // gives the extraction directory.
    auto parent = OpenDirs(dir->fd(), parts, parts.size() - 1);
    if (!parent.ok()) {
      if (member.dir) continue;  // a directory that cannot be made is passed over
      return parent.status();
    }
    const std::string& leaf = parts.back();

    if (member.dir) {
      const mode_t mode = member.perm | kDirOwnerBits;
      int tries = 0;
      std::string leaf_name = leaf;
      // Only an invented name is retried, for at most 100 attempts. A directory that already
      // exists under the member's own name is kept, and other failures are passed over.
      while (::mkdirat(parent->get(), leaf_name.c_str(), mode) != 0 && errno == EEXIST && fresh && ++tries < 100)
        leaf_name = FreshCleanName();
      continue;
    }

    // With no recorded permissions this is 0400. The copy can still write, because the mode does
    // not restrict the descriptor that creates the file.
    const mode_t mode = member.perm | kFileOwnerBits;
    std::string leaf_name = leaf;
    // O_EXCL keeps an invented name from overwriting something already extracted; a member's own
    // name may reuse an existing file.
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : 0);
    UniqueFd out(::openat(parent->get(), leaf_name.c_str(), flags, mode));
    for (int tries = 0; !out.valid() && fresh && errno == EEXIST && tries < 100; ++tries) {
      leaf_name = FreshCleanName();
      out = UniqueFd(::openat(parent->get(), leaf_name.c_str(), flags, mode));
    }
    if (!out.valid()) {
      // Saved first, because unlinkat may change errno.
      const int err = errno;
      ::unlinkat(parent->get(), leaf_name.c_str(), 0);
      return Status::Error("create " + rel + ": " + ErrnoText(err));
    }
    if (Status copied = CopyMember(zip.get(), index, out.get()); !copied.ok()) {
      out.Reset();
      ::unlinkat(parent->get(), leaf_name.c_str(), 0);
      return copied;
    }
    out.Reset();

    // Built from leaf_name rather than rel, since a retry may have changed the name.
    std::string target = root + "/";
    for (size_t k = 0; k + 1 < parts.size(); ++k) target += parts[k] + "/";
    target += leaf_name;
    // The answer is kept until the file is deleted, so stopping early leaves no file behind and
    // only one extracted file takes up space at a time.
    const bool go_on = on_file(target);
    ::unlinkat(parent->get(), leaf_name.c_str(), 0);
    // A stop asked for by on_file is returned as ErrDone(), which sets it apart from a walk that
    // reached the end.
    if (!go_on) return ErrDone();
  }
  return Status::OK();
}

}  // namespace qx::engine
