/*
 * Sends requests to the cloud service and turns its answers into results or Status errors. A call
 * copies the base settings, fills in address and body, hands the request to an HttpClient and
 * judges the answer by its status. Calls that sign a JSON body keep a fixed order: take the time
 * text once, build the JSON, sign it, then gzip it, because the signature covers the uncompressed
 * bytes. DeepCheck and DecodePHP get their bytes from readLimited and put the file's MD5 in the
 * query instead of a signature. The data members are const, so concurrent calls change no shared
 * state here.
 */
#include "cloud/cloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "cloud/compress.h"
#include "cloud/device_id.h"
#include "qx_settings.h"
#include "util/codec.h"

namespace qx::cloud {

namespace {

std::string TimeText() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// The common reading of an answer: 204 is not decoded; another 2xx body is
// decoded into *answer; any other status into *common when one is given.
template <typename T>
Status readAnswer(const HttpAnswer& a, T* answer, CommonResponse* common) {
  // OK here leaves *answer as the caller built it, so a caller that needs data must still test for
  // 200.
  if (a.status == 204) return Status::OK();
  if (Is2xx(a.status)) return DecodeJson(a.body, answer);
  if (common) return DecodeJson(a.body, common);
  return Status::OK();
}

// A refusal by status is its own error, whatever the body holds: a proxy's
// HTML error page is not a JSON problem. The address is named without its
// query (device and signature).
Status HttpStatusError(long status, const std::string& address, const std::string& body) {
  // Without a '?' find returns npos and substr keeps the whole address.
  std::string where = address.substr(0, address.find('?'));
  std::string text = fmt::format("HTTP {} from {}", status, where);
  CommonResponse common;
  // A body that does not decode, or has no message, adds nothing, so the text ends after the
  // address.
  if (DecodeJson(body, &common).ok() && !common.Message.empty()) text += ": " + common.Message;
  return Status::Error(text);
}

Status HttpReturn(const CommonResponse& c) {
  return Status::Error(fmt::format("http return({}),message({})", c.Status, c.Message));
}

// Every gzip body goes with its encoding and no content type; the client
// sends the compressed length.
void SetGzipBody(RequestSettings& r, std::string_view json) {
  r.headers.emplace_back("Content-Encoding", "gzip");
  r.body = gzipBytes(json);
}

}  // namespace

// The order of the parts is part of the signature. Key "k", mid "m", time "17", uid "1000000" and
// body "{}" are hashed as "km171000000{}".
std::string GenSignature(std::string_view key, std::string_view mid, std::string_view t,
                         std::string_view uid, std::string_view body) {
  std::string text;
  text.reserve(key.size() + mid.size() + t.size() + uid.size() + body.size());
  text.append(key).append(mid).append(t).append(uid).append(body);
  return Md5Hex(text);
}

// The initializers run in declaration order, so domain_ is ready when sli copies it. The parameter
// has been moved from by then and must not be used for the base.
Cloud::Cloud(std::string domain, std::string mid, std::chrono::milliseconds timeout)
    : domain_(std::move(domain)),
      mid_(std::move(mid)),
      client(timeout),
      sli{.method = "GET", .base = domain_, .address = "", .relative = false, .headers = {}, .body = ""} {}

Result<Version> Cloud::GetServerStatus() {
  RequestSettings r = sli;
  r.address = fmt::format("{}{}?mid={}", "v2", "/version", mid_);
  r.relative = true;
  auto a = client.Do(r);
  if (!a.ok()) return a.status();
  Version v;
  // No CommonResponse is passed, so a status outside 2xx gives a default Version and OK; a 2xx
  // body that does not decode is an error.
  if (Status st = readAnswer(*a, &v, nullptr); !st.ok()) return st;
  return v;
}

// Sends no request and returns an empty response whatever the list holds; QueryBWListFromCloud is
// the call that asks the service.
Result<Md5ListResp> Cloud::QueryBWList(const std::vector<std::string>&) { return Md5ListResp{}; }

Result<Md5ListResp> Cloud::QueryBWListFromLocal(const std::vector<std::string>&) {
  return Md5ListResp{};
}

Result<Md5ListResp> Cloud::QueryBWListFromCloud(const std::vector<std::string>& md5s) {
  // Taken once, because the same text goes into the signature and the query; a second reading
  // could fall in the next second and the two would differ.
  const std::string t = TimeText();
  const std::string body = EncodeJson(Md5ListReq{md5s});
  const std::string sig = GenSignature(settings::kCloudListKey, mid_, t, uid_, body);
  RequestSettings r = sli;
  r.method = "POST";
  r.address = fmt::format("{}{}?mid={}&t={}&uid={}&hash={}", "v2", "/bwlist", mid_, t, uid_, sig);
  r.relative = true;
  SetGzipBody(r, body);
  auto a = client.Do(r);
  if (!a.ok()) return a.status();
  if (!Is2xx(a->status)) return HttpStatusError(a->status, domain_ + "/" + r.address, a->body);
  Md5ListResp resp;
  CommonResponse common;
  if (Status st = readAnswer(*a, &resp, &common); !st.ok()) return st;
  // readAnswer also accepts 204 and other 2xx statuses, but the list is handed over for 200 alone.
  if (a->status == 200) return resp;
  return Status::Error(common.Message);
}

Result<std::vector<ScanRespItem>> Cloud::Scan(const std::vector<ScanReqItem>& items) {
  const std::string t = TimeText();
  // Created as an array explicitly, so an empty item list is sent as "[]" and not as "null".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ScanReqItem& item : items) list.push_back(item);
  // Strings that are not valid UTF-8 would make dump throw; with replace the bad bytes become
  // U+FFFD. The -1 gives compact text, and this exact text is what gets signed.
  const std::string body = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string sig = GenSignature(settings::kCloudScanKey, mid_, t, uid_, body);
  RequestSettings r = sli;
  r.method = "POST";
  // This address already starts with domain_, so r.relative keeps the false it has in sli.
  r.address = fmt::format("{}/{}{}?mid={}&uid={}&t={}&hash={}", domain_, "v2", "/scan", mid_, uid_, t, sig);
  SetGzipBody(r, body);
  auto a = client.Do(r);
  if (!a.ok()) return a.status();
  if (!Is2xx(a->status)) return HttpStatusError(a->status, r.address, a->body);
  std::vector<ScanRespItem> resp;
  CommonResponse common;
  if (Status st = readAnswer(*a, &resp, &common); !st.ok()) return st;
  if (a->status == 200) return resp;
  return Status::Error(common.Message);
}

// Returns the file's bytes, or an error once the size passes the limit. A size equal to the limit
// is accepted: with 1048576, a file of 1048576 bytes is read and one of 1048577 is refused.
// `overlimit` is a format string with one placeholder for the size, chosen at run time, hence
// fmt::runtime.
Result<std::string> Cloud::readLimited(const std::string& path, int64_t limit, const char* overlimit) {
  // The path lies in a tree other users write to: never follow a link put in
  // its place, never block on a FIFO, read only a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Measures the open descriptor and not the path, so the checks apply to the same file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Status::Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Status::Error(fmt::format("open {}: not a regular file", path));
  if (st.st_size > limit) return Status::Error(fmt::format(fmt::runtime(overlimit), static_cast<int64_t>(st.st_size)));
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is retried and not treated as
    // a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    // The limit is tested after each append, so the buffer never holds more than the limit plus
    // one chunk of 65536 bytes.
    data.append(chunk, static_cast<size_t>(n));
    // A file that grew since it was measured is held to the same limit.
    if (static_cast<int64_t>(data.size()) > limit)
      return Status::Error(fmt::format(fmt::runtime(overlimit), static_cast<int64_t>(data.size())));
  }
  return data;
}

