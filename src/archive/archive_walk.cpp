#include "archive/archive_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "util/walk.h"
#include "model/interfaces.h"
#include "util/child_process.h"
#include "util/log.h"

namespace qx::archive {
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

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Extraction directories alive in this process, for removal when a signal
// ends it. Fixed slots of fixed size: the handler may only read them.
constexpr int kDirSlots = 64;
constexpr size_t kDirPathMax = 4096;
struct DirSlot {
  std::atomic<bool> claimed{false};
  std::atomic<bool> ready{false};  // path complete; read by the handler
  char path[kDirPathMax];
};
DirSlot g_dir_slots[kDirSlots];
struct sigaction g_old_int, g_old_term;

// Async-signal-safe: fork, exec and wait only. Removes every live directory,
// then lets the signal take its usual course.
void RemoveDirsOnSignal(int sig) {
  for (auto& slot : g_dir_slots) {
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      char rm[] = "/bin/rm", rf[] = "-rf", dd[] = "--";
      char* argv[] = {rm, rf, dd, slot.path, nullptr};
      char* envp[] = {nullptr};
      execve(rm, argv, envp);
      _exit(127);
    }
    if (pid > 0) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  sigaction(sig, sig == SIGINT ? &g_old_int : &g_old_term, nullptr);
  raise(sig);
}

// Installed once, and only where the program left SIGINT and SIGTERM at
// their default: a program that handles them itself ends the walk its own way.
void InstallSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    for (int sig : {SIGINT, SIGTERM}) {
      if (sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) continue;
      struct sigaction sa {};
      sa.sa_handler = RemoveDirsOnSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, sig == SIGINT ? &g_old_int : &g_old_term);
    }
  });
}

int RegisterDir(const std::string& path) {
  if (path.size() >= kDirPathMax) return -1;
  for (int i = 0; i < kDirSlots; ++i) {
    bool expected = false;
    if (!g_dir_slots[i].claimed.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_dir_slots[i].path, path.c_str(), path.size() + 1);
    g_dir_slots[i].ready.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

// A fresh directory, removed with everything in it when this goes away.
class ExtractionDir {
 public:
  static Result<ExtractionDir> Create(const std::string& parent) {
    std::string pattern = (parent.empty() ? std::filesystem::temp_directory_path().string() : parent);
    pattern = JoinPath(pattern, std::string(kExtractDirPrefix) + "XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return Status::Error("mkdtemp " + pattern + ": " + Status::ErrnoText(errno));
    ExtractionDir dir;
    dir.path_ = buf.data();
    InstallSignalCleanup();
    dir.slot_ = RegisterDir(dir.path_);
    dir.fd_ = UniqueFd(::open(dir.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.fd_.valid()) return Status::Error("open " + dir.path_ + ": " + Status::ErrnoText(errno));
    return dir;
  }
  ExtractionDir(ExtractionDir&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), slot_(other.slot_) {
    other.path_.clear();
    other.slot_ = -1;
  }
  ExtractionDir& operator=(ExtractionDir&&) = delete;
  ExtractionDir(const ExtractionDir&) = delete;
  ~ExtractionDir() {
    if (path_.empty()) return;
    fd_.Reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // removes links, never follows them
    if (ec) spdlog::warn("[yscan] remove {}: {}", path_, ec.message());
    if (slot_ >= 0) {
      g_dir_slots[slot_].ready.store(false, std::memory_order_release);
      g_dir_slots[slot_].claimed.store(false, std::memory_order_release);
    }
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  ExtractionDir() = default;
  std::string path_;
  UniqueFd fd_;
  int slot_ = -1;
};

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
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attr) != 0) return m;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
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
      if (attr & 0x01) m.perm &= ~0222;
      break;
    default:
      break;
  }
  return m;
}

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
  UniqueFd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Status::Error("open extraction directory: " + Status::ErrnoText(errno));
  for (size_t k = 0; k < count; ++k) {
    const char* name = parts[k].c_str();
    if (::mkdirat(dir.get(), name, kParentDirMode) != 0 && errno != EEXIST)
      return Status::Error("mkdir " + parts[k] + ": " + Status::ErrnoText(errno));
    UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Status::Error("open " + parts[k] + ": " + Status::ErrnoText(errno));
    dir = std::move(next);
  }
  return dir;
}

std::string FreshCleanName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(kCleanNamePrefix) + std::to_string(rng() % 1000000000ULL);
}

// What the walk of one archive, with the archives inside it, has spent.
struct Budget {
  const ArchiveLimits& limits;
  uint64_t written = 0;
};

enum class Copied { kWhole, kCut, kDamaged, kUnreadable };

// Copies a member's bytes as they come out of the archive, counting them: the
// sizes the archive declares are not trusted. A write failure is the error;
// what happened to the member's own bytes is the answer.
Result<Copied> CopyMember(zip_t* zip, zip_uint64_t index, int out, Budget& budget) {
  ZipFilePtr in(zip_fopen_index(zip, index, 0));
  if (!in) return Copied::kUnreadable;
  std::vector<char> buf(kCopyChunk);
  uint64_t member = 0;
  for (;;) {
    const uint64_t room = std::min(budget.limits.member_bytes - member, budget.limits.archive_bytes - budget.written);
    if (room == 0) return Copied::kCut;
    const zip_int64_t n = zip_fread(in.get(), buf.data(), std::min<uint64_t>(buf.size(), room));
    if (n < 0) return member > 0 ? Copied::kDamaged : Copied::kUnreadable;
    if (n == 0) return Copied::kWhole;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::Error("write member: " + Status::ErrnoText(errno));
      }
      done += static_cast<size_t>(w);
    }
    member += static_cast<uint64_t>(n);
    budget.written += static_cast<uint64_t>(n);
  }
}

