// A development stand-in for the cloud verdict service: it speaks the service
// side of the client's requests on a loopback address, answers scans from a
// verdict table, stores deep-check uploads, records events and crash reports
// and checks every signature with the build's signing texts. Not a
// production service.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/messages.h"
#include "util/status.h"

namespace httplib {
class Server;
}

namespace qx::devcloud {

struct Verdict {
  std::string letters;   // any of b, w, g, n
  std::string category;  // the "catagory" of the answer
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string app_version = "1.8.3";
  std::string country = "us";  // answer of /iso
  std::string verdict_table;   // file of "md5 letters [category]" lines; optional
  std::string upload_dir;      // deep-check uploads are stored here as <md5>; optional
  std::string event_log;       // events are appended here as JSON lines; optional
};

struct RecordedEvent {
  std::string event;
  std::string version;
  std::string data;
  std::string mid;
  bool plain_json = false;  // sent uncompressed (the crash report)
};

// Reads a verdict table: one "md5 letters [category]" per line; blank lines
// and lines starting with '#' are skipped.
Result<std::map<std::string, Verdict>> ReadVerdictTable(const std::string& path);

class DevCloud {
 public:
  explicit DevCloud(Options options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Binds and starts serving in a thread of its own.
  Status Start();
  void Stop();

  int port() const { return port_; }
  // "http://<host>:<port>", no trailing slash.
  std::string BaseUrl() const;

  void SetVerdict(const std::string& md5, Verdict verdict);
  std::vector<RecordedEvent> Events() const;
  // Every scan item received, in arrival order.
  std::vector<cloud::ScanReqItem> ScanItems() const;
  // Deep-check uploads by MD5.
  std::map<std::string, std::string> Uploads() const;
  // Requests refused for a wrong signature.
  int BadSignatures() const;

 private:
  Status bind();
  void routes();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread thread_;
  std::atomic<bool> served_{false};
  mutable std::mutex mu_;
  std::map<std::string, Verdict> verdicts_;
  std::vector<RecordedEvent> events_;
  std::vector<cloud::ScanReqItem> scan_items_;
  std::map<std::string, std::string> uploads_;
  int bad_signatures_ = 0;
};

}  // namespace qx::devcloud