// Reads the file, compares its digest with `md5`, and uploads the raw bytes as a gzip body. The
// comparison is on exact text, so `md5` must be in the lowercase hex that Md5Hex produces.
Status Cloud::DeepCheck(const std::string& path, const std::string& md5) {
  auto content = readLimited(path, kDeepCheckLimit, "deepcheck size overlimit={}");
  if (!content.ok()) return content.status();
  // The file may have been replaced since it was scanned; only the bytes that
  // were judged go out, under the digest they were judged by.
  if (Md5Hex(*content) != md5) return Status::Error(fmt::format("deepcheck {}: content changed since the scan", path));
  const std::string t = TimeText();
  RequestSettings r = sli;
  r.method = "POST";
  // The hash parameter carries the file's digest here; GenSignature is not used.
  r.address = fmt::format("{}/{}{}?mid={}&uid={}&t={}&hash={}", domain_, "v2", "/deep", mid_, uid_, t, md5);
  SetGzipBody(r, *content);
  content->clear();
  const HttpClient deep(client.timeout());
  auto a = deep.Do(r);
  if (!a.ok()) return a.status();
  CommonResponse common;
  (void)DecodeJson(a->body, &common);  // whatever the status; a bad body is no error
  // Success depends on the status alone. The decoded body serves only to fill the error text
  // below.
  if (a->status == 200) return Status::OK();
  return HttpReturn(common);
}

