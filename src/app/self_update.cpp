/*
 * Updates the executable at exe_path_ to a newer signed release. Run first records the next check
 * time and probes that the file can be replaced, then reads the old bytes, fetches the release
 * information and compares versions. It tries a binary patch against the old bytes and falls back
 * to the full gzip download. fetchInfo fills settings_.Info, from which the later steps take
 * version, size and digest, so it has to come before them. Both download paths end in checkDigest
 * before ReplaceExecutable swaps the files by renaming.
 */
#include "app/self_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "app/new_version.h"
#include "util/bspatch.h"
#include "util/codec.h"
#include "util/go_format.h"
#include "util/http_client.h"
#include "util/signature.h"

namespace qx::app {

namespace {

namespace fs = std::filesystem;

// Release information is a few hundred bytes; executables are bounded like
// patched results.
constexpr size_t kMaxInfoSize = 1 << 20;
constexpr size_t kMaxExecutableSize = static_cast<size_t>(kMaxPatchedSize);

const char kHashMismatch[] = "new file hash mismatch after patch";

// Takes the error number as a value because cleanup calls such as close can change errno before
// the message is built.
Status FileError(const char* op, const std::string& path, int err) {
  return Status::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates `path` afresh with `mode` (whatever was there is removed first, a
// link never followed) and writes `data` to it, synced.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something reappears at the path after the unlink, instead of
  // writing into it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return FileError("open", path, errno);
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `done` until all are out.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return FileError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // The caller renames this file into place next; without the sync, a crash soon after could leave
  // the final name on a file whose data never reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return FileError("sync", path, err);
  }
  // Some file systems report a delayed write error only at close, so its result counts as well.
  if (::close(fd) != 0) return FileError("close", path, errno);
  return Status::OK();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileError("open", path, errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return FileError("read", path, errno);
  return data;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lets a base URL be configured with or without its final slash.
std::string WithSlash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

}  // namespace

Result<ReleaseInfo> ParseReleaseInfo(std::string_view json) {
  // The false argument turns parse exceptions off; bad input comes back as a discarded value.
  // ordered_json keeps document order, which the "later wins" rule needs when two keys differ only
  // in case.
  auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Status::Error("decode release info: not a JSON object");
  ReleaseInfo info;
  std::string sha_text, sig_text;
  // Later members win, as the first decoder of this format did.
  for (const auto& [key, value] : doc.items()) {
    std::string name = Lower(key);
    // A null leaves the field as it was, whether default or set by an earlier member.
    if (value.is_null()) continue;
    if (name == "size") {
      if (!value.is_number_integer()) return Status::Error(fmt::format("decode release info: {} is not a number", key));
      info.Size = value.get<int64_t>();
      continue;
    }
    // Unknown names are passed over before the type check, so a new member of another type does
    // not break parsing.
    if (name != "version" && name != "sha256" && name != "signature") continue;
    if (!value.is_string()) return Status::Error(fmt::format("decode release info: {} is not a text", key));
    (name == "version" ? info.Version : name == "sha256" ? sha_text : sig_text) = value.get<std::string>();
  }
  // A missing signature is no parse error; checkRelease refuses it later.
  if (!sig_text.empty()) {
    auto sig = Base64Decode(sig_text);
    if (!sig.ok()) return Status::Wrap(sig.status(), "decode release info");
    info.Signature = std::move(sig).value();
  }
  auto sha = Base64Decode(sha_text);
  if (!sha.ok()) return Status::Wrap(sha.status(), "decode release info");
  // A SHA-256 digest is 32 raw bytes.
  if (sha->size() != 32) return Status::Error("bad cmd hash in info");
  info.Sha256 = std::move(sha).value();
  return info;
}

Result<std::string> GunzipExecutable(std::string_view gz, size_t max_size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Status::Error("gzip: cannot start decompression");
  // Frees the inflate state on every return below.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  // avail_in is narrower than size_t on 64-bit platforms; a length that the cast cut short shows
  // up here as a difference.
  if (gz.size() != z.avail_in) return Status::Error("gzip: download too large");
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buf - z.avail_out;
    // Written as a subtraction so it cannot wrap: out.size() stays within max_size because this
    // test precedes each append. With a limit of 100000 and 65536 bytes held, a further 34464 fit
    // and one more is an error.
    if (produced > max_size - out.size()) return Status::Error("gzip: executable too large");
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // Input left after the end of a member is taken as the start of the next one; inflateReset
      // keeps the input position.
      if (z.avail_in == 0) return out;
      // Concatenated members form one stream.
      if (inflateReset(&z) != Z_OK) return Status::Error("gzip: invalid header");
      continue;
    }
    // A truncated stream uses up its input first, and the next round, unable to progress, reports
    // Z_BUF_ERROR.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return Status::Error("gzip: unexpected EOF");
    if (rc != Z_OK) return Status::Error(fmt::format("gzip: {}", z.msg ? z.msg : "invalid data"));
  }
}

Status ReplaceExecutable(const std::string& exe_path, std::string_view bytes) {
  fs::path exe(exe_path);
  const std::string name = exe.filename().string();
  // Both side files sit in the executable's own directory because rename cannot cross file
  // systems. For "/opt/tool" they are "/opt/.tool.new" and "/opt/.tool.old".
  const std::string new_path = (exe.parent_path() / fmt::format(".{}.new", name)).string();
  const std::string old_path = (exe.parent_path() / fmt::format(".{}.old", name)).string();

  if (Status st = WriteFileSynced(new_path, bytes, 0755); !st.ok()) {
    ::unlink(new_path.c_str());
    return st;
  }
  ::unlink(old_path.c_str());
  // Moving the old file aside leaves its inode intact for the process running from it. Until the
  // second rename, exe_path names no file.
  if (::rename(exe_path.c_str(), old_path.c_str()) != 0) {
    Status st = FileError("rename", exe_path, errno);
    ::unlink(new_path.c_str());
    return st;
  }
  if (::rename(new_path.c_str(), exe_path.c_str()) != 0) {
    Status err = FileError("rename", new_path, errno);
    // Puts the old executable back. If that fails too, both errors are returned and the .old and
    // .new files stay on disk, as they are then the only copies here.
    if (::rename(old_path.c_str(), exe_path.c_str()) != 0) {
      Status back = FileError("rename", old_path, errno);
      return Status::Error(Format("update and recovery errors: %q %q", err.ToString(), back.ToString()));
    }
    ::unlink(new_path.c_str());
    return err;
  }
  ::unlink(old_path.c_str());
  return Status::OK();
}

std::string NextCheckTime(std::chrono::system_clock::time_point now, std::chrono::seconds jitter) {
  // Jitter comes on top of a full day, so the result is at least 24 hours ahead.
  auto next = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24) + jitter);
  std::tm tm{};
  localtime_r(&next, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(stamp) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number: -12600 seconds prints
  // as "-03:30", 19800 as "+05:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, off / 3600, (off / 60) % 60);
}