bool LooksLikeArchive(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".jar" || ext == ".war" || ext == ".ear" || ext == ".zip";
}


}  // namespace

namespace {

Status walkZip(const std::string& archive, const std::string& parent_dir, const MemberFn& on_file, Budget& budget,
               int depth);

// Creates the file for a member: at its cleaned place when that works, else
// (a name clash with an earlier member, a name too long, a path through a
// file) under a fresh "clean_" name at the top of the directory. Gives the
// directory it lies in, its name there, and its path.
struct Target {
  UniqueFd dir;
  std::string leaf;
  std::string path;
  UniqueFd out;
};

Result<Target> CreateTarget(const ExtractionDir& root, const std::vector<std::string>& parts, bool fresh,
                            mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Target t;
  bool placed = false;
  size_t total = root.path().size();
  for (const auto& p : parts) total += p.size() + 1;
  if (!fresh && total < PATH_MAX) {
    auto parent = OpenDirs(root.fd(), parts, parts.size() - 1);
    if (parent.ok()) {
      // A file member named like an earlier file replaces it (the earlier one
      // was scanned and removed already); anything else there is a clash.
      ::unlinkat(parent->get(), parts.back().c_str(), 0);
      t.out = UniqueFd(::openat(parent->get(), parts.back().c_str(), flags, mode));
      if (t.out.valid()) {
        t.dir = std::move(*parent);
        t.leaf = parts.back();
        t.path = root.path();
        for (const auto& p : parts) t.path += "/" + p;
        placed = true;
      }
    }
  }
  for (int tries = 0; !placed && tries < 100; ++tries) {
    t.leaf = FreshCleanName();
    t.out = UniqueFd(::openat(root.fd(), t.leaf.c_str(), flags, mode));
    if (t.out.valid()) {
      t.dir = UniqueFd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      t.path = root.path() + "/" + t.leaf;
      placed = t.dir.valid();
    } else if (errno != EEXIST) {
      return Status::Error("create member: " + Status::ErrnoText(errno));
    }
  }
  if (!placed) return Status::Error("create member: no free name");
  return t;
}

Status walkZip(const std::string& archive, const std::string& parent_dir, const MemberFn& on_file, Budget& budget,
               int depth) {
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
    if (st.size > kMaxArchiveUncompressed - declared) return Status::Error("ZIP UNCOMPRESS OVERLIMIT");
    declared += st.size;
  }

  auto dir = ExtractionDir::Create(parent_dir);
  if (!dir.ok()) return dir.status();
  const std::string& root = dir->path();

  for (zip_int64_t i = 0; i < count; ++i) {
    if (budget.written >= budget.limits.archive_bytes) return Status::Error("ZIP UNCOMPRESS OVERLIMIT");
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) continue;  // a damaged entry; the rest may be fine
    const std::string name = raw_name;
    const Member member = DescribeMember(zip.get(), index, name);

    // Cleaned target inside the directory, or a fresh name when it would leave it.
    const std::string joined = JoinPath(root, name);
    std::string rel;
    bool fresh = false;
    if (joined.size() > root.size() + 1 && joined.compare(0, root.size(), root) == 0 && joined[root.size()] == '/') {
      rel = joined.substr(root.size() + 1);
    } else {
      rel = FreshCleanName();
      fresh = true;
    }
    const std::vector<std::string> parts = SplitPath(rel);

    if (member.dir) {
      // A directory that cannot be made (a clash, a long name) is passed over:
      // its files find a place of their own.
      auto parent = OpenDirs(dir->fd(), parts, parts.size() - 1);
      if (!parent.ok()) continue;
      const mode_t mode = member.perm | kDirOwnerBits;
      int tries = 0;
      std::string leaf_name = parts.back();
      while (::mkdirat(parent->get(), leaf_name.c_str(), mode) != 0 && errno == EEXIST && fresh && ++tries < 100)
        leaf_name = FreshCleanName();
      continue;
    }

    auto target = CreateTarget(*dir, parts, fresh, member.perm | kFileOwnerBits);
    if (!target.ok()) return target.status();
    auto copied = CopyMember(zip.get(), index, target->out.get(), budget);
    target->out.Reset();
    if (!copied.ok()) {
      ::unlinkat(target->dir.get(), target->leaf.c_str(), 0);
      return copied.status();
    }
    if (*copied == Copied::kUnreadable) {
      spdlog::debug("[yscan] archive {}: member {} cannot be read", archive, name);
      ::unlinkat(target->dir.get(), target->leaf.c_str(), 0);
      continue;
    }
    if (*copied != Copied::kWhole)
      spdlog::debug("[yscan] archive {}: member {} {}", archive, name,
                    *copied == Copied::kCut ? "cut off at the size limit" : "damaged; scanning what came out");

    bool go_on = on_file(target->path);
    if (go_on && depth < budget.limits.depth && *copied == Copied::kWhole && LooksLikeArchive(name)) {
      Status inner = walkZip(target->path, root, on_file, budget, depth + 1);
      if (inner == ErrDone()) go_on = false;
      else if (!inner.ok()) spdlog::debug("[yscan] archive {} in {}: {}", name, archive, inner.ToString());
    }
    ::unlinkat(target->dir.get(), target->leaf.c_str(), 0);
    if (!go_on) return ErrDone();
  }
  return Status::OK();
}

}  // namespace

Status WalkZipMembers(const std::string& archive, const std::string& tmp_dir, const MemberFn& on_file,
                      const ArchiveLimits& limits) {
  Budget budget{limits};
  return walkZip(archive, tmp_dir, on_file, budget, 0);
}

}  // namespace qx::archive
