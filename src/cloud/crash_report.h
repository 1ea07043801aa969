// The crash report: a record describing a fatal failure and its stack, posted
// to the cloud service as the event "crash". It needs no Cloud object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/stack_trace.h"
#include "util/status.h"

namespace qx::cloud {

// Filled once at start-up.
struct CrashConfig {
  std::string Domain;   // base address of the service
  std::string Key;      // not used by the report
  std::string Version;  // full version text of the program
  std::string Name;     // the product's short name
};

void SetCrashConfig(CrashConfig config);
const CrashConfig& GetCrashConfig();

// The failure escaping a crash guard.
struct CrashFailure {
  // An error value (an exception of the standard hierarchy, a fatal signal);
  // any other value (a thrown int) reports an empty "error" object.
  bool is_error = false;
  std::string message;
  std::vector<StackFrame> frames;  // innermost first
};

// Facts of the machine that go into a report.
struct CrashHost {
  std::string machineName;  // "not available" when the host name is unknown
  int64_t processorCount = 0;
  std::chrono::system_clock::time_point now;
};
CrashHost CurrentCrashHost();

// The report record (the JSON that travels in the event's "data").
nlohmann::ordered_json CrashRecord(const CrashConfig& config, const std::string& mid, const std::string& tag,
                                   const CrashFailure& failure, const std::vector<std::string>& tags,
                                   const CrashHost& host);

// "%Y-%m-%dT%H:%M:%SZ" of the local time (not converted to UTC).
std::string OccurredOn(std::chrono::system_clock::time_point t);

// Posts the report of `failure` escaping the guard tagged `tag`: the event
// "crash", signed with the event signing text, plain JSON, within `timeout`.
// The answer has no effect; the outcome is returned only for tests.
Status CrashReport(const std::string& tag, const CrashFailure& failure, const std::vector<std::string>& tags = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qx::cloud
