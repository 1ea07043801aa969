/*
 * Accepts loopback TCP connections on one thread and answers a single request per connection on a
 * thread of its own. The acceptor hands each descriptor to Serve, where a Connection owns it and
 * parses the request out of a growing buffer; the request is recorded before the handler makes the
 * answer. The worker list and the recorded requests are shared between threads under mu_. Stopping
 * works through an eventfd that the polls also watch: the destructor makes it readable, joins the
 * acceptor, then the workers, and closes the shared descriptors last.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace qx::test {
namespace {

// Checked before each further read, so the buffer can pass 1 MiB by at most one 16384-byte read.
// It bounds the request head and the lines of a chunked body, not the body itself.
constexpr size_t kMaxHead = 1 << 20;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The lambda takes unsigned char because tolower is undefined for negative char values.
           return std::tolower(x) == std::tolower(y);
         });
}

// Strips spaces and tabs at both ends: for "  a b\t" b is 2 and e is 4, so 3 characters remain, "a
// b". A blank value gives "".
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// A status not listed still gets a valid status line, e.g. "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads errno, so it has to be called directly after the failing call.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsNoCase(k, name)) return v;
  return "";
}

// Without a '?' find returns npos and substr keeps the whole target.
std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

// One accepted socket. All waiting also watches the server's stop descriptor,
// so no call here blocks past the server's end. Reads and writes go through
// ReadSome/WriteAll only, the place a TLS layer would wrap.
class HttpServer::Connection {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~Connection() { ::close(fd_); }

  // False when the peer closed, an error occurred or the server stops.
  bool ReadSome() {
    char chunk[16384];
    // The socket is non-blocking, so recv may still find nothing after a wake-up; such a case goes
    // back to waiting instead of counting as an error.
    for (;;) {
      if (!Wait(POLLIN, -1)) return false;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the whole test process. A send may take just part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, -1)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Sleeps for `d`; false when the server stops first.
  bool Sleep(std::chrono::milliseconds d) {
    pollfd p{stop_fd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(d.count()));
    } while (rc < 0 && errno == EINTR);
    // Zero means the poll ran its full time; a positive result means the stop descriptor became
    // readable.
    return rc == 0;
  }

  // Reads one request; false when none could be read completely.
  bool ReadRequest(HttpRequest& req) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // Bytes read past the head stay in buf_ as the start of the body.
      if (buf_.size() > kMaxHead || !ReadSome()) return false;
    }
    std::string_view head(buf_.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // Splits at the first and last space: in "GET /a?x=1 HTTP/1.1" s1 is 3 and s2 is 10, so the
    // target is the 6 characters from index 4. A line with fewer than two spaces is refused.
    size_t s1 = line.find(' ');
    size_t s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return false;
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(line.substr(s2 + 1));
    // The head excludes its closing blank line, so the last header has no "\r\n" after it and
    // line_end becomes npos, ending the loop. A request without headers never enters it.
    while (line_end != std::string_view::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view h = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) return false;
      req.headers.emplace_back(std::string(h.substr(0, colon)), Trim(h.substr(colon + 1)));
    }
    // Must come after the parsing, since head, line and h are views into buf_. The request fields
    // are copies and survive.
    buf_.erase(0, head_end + 4);

    // A client sending this header may hold back its body until the interim answer arrives, so it
    // has to go out before the body is read.
    if (EqualsNoCase(req.Header("Expect"), "100-continue") && !WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
      return false;
    // Chunked framing takes precedence over a Content-Length.
    if (EqualsNoCase(req.Header("Transfer-Encoding"), "chunked")) return ReadChunked(req.body);
    std::string length = req.Header("Content-Length");
    if (length.empty()) return true;
    // Throws when the value has no leading number or is out of range; Serve turns that into a 400.
    size_t n = std::stoul(length);
    while (buf_.size() < n)
      if (!ReadSome()) return false;
    req.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool Wait(short events, int timeout_ms) {
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 2, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      // Stopping wins even when the socket is ready too. Hang-ups and errors on the socket count
      // as ready, so that the following recv or send reports them.
      if (rc <= 0 || (p[1].revents & POLLIN)) return false;
      return true;
    }
  }

  bool ReadLine(std::string& line) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHead || !ReadSome()) return false;
    }
    line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return true;
  }

  // Decodes "5\r\nhello\r\n0\r\n\r\n" like this: the size line gives 5, 7 bytes are awaited, 5 are
  // appended and 7 erased, then size 0 ends the data and the empty line ends the trailers.
  bool ReadChunked(std::string& body) {
    std::string line;
    for (;;) {
      if (!ReadLine(line)) return false;
      size_t n = std::stoul(line, nullptr, 16);  // chunk extensions are ignored by stoul
      if (n == 0) break;
      // The 2 extra bytes are the line break that closes the chunk's data.
      while (buf_.size() < n + 2)
        if (!ReadSome()) return false;
      body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
    }
    // Trailer fields up to the empty line.
    do {
      if (!ReadLine(line)) return false;
    } while (!line.empty());
    return true;
  }

  int fd_;
  int stop_fd_;
  std::string buf_;
};

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) ThrowErrno("eventfd");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) ThrowErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ThrowErrno("bind");
  if (::listen(listen_fd_, 64) != 0) ThrowErrno("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) ThrowErrno("getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last because the loop uses both descriptors at once.
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  // The eventfd's value is never read back, so one write keeps it readable for every thread that
  // polls it.
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined before the workers are collected, so that no new one can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Moved out so the joins happen without mu_; a worker may still need that lock to record its
    // request.
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string HttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy, because workers may append to the vector as soon as the lock is released.
std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void HttpServer::AcceptLoop() {
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    connections_++;
    // Has to run before the lock below, as it takes the same non-recursive mutex.
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    workers_.push_back(Worker{std::jthread([this, fd, done] {
                                Serve(fd);
                                // The thread's last step, so joining a worker marked done hardly
                                // waits.
                                done->store(true);
                              }),
                              done});
  }
}

void HttpServer::ReapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, after which `it` belongs to the other list and would lead the
      // loop there.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // jthread joins here, outside the lock.
}

void HttpServer::Serve(int fd) {
  // Owns fd from here on, so each return below closes the connection.
  Connection conn(fd, stop_fd_);
  HttpRequest req;
  try {
    if (!conn.ReadRequest(req)) return;
  } catch (const std::exception&) {  // malformed length fields
    conn.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  HttpResponse resp;
  try {
    // Called without mu_, so handlers of different connections can run at the same time and must
    // guard any state they share.
    resp = handler_(req);
  } catch (const std::exception& e) {
    resp = HttpResponse{500, {}, e.what()};
  }
  if (resp.delay.count() > 0 && !conn.Sleep(resp.delay)) return;
  if (resp.no_answer) return;

  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  if (!HasHeader(resp.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  if (!HasHeader(resp.headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  out += resp.body;
  if (!conn.WriteAll(out)) return;
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qx::test