Status Cloud::ReportEvent(const std::string& event, const std::string& data, const std::string& version) {
  const std::string t = TimeText();
  const std::string body = EncodeJson(Event{.Version = version, .Data = data, .Event = event});
  const std::string sig = GenSignature(settings::kCloudEventKey, mid_, t, uid_, body);
  RequestSettings r = sli;
  r.method = "POST";
  r.address = fmt::format("{}{}?mid={}&uid={}&t={}&hash={}", "v2", "/heartbeat", mid_, uid_, t, sig);
  r.relative = true;
  SetGzipBody(r, body);
  auto a = client.Do(r);
  if (!a.ok()) return a.status();
  CommonResponse common;
  // The same object is passed for both roles, so the service's message is in it for a 201 as well
  // as a 500, and HttpReturn can quote it. An error body that does not decode returns the decoding
  // error instead.
  if (Status st = readAnswer(*a, &common, &common); !st.ok()) return st;
  if (a->status == 200) return Status::OK();
  return HttpReturn(common);
}

Result<HttpAnswer> Cloud::Dump(const std::string& type, bool compressed) {
  const std::string t = TimeText();
  // The request has no body, so the signature is made over an empty one. The type in the query is
  // not covered by it.
  const std::string sig = GenSignature(settings::kCloudDumpKey, mid_, t, uid_, "");
  RequestSettings r = sli;
  r.method = "POST";
  r.address = fmt::format("{}/{}{}?mid={}&uid={}&t={}&hash={}&type={}", domain_, "v2", "/dump", mid_, uid_,
                          t, sig, type);
  if (compressed) r.headers.emplace_back("Accept-Encoding", "gzip");
  r.max_answer = kMaxInflated;
  return client.Do(r);
}

// Packs the file as zlib, then Base64, inside a JSON request, and unpacks the answer's Data in the
// reverse order. The decoded text may be at most 16 times the input limit, 16 * 1048576 = 16777216
// bytes; beyond that ZlibDecompress returns an error.
Result<std::string> Cloud::DecodePHP(const std::string& path) {
  auto content = readLimited(path, kDecodePhpLimit, "DecodePHP size overlimit={}");
  if (!content.ok()) return content.status();
  // The digest is of the plain file, before compression, and goes out both in the query and in the
  // request's Message.
  const std::string md5 = Md5Hex(*content);
  const std::string t = TimeText();
  DecodeReq req{.Data = Base64EncodeRaw(ZlibCompress(*content)), .Type_ = "php", .Message = md5};
  RequestSettings r = sli;
  r.method = "POST";
  r.address = fmt::format("{}{}?filehash={}&t={}", "v2", "/decode/php", md5, t);
  r.relative = true;
  r.headers.emplace_back("Content-Type", "application/json");
  // The JSON goes out without gzip, so SetGzipBody is not used and the content type is set by
  // hand.
  r.body = EncodeJson(req);
  auto a = client.Do(r);
  if (!a.ok()) return a.status();
  DecodeResp resp;
  CommonResponse common;
  if (Status st = readAnswer(*a, &resp, &common); !st.ok()) return st;
  // There is no earlier test for 2xx, so a refusal with a JSON body arrives here and its message
  // is reported.
  if (a->status != 200) return HttpReturn(common);
  auto packed = Base64DecodeRaw(resp.Data);
  if (!packed.ok()) return packed.status();
  // Decoded text of a file of at most kDecodePhpLimit bytes.
  return ZlibDecompress(*packed, 16 * static_cast<size_t>(kDecodePhpLimit));
}

Result<std::unique_ptr<Cloud>> NewCloudApi(const std::string& /*cache*/, const std::string& domain,
                                           std::chrono::milliseconds timeout) {
  // The device identifier is read once; the client keeps it for its lifetime.
  return std::make_unique<Cloud>(domain, GetDeviceMID(), timeout);
}

}  // namespace qx::cloud
