// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: each
// connection is served in its own thread by a handler, and the server stops
// cleanly (also mid-request or mid-delay) when the object goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qx::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string version;
  HttpHeaders headers;  // in order, names as sent
  std::string body;     // de-chunked, still content-encoded (e.g. gzip)

  // The first header called `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

struct HttpResponse {
  int status = 200;
  // Sent as given; Content-Length and "Connection: close" are added unless a
  // header of that name is present. A Content-Length larger than the body
  // makes the client see a body cut short.
  HttpHeaders headers;
  std::string body;
  // Wait this long before answering; cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer (after `delay`).
  bool no_answer = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on an ephemeral port of 127.0.0.1. A handler that throws yields a
  // 500 answer with the exception text as body.
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string BaseUrl() const;
  // Connections accepted so far, whether or not a request followed.
  size_t ConnectionCount() const { return connections_.load(); }
  // Requests fully read so far (before the handler runs), in arrival order.
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  class Connection;

  void AcceptLoop();
  void Serve(int fd);
  void ReapFinished();

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the server stops
  uint16_t port_ = 0;
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::list<Worker> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace qx::test