SelfUpdater::SelfUpdater(UpdateSettings settings, std::string exe_path)
    : settings_(std::move(settings)), exe_path_(std::move(exe_path)) {}

Status SelfUpdater::writeCheckTime(const std::string& dir) {
  std::random_device rd;
  // Both bounds are inclusive, 0 to 86399 seconds, which spreads the recorded check times over a
  // day.
  std::uniform_int_distribution<int> below_a_day(0, 24 * 3600 - 1);
  std::string text = NextCheckTime(std::chrono::system_clock::now(), std::chrono::seconds(below_a_day(rd)));
  const std::string path = (fs::path(dir) / "cktime").string();
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FileError("open", path, errno);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so EIO stands in for it.
  if (n != static_cast<ssize_t>(text.size())) return FileError("write", path, n < 0 ? err : EIO);
  return Status::OK();
}

Status SelfUpdater::probeReplaceable() const {
  fs::path exe(exe_path_);
  const std::string new_path = (exe.parent_path() / fmt::format(".{}.new", exe.filename().string())).string();
  ::unlink(new_path.c_str());
  // Uses the same name and flags as ReplaceExecutable's new file, so a directory that cannot be
  // written to fails here, before anything is downloaded.
  int fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return FileError("open", new_path, errno);
  ::close(fd);
  ::unlink(new_path.c_str());
  return Status::OK();
}

Result<std::string> SelfUpdater::fetch(const std::string& url, size_t max_body) const {
  http::DownloadLimits limits;
  limits.max_body = max_body;
  auto resp = http::Download(url, limits);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return Status::Error(fmt::format("bad http status from {}: {}", url, resp->status_text));
  return std::move(resp->body);
}

Status SelfUpdater::fetchInfo() {
  // The address is <ApiURL>/<CmdName>/<platform>.json.
  const std::string url = WithSlash(settings_.ApiURL) + http::EscapePathSegment(settings_.CmdName) + "/" +
                          http::EscapePathSegment(kPlatform) + ".json";
  auto body = fetch(url, kMaxInfoSize);
  if (!body.ok()) return body.status();
  auto info = ParseReleaseInfo(*body);
  if (!info.ok()) return info.status();
  // Stored before it is verified because checkRelease reads it from settings_; on a failure Run
  // returns without using it.
  settings_.Info = std::move(info).value();
  return checkRelease();
}

// The information comes from the same server as the executable, so only the
// signature makes its digest worth trusting.
Status SelfUpdater::checkRelease() const {
  const ReleaseInfo& info = settings_.Info;
  if (info.Signature.empty()) return Status::Error("release information is not signed");
  // Command name and platform are the local values, not ones read from the JSON, while version,
  // size and digest are those received.
  if (!VerifyEd25519(settings_.PublicKey,
                     ReleaseSigningText(settings_.CmdName, info.Version, kPlatform, info.Size, info.Sha256),
                     info.Signature))
    return Status::Error("release information signature does not verify");
  // Later code converts Size to size_t and uses it as a limit, where a negative value would turn
  // into a huge one.
  if (info.Size <= 0 || info.Size > kMaxPatchedSize)
    return Status::Error(fmt::format("release size {} out of range", info.Size));
  return Status::OK();
}

