// A development stand-in for the update service: serves a release directory
// (release information, bsdiff patches, gzip executables; layout in
// src/app/self_update.h) and the newest-release answer of GET /v2/version,
// over HTTPS when given a certificate. Not a production service.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/status.h"

namespace httplib {
class Server;
}

namespace qx::devupdate {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;           // 0: a free port
  std::string root;       // release directory; empty: no files
  std::string version;    // newest release named by /v2/version; empty: 404
  std::string cert_pem;   // with key_pem: serve HTTPS
  std::string key_pem;
};

class DevUpdate {
 public:
  explicit DevUpdate(Options options);
  ~DevUpdate();
  DevUpdate(const DevUpdate&) = delete;
  DevUpdate& operator=(const DevUpdate&) = delete;

  // Binds and starts serving in a thread of its own.
  Status Start();
  void Stop();

  int port() const { return port_; }
  // "https://<host>:<port>" (or http), no trailing slash.
  std::string BaseUrl() const;
  // Paths of the GET requests answered so far, in arrival order.
  std::vector<std::string> Requests() const;

 private:
  void routes();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread thread_;
  std::atomic<bool> served_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// {"Version": <version>, "Sha256": <base64 of the SHA-256 of exe>,
//  "Size": <bytes>, "Signature": <base64>}, signed for `cmd` with the
// Ed25519 key in `key_pem`; without a key, no "Signature" member.
std::string ReleaseInfoJson(std::string_view version, std::string_view exe, std::string_view key_pem = "",
                            std::string_view cmd = "qx");
// The development signing key the build made (PEM), or empty when the build
// trusts a real release key instead.
std::string DevSigningKey();
// One gzip member of `data`.
std::string Gzip(std::string_view data);

// Publishes `exe` as release `version` of `cmd` under `root`: the release
// information (signed with `key_pem`) and the gzip executable.
Status PublishRelease(const std::string& root, const std::string& cmd, const std::string& version,
                      std::string_view exe, std::string_view key_pem);
// Stores a patch from release `from` to release `to` of `cmd` under `root`.
Status PublishPatch(const std::string& root, const std::string& cmd, const std::string& from,
                    const std::string& to, std::string_view patch);

}  // namespace qx::devupdate
