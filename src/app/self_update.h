// The self-update: fetches the newest release from the update service (as a
// bsdiff patch of the running executable, else in full), checks it against
// the release's SHA-256 digest and puts it in place of the executable.
//
// The release information is signed (Ed25519) over its version, size and
// digest by the key whose public half is built in; nothing is downloaded or
// replaced unless that signature verifies, and a release older than the
// running version is never installed.
//
// The service lays its files out under a base address ending with "/":
//   <cmd>/linux-amd64.json                      {"Version": ..., "Sha256": <base64>,
//                                                "Size": <bytes>, "Signature": <base64>}
//   <cmd>/<current>/<release>/linux-amd64       bsdiff 4.0 patch
//   <cmd>/<release>/linux-amd64.gz              the whole executable, gzip
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx::app {

inline constexpr char kPlatform[] = "linux-amd64";

struct ReleaseInfo {
  std::string Version;
  std::string Sha256;  // 32 digest bytes
  int64_t Size = -1;   // bytes of the executable; -1 when not given
  std::string Signature;  // raw signature bytes; empty when not given
};


struct UpdateSettings {
  std::string CurrentVersion;
  // Base addresses of release information, full downloads and patches.
  std::string ApiURL, BinURL, DiffURL;
  std::string Dir = "update/";  // beside the executable
  std::string CmdName;
  // The raw Ed25519 public key release information must be signed with.
  std::string PublicKey;
  ReleaseInfo Info;  // filled by the run
};

// Decodes release information: member names in any case, the digest and
// signature in standard base64. A digest that is not 32 bytes is "bad cmd
// hash in info". Size and signature may be absent here; the update refuses
// such a release.
Result<ReleaseInfo> ParseReleaseInfo(std::string_view json);

// Decompresses a gzip download of at most `max_size` bytes.
Result<std::string> GunzipExecutable(std::string_view gz, size_t max_size);

// Puts `bytes` in place of the file at `exe_path` by way of ".<name>.new" and
// ".<name>.old" beside it, restoring the original when the last rename fails.
Status ReplaceExecutable(const std::string& exe_path, std::string_view bytes);

// The time of the next automatic check as RFC 3339 text with the local zone
// offset ("Z" for UTC): `now` + 24 hours + `jitter`.
std::string NextCheckTime(std::chrono::system_clock::time_point now, std::chrono::seconds jitter);

class SelfUpdater {
 public:
  SelfUpdater(UpdateSettings settings, std::string exe_path);

  // One update run, always checking now (the time in "update/cktime" is
  // written for the next check, not read). Success includes "nothing to do"
  // (the release is the running version: upToDate()); settings().Info then
  // names the release.
  Status Run();
  const UpdateSettings& settings() const { return settings_; }
  bool upToDate() const { return up_to_date_; }

 private:
  Status writeCheckTime(const std::string& dir);
  Status probeReplaceable() const;
  Result<std::string> fetch(const std::string& url, size_t max_body) const;
  Status fetchInfo();
  Result<std::string> fetchAndPatch(const std::string& old_bytes) const;
  Result<std::string> fetchFull() const;
  Status checkDigest(const std::string& bytes) const;
  Status checkRelease() const;

  UpdateSettings settings_;
  std::string exe_path_;
  bool up_to_date_ = false;
};

}  // namespace qx::app
