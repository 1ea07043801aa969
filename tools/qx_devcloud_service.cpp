/*
 * Runs an HTTP server that answers a scanning client from an in-memory table of verdicts keyed by
 * MD5. Start loads the optional table, registers the routes and binds the port on the caller's
 * thread, then serves on a thread of its own until Stop. Signed routes recompute the request's
 * signature with a key for that route before they decode or answer anything. Handlers record what
 * they receive in members that the accessors copy out, and one mutex guards that shared state
 * while requests are served.
 */
#include "qx_devcloud_service.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "qx_settings.h"
#include "util/codec.h"
#include "cloud/compress.h"

namespace qx::devcloud {

namespace {

using nlohmann::ordered_json;

void Answer(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

// Uses the status twice, as the HTTP status and as the code in the JSON body. Accepted uploads and
// events carry code 0 in the same structure.
void Refuse(httplib::Response& res, int status, const std::string& message) {
  Answer(res, status, cloud::EncodeJson(cloud::CommonResponse{status, message}));
}

// The client signs signing text ‖ mid ‖ t ‖ uid ‖ body.
bool SignedWith(const httplib::Request& req, const char* key) {
  return cloud::GenSignature(key, req.get_param_value("mid"), req.get_param_value("t"),
                             req.get_param_value("uid"), req.body) == req.get_param_value("hash");
}

}  // namespace

// The category is the rest of the line, so it may hold spaces: after the MD5, "bg web shell" gives
// letters "bg" and category "web shell". A missing category stays empty, a missing letters field
// fails the whole load, and a repeated MD5 keeps its last line.
Result<std::map<std::string, Verdict>> ReadVerdictTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Status::Error("open verdict table " + path);
  std::map<std::string, Verdict> table;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Counted before the skip below, so error messages give the line's real position in the file.
    ++n;
    std::istringstream fields(line);
    std::string md5, letters, category;
    if (!(fields >> md5) || md5[0] == '#') continue;
    if (!(fields >> letters)) return Status::Error(fmt::format("{}:{}: no verdict letters", path, n));
    std::getline(fields >> std::ws, category);
    table[md5] = Verdict{letters, category};
  }
  return table;
}

DevCloud::DevCloud(Options options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {}

DevCloud::~DevCloud() { Stop(); }

std::string DevCloud::BaseUrl() const { return fmt::format("http://{}:{}", options_.host, port_); }

// May be called while serving; requests that take the lock afterwards see the new verdict.
void DevCloud::SetVerdict(const std::string& md5, Verdict verdict) {
  std::lock_guard lock(mu_);
  verdicts_[md5] = std::move(verdict);
}

// Returns a copy made under the lock, so the caller can read it while handlers go on appending.
std::vector<RecordedEvent> DevCloud::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<cloud::ScanReqItem> DevCloud::ScanItems() const {
  std::lock_guard lock(mu_);
  return scan_items_;
}

std::map<std::string, std::string> DevCloud::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

int DevCloud::BadSignatures() const {
  std::lock_guard lock(mu_);
  return bad_signatures_;
}

// Runs before the serving thread exists, which is why verdicts_ is assigned without the lock. A
// configured table replaces the whole map, including entries set earlier through SetVerdict.
Status DevCloud::bind() {
  if (!options_.verdict_table.empty()) {
    auto table = ReadVerdictTable(options_.verdict_table);
    if (!table.ok()) return table.status();
    verdicts_ = std::move(table).value();
  }
  if (!options_.upload_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.upload_dir, ec);
    if (ec) return Status::Error("create " + options_.upload_dir + ": " + ec.message());
  }
  routes();
  // Port 0 lets the system choose, and port_ then holds the real number for BaseUrl. A failed bind
  // leaves a value that is not positive in either case.
  port_ = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                             : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) return Status::Error(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
  return Status::OK();
}

// Setup errors are returned here, before any thread starts. served_ is set once the listen call
// returns, so Stop does not wait forever for a loop that has already ended.
Status DevCloud::Start() {
  QX_RETURN_IF_ERROR(bind());
  thread_ = std::jthread([this] {
    server_->listen_after_bind();
    served_ = true;
  });
  return Status::OK();
}