Status SelfUpdater::checkDigest(const std::string& bytes) const {
  // Info.Sha256 holds raw bytes, so it is turned into hex for the comparison. The Corruption
  // status lets Run log a mismatch differently from a failed download.
  if (HexLower(settings_.Info.Sha256) != Sha256Hex(bytes)) return Status::Corruption(kHashMismatch);
  return Status::OK();
}

Result<std::string> SelfUpdater::fetchAndPatch(const std::string& old_bytes) const {
  // The patch is chosen by the pair of versions, so it fits only the exact bytes of the running
  // release. A locally altered executable fails the digest check at the latest, and Run then
  // fetches the full file.
  const std::string url = WithSlash(settings_.DiffURL) + http::EscapePathSegment(settings_.CmdName) + "/" +
                          http::EscapePathSegment(settings_.CurrentVersion) + "/" +
                          http::EscapePathSegment(settings_.Info.Version) + "/" + http::EscapePathSegment(kPlatform);
  auto patch = fetch(url, kMaxExecutableSize);
  if (!patch.ok()) return patch.status();
  // The signed size bounds what the patch may make us allocate.
  auto patched = ApplyBsdiffPatch(old_bytes, *patch, settings_.Info.Size);
  if (!patched.ok()) return patched.status();
  QX_RETURN_IF_ERROR(checkDigest(*patched));
  return patched;
}

Result<std::string> SelfUpdater::fetchFull() const {
  const std::string url = WithSlash(settings_.BinURL) + http::EscapePathSegment(settings_.CmdName) + "/" +
                          http::EscapePathSegment(settings_.Info.Version) + "/" +
                          http::EscapePathSegment(kPlatform) + ".gz";
  // checkRelease has already refused sizes of zero or below, so the cast keeps the value. For 64
  // MiB the download may reach 65 MiB plus 64 KiB.
  const size_t size = static_cast<size_t>(settings_.Info.Size);
  // Stored blocks cost a few bytes per 16 KiB; allow that and the header.
  auto gz = fetch(url, std::min(kMaxExecutableSize, size + size / 64 + (size_t{1} << 16)));
  if (!gz.ok()) return gz.status();
  // The signed size caps the output; a result that is shorter is left to the digest check.
  auto full = GunzipExecutable(*gz, size);
  if (!full.ok()) return full.status();
  QX_RETURN_IF_ERROR(checkDigest(*full));
  return full;
}

Status SelfUpdater::Run() {
  // A relative Dir lands beside the executable; an absolute one replaces the whole path, as the /
  // of fs::path does.
  const std::string dir = (fs::path(exe_path_).parent_path() / settings_.Dir).string();
  std::error_code ignored;  // a missing directory shows in the cktime write
  fs::create_directories(dir, ignored);

  // Every run is a forced check; only development builds never update.
  if (settings_.CurrentVersion == "dev") return Status::OK();
  // An update that cannot record its check fails rather than report a
  // success it did not have.
  QX_RETURN_IF_ERROR(writeCheckTime(dir));
  QX_RETURN_IF_ERROR(probeReplaceable());

  // Read before any network access, so an unreadable executable ends the run early; the bytes are
  // the base for the patch.
  auto old_bytes = ReadWholeFile(exe_path_);
  if (!old_bytes.ok()) return old_bytes.status();

  QX_RETURN_IF_ERROR(fetchInfo());
  const VersionNumber release = ParseVersion(settings_.Info.Version, true);
  const VersionNumber running = ParseVersion(settings_.CurrentVersion, true);
  if (settings_.Info.Version == settings_.CurrentVersion || !IsNewer(release, running)) {
    // A release older than the running version is an error, even when properly signed, so the
    // update does not downgrade.
    if (IsNewer(running, release))
      return Status::Error(fmt::format("release {} is older than the running version {}", settings_.Info.Version,
                                       settings_.CurrentVersion));
    up_to_date_ = true;
    return Status::OK();
  }

  auto bytes = fetchAndPatch(*old_bytes);
  // Whatever went wrong with the patch, from a missing file on the server to a wrong digest, is
  // just logged; the run fails only if the full download does too.
  if (!bytes.ok()) {
    if (bytes.status().IsCorruption()) {
      spdlog::warn("update: hash mismatch from patched binary");
    } else {
      spdlog::warn("update: patching binary, {}", bytes.status().ToString());
    }
    bytes = fetchFull();
    if (!bytes.ok()) {
      if (bytes.status().IsCorruption()) {
        spdlog::error("update: hash mismatch from full binary");
      } else {
        spdlog::error("update: fetching full binary, {}", bytes.status().ToString());
      }
      return bytes.status();
    }
  }
  old_bytes->clear();
  // The bytes have passed checkDigest on either path by now.
  return ReplaceExecutable(exe_path_, *bytes);
}

}  // namespace qx::app
