/*
 * Builds a JSON record of a crash and posts it as a signed "crash" event to the heartbeat address.
 * CrashReport joins the process-wide config, the device identifier and the host's data through
 * CrashRecord, wraps the resulting text in an Event, signs it and sends it with a client of its
 * own. SetCrashConfig has to run before that, since the target domain comes from the config.
 */
#include "cloud/crash_report.h"

#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "cloud/device_id.h"
#include "cloud/http_client.h"
#include "cloud/messages.h"
#include "qx_settings.h"

namespace qx::cloud {

using nlohmann::ordered_json;

namespace {

// The static is built on first use, so the config can be set or read even while other globals are
// still being initialized.
CrashConfig& ConfigSlot() {
  static CrashConfig config;
  return config;
}

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Zero and empty fields are left out, so a frame with nothing known becomes "{}".
ordered_json FrameJson(const StackFrame& f) {
  ordered_json j = ordered_json::object();
  if (f.lineNumber != 0) j["lineNumber"] = f.lineNumber;
  PutIfNotEmpty(j, "className", f.className);
  PutIfNotEmpty(j, "fileName", f.fileName);
  PutIfNotEmpty(j, "methodName", f.methodName);
  return j;
}

}  // namespace

// Replaces the whole config. References from GetCrashConfig point to the same object and show the
// new values.
void SetCrashConfig(CrashConfig config) { ConfigSlot() = std::move(config); }
const CrashConfig& GetCrashConfig() { return ConfigSlot(); }

std::string OccurredOn(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &local);
  return buf;
}

CrashHost CurrentCrashHost() {
  CrashHost host;
  char name[256] = {0};
  // The buffer is zeroed and its last byte is withheld from the call, so the name stays terminated
  // even if it is cut short.
  host.machineName = gethostname(name, sizeof name - 1) == 0 ? name : "not available";
  cpu_set_t set;
  // Counts the CPUs this process may run on: pinned to 2 of 8, it reports 2. If the mask cannot be
  // read, the hardware's count is used.
  host.processorCount = sched_getaffinity(0, sizeof set, &set) == 0
                            ? CPU_COUNT(&set)
                            : static_cast<int64_t>(std::thread::hardware_concurrency());
  host.now = std::chrono::system_clock::now();
  return host;
}

// Takes the host data, time included, as an argument, so the same inputs in the same time zone
// give the same record. ordered_json keeps insertion order, so the order of the assignments below
// is the order of the keys in the text.
ordered_json CrashRecord(const CrashConfig& config, const std::string& mid, const std::string& tag,
                         const CrashFailure& failure, const std::vector<std::string>& tags, const CrashHost& host) {
  ordered_json error = ordered_json::object();
  // Without an error the "error" key is still written, as an empty object.
  if (failure.is_error) {
    PutIfNotEmpty(error, "message", failure.message);
    if (!failure.frames.empty()) {
      ordered_json trace = ordered_json::array();
      for (const StackFrame& f : failure.frames) trace.push_back(FrameJson(f));
      error["stackTrace"] = std::move(trace);
    }
  }
  ordered_json client = ordered_json::object();
  // A configured name takes precedence; otherwise the device identifier identifies the client.
  PutIfNotEmpty(client, "identifier", config.Name.empty() ? mid : config.Name);
  PutIfNotEmpty(client, "version", config.Version);

  ordered_json details = ordered_json::object();
  PutIfNotEmpty(details, "machineName", host.machineName);
  details["client"] = std::move(client);
  details["error"] = std::move(error);
  ordered_json env = ordered_json::object();
  if (host.processorCount != 0) env["processorCount"] = host.processorCount;
  env["osVersion"] = "linux";
  env["architecture"] = "amd64";
  details["environment"] = std::move(env);
  if (!tags.empty()) details["tags"] = tags;
  PutIfNotEmpty(details, "userCustomData", tag);
  // These four are present as empty objects even though nothing fills them.
  details["request"] = ordered_json::object();
  details["response"] = ordered_json::object();
  details["user"] = ordered_json::object();
  details["context"] = ordered_json::object();

  ordered_json record = ordered_json::object();
  record["occurredOn"] = OccurredOn(host.now);
  record["details"] = std::move(details);
  return record;
}

Status CrashReport(const std::string& tag, const CrashFailure& failure, const std::vector<std::string>& tags,
                   std::chrono::milliseconds timeout) {
  const CrashConfig& config = GetCrashConfig();
  const std::string& mid = GetDeviceMID();
  // The record is turned into text first and becomes a string inside the event, so its quotes are
  // escaped when the event is encoded. Invalid UTF-8, possible in a crash message, is replaced
  // instead of making dump throw.
  const std::string data =
      CrashRecord(config, mid, tag, failure, tags, CurrentCrashHost())
          .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  const std::string body = EncodeJson(Event{.Version = config.Version, .Data = data, .Event = "crash"});
  const std::string t = std::to_string(static_cast<long long>(std::time(nullptr)));
  // Signed with the event key, like ReportEvent, over the exact body sent; any change to body
  // after this line would break the match.
  const std::string sig = GenSignature(settings::kCloudEventKey, mid, t, kUid, body);
  RequestSettings r;
  r.method = "POST";
  r.address = fmt::format("{}/{}{}?mid={}&uid={}&t={}&hash={}", config.Domain, "v2", "/heartbeat", mid, kUid, t, sig);
  r.headers.emplace_back("Content-Type", "application/json");
  // The body goes out as plain JSON with a content type, not gzipped.
  r.body = body;
  auto answer = HttpClient(timeout).Do(r);
  if (!answer.ok()) return answer.status();
  // Success is 200 alone, and the answer's body is not read.
  if (answer->status != 200) return Status::Error(fmt::format("http return({})", answer->status));
  return Status::OK();
}

}  // namespace qx::cloud