// Does nothing if Start never succeeded or the thread was already joined, so the destructor can
// follow an explicit Stop.
void DevCloud::Stop() {
  if (!thread_.joinable()) return;
  // stop() is a no-op until the serving loop has begun.
  while (!server_->is_running() && !served_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

void DevCloud::routes() {
  httplib::Server& s = *server_;

  s.Get("/v2/version", [this](const httplib::Request&, httplib::Response& res) {
    // "app" for the status query, "version" for the newest-release query.
    Answer(res, 200, ordered_json{{"app", options_.app_version}, {"version", options_.app_version}}.dump());
  });

  s.Get("/iso", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(options_.country, "text/plain");
  });

  s.Post("/v2/scan", [this](const httplib::Request& req, httplib::Response& res) {
    if (!SignedWith(req, settings::kCloudScanKey)) {
      std::lock_guard lock(mu_);
      ++bad_signatures_;
      return Refuse(res, 403, "signature mismatch");
    }
    std::vector<cloud::ScanReqItem> items;
    if (Status st = cloud::DecodeJson(req.body, &items); !st.ok()) return Refuse(res, 400, st.ToString());
    ordered_json answer = ordered_json::array();
    // Taken after decoding, so a malformed body is refused without recording any item.
    std::lock_guard lock(mu_);
    for (const auto& item : items) {
      scan_items_.push_back(item);
      // Every item gets an answer in request order; an MD5 without a verdict keeps an empty
      // Result.
      cloud::ScanRespItem r{.Index = item.Index, .Md5 = item.Md5, .Result = "", .Catagory = "", .Lang = "",
                            .Rule = item.Rule};
      if (auto it = verdicts_.find(item.Md5); it != verdicts_.end()) {
        r.Result = it->second.letters;
        r.Catagory = it->second.category;
      }
      answer.push_back(r);
    }
    Answer(res, 200, answer.dump());
  });

  s.Post("/v2/bwlist", [this](const httplib::Request& req, httplib::Response& res) {
    if (!SignedWith(req, settings::kCloudListKey)) return Refuse(res, 403, "signature mismatch");
    cloud::Md5ListReq list;
    if (Status st = cloud::DecodeJson(req.body, &list); !st.ok()) return Refuse(res, 400, st.ToString());
    cloud::Md5ListResp answer;
    std::lock_guard lock(mu_);
    for (const auto& md5 : list.Md5s) {
      auto it = verdicts_.find(md5);
      if (it == verdicts_.end()) continue;
      const std::string& l = it->second.letters;
      // The letters are tested independently: "bg" lists the MD5 under both B and G. Unknown MD5s
      // appear in no list.
      if (l.find('b') != std::string::npos) answer.B.push_back(md5);
      if (l.find('w') != std::string::npos) answer.W.push_back(md5);
      if (l.find('g') != std::string::npos) answer.G.push_back(md5);
      if (l.find('n') != std::string::npos) answer.N.push_back(md5);
    }
    Answer(res, 200, cloud::EncodeJson(answer));
  });

  s.Post("/v2/deep", [this](const httplib::Request& req, httplib::Response& res) {
    // Not signed: "hash" is the file's MD5.
    const std::string md5 = req.get_param_value("hash");
    if (Md5Hex(req.body) != md5) return Refuse(res, 400, "content does not match its md5");
    std::lock_guard lock(mu_);
    uploads_[md5] = req.body;
    if (!options_.upload_dir.empty()) {
      // The name has just been matched against the digest computed from the body, so it is a plain
      // file name. Sending the same content again overwrites the same file.
      std::ofstream out(std::filesystem::path(options_.upload_dir) / md5, std::ios::binary);
      out << req.body;
    }
    Answer(res, 200, cloud::EncodeJson(cloud::CommonResponse{0, "ok"}));
  });

  s.Post("/v2/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
    if (!SignedWith(req, settings::kCloudEventKey)) {
      std::lock_guard lock(mu_);
      ++bad_signatures_;
      return Refuse(res, 403, "signature mismatch");
    }
    cloud::Event event;
    if (Status st = cloud::DecodeJson(req.body, &event); !st.ok()) return Refuse(res, 400, st.ToString());
    RecordedEvent rec{event.Event, event.Version, event.Data, req.get_param_value("mid"),
                      req.get_header_value("Content-Encoding").empty()};
    std::lock_guard lock(mu_);
    if (!options_.event_log.empty()) {
      // Opened in append mode for each event while the lock is held, so concurrent events do not
      // mix their lines.
      std::ofstream out(options_.event_log, std::ios::app);
      out << ordered_json{{"event", rec.event}, {"version", rec.version}, {"mid", rec.mid}, {"data", rec.data}}.dump()
          << "\n";
    }
    // Must follow the log write, which still reads the fields of rec that are moved away here.
    events_.push_back(std::move(rec));
    Answer(res, 200, cloud::EncodeJson(cloud::CommonResponse{0, "ok"}));
  });

  s.Post("/v2/dump", [this](const httplib::Request& req, httplib::Response& res) {
    if (!SignedWith(req, settings::kCloudDumpKey)) return Refuse(res, 403, "signature mismatch");
    std::string text;
    std::lock_guard lock(mu_);
    // The map is ordered, so the dump comes out sorted by MD5.
    for (const auto& [md5, v] : verdicts_) text += md5 + " " + v.letters + " " + v.category + "\n";
    res.set_content(text, "text/plain");
  });

  // Undoes the client's packing, Base64 over zlib, only to check that the content's MD5 equals
  // filehash. The reply reuses the packed data as received.
  s.Post("/v2/decode/php", [](const httplib::Request& req, httplib::Response& res) {
    // Decoding is the identity here: the answer carries the file back.
    cloud::DecodeReq dreq;
    if (Status st = cloud::DecodeJson(req.body, &dreq); !st.ok()) return Refuse(res, 400, st.ToString());
    auto packed = Base64DecodeRaw(dreq.Data);
    if (!packed.ok()) return Refuse(res, 400, packed.status().ToString());
    auto content = cloud::ZlibDecompress(*packed);
    if (!content.ok()) return Refuse(res, 400, content.status().ToString());
    if (Md5Hex(*content) != req.get_param_value("filehash")) return Refuse(res, 400, "filehash mismatch");
    Answer(res, 200, cloud::EncodeJson(cloud::DecodeResp{dreq.Data}));
  });
}

}  // namespace qx::devcloud
