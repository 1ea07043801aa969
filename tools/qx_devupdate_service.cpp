/*
 * Serves a release directory and a version answer over HTTP or HTTPS, and writes the files such a
 * directory holds. The constructor builds the server, Start registers the handler, binds and hands
 * the accept loop to a thread, and Stop ends that loop and joins the thread. Handlers read from
 * disk on each request, so a release published while the server runs is seen by the next GET. The
 * request log is shared between handlers and callers under mu_, and served_ tells Stop that the
 * loop has already returned.
 */
#include "qx_devupdate_service.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/codec.h"
#include "util/signature.h"

namespace qx::devupdate {

namespace {

namespace fs = std::filesystem;

constexpr char kPlatform[] = "linux-amd64";

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<httplib::Server> MakeServer(const Options& o) {
  // Both PEM strings are needed for TLS; with only one, the server is plain HTTP. BaseUrl repeats
  // this test, so the two must change together.
  if (o.cert_pem.empty() || o.key_pem.empty()) return std::make_unique<httplib::Server>();
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // Start reports the null server as an error, since a constructor cannot return a Status.
  if (!cert || !key) return nullptr;
  // The server context takes its own references.
  return std::make_unique<httplib::SSLServer>(cert.get(), key.get());
}

// A path inside the release directory, or empty for one that would leave it.
std::string Resolve(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || path[0] != '/') return "";
  // Dropping the leading slash matters: fs::path's operator/ discards the left side when the right
  // side is absolute. With root "/srv", "/qx/a.json" becomes "/srv/qx/a.json".
  fs::path rel = fs::path(path).relative_path();
  // Whole components are compared, so "/qx/../x" is refused while a name such as "a..b" passes.
  for (const auto& part : rel)
    if (part == ".." || part == ".") return "";
  return (fs::path(root) / rel).string();
}

Status WriteFile(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Status::Error(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a failure that shows only then is still caught by the test
  // below.
  out.close();
  if (!out) return Status::Error("write " + path.string());
  return Status::OK();
}

}  // namespace

// MakeServer reads options_, not the moved-from parameter, so options_ must stay declared before
// server_.
DevUpdate::DevUpdate(Options options) : options_(std::move(options)), server_(MakeServer(options_)) {}

// Without this, the jthread destructor would join a loop that nobody had told to stop.
DevUpdate::~DevUpdate() { Stop(); }

std::string DevUpdate::BaseUrl() const {
  bool tls = !options_.cert_pem.empty() && !options_.key_pem.empty();
  return fmt::format("{}://{}:{}", tls ? "https" : "http", options_.host, port_);
}

// Returns a copy made under the lock, because handlers may append while the caller reads.
std::vector<std::string> DevUpdate::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Status DevUpdate::Start() {
  if (!server_ || !server_->is_valid()) return Status::Error("devupdate: bad certificate or key");
  routes();
  // Binding happens on the caller's thread, so a port in use is reported by Start, and port() is
  // already right when it returns. With port 0 the system picks one and bind_to_any_port returns
  // it.
  port_ = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                             : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) return Status::Error(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
  thread_ = std::jthread([this] {
    server_->listen_after_bind();
    // Lets Stop leave its wait if the loop ended before is_running() was ever seen as true.
    served_ = true;
  });
  return Status::OK();
}

void DevUpdate::Stop() {
  // True before a successful Start and after an earlier Stop, so repeated calls and the destructor
  // do nothing then.
  if (!thread_.joinable()) return;
  // stop() is a no-op until the serving loop has begun.
  while (!server_->is_running() && !served_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

void DevUpdate::routes() {
  // One request per connection, so that stopping never waits on an idle one.
  server_->set_keep_alive_max_count(1);
  server_->set_read_timeout(2, 0);
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so paths answered with 404 are listed too.
      requests_.push_back(req.path);
    }
    if (req.path == "/v2/version" && !options_.version.empty()) {
      res.set_content(nlohmann::ordered_json{{"version", options_.version}}.dump(), "application/json");
      return;
    }
    const std::string file = Resolve(options_.root, req.path);
    std::error_code ec;
    // The error_code overload makes a missing file a plain false instead of an exception.
    if (file.empty() || !fs::is_regular_file(file, ec)) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_content(std::move(data), "application/octet-stream");
  });
}

std::string ReleaseInfoJson(std::string_view version, std::string_view exe, std::string_view key_pem,
                            std::string_view cmd) {
  // The hex digest is turned back into its 32 raw bytes, which both the Base64 member and the
  // signing text use. The hash and size describe the executable before compression.
  auto sha = HexDecode(Sha256Hex(exe));
  nlohmann::ordered_json info{{"Version", version},
                              {"Sha256", Base64Encode(*sha)},
                              {"Size", static_cast<int64_t>(exe.size())}};
  if (!key_pem.empty()) {
    auto sig = SignEd25519(key_pem, ReleaseSigningText(cmd, version, kPlatform, static_cast<int64_t>(exe.size()), *sha));
    if (sig.ok()) info["Signature"] = Base64Encode(*sig);
  }
  return info.dump() + "\n";
}

std::string DevSigningKey() {
  const std::string path = QX_UPDATE_DEV_KEY;
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own:
  // 16 + 15 = 31.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can take the whole
  // input without a loop.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// For cmd "qx" and version "1.2" this writes qx/linux-amd64.json and qx/1.2/linux-amd64.gz. The
// JSON path has no version in it, so each publish replaces the previous release information, while
// older executables stay.
Status PublishRelease(const std::string& root, const std::string& cmd, const std::string& version,
                      std::string_view exe, std::string_view key_pem) {
  fs::path dir = fs::path(root) / cmd;
  QX_RETURN_IF_ERROR(WriteFile(dir / (std::string(kPlatform) + ".json"), ReleaseInfoJson(version, exe, key_pem, cmd)));
  return WriteFile(dir / version / (std::string(kPlatform) + ".gz"), Gzip(exe));
}

// The patch is stored as given, without compression or a file extension: qx/1.1/1.2/linux-amd64
// leads from 1.1 to 1.2.
Status PublishPatch(const std::string& root, const std::string& cmd, const std::string& from,
                    const std::string& to, std::string_view patch) {
  return WriteFile(fs::path(root) / cmd / from / to / kPlatform, patch);
}

}  // namespace qx::devupdate
