// The message records of the cloud verdict service with their JSON forms.
// Members are written in declaration order; the keys are the service's own
// ("catagory" included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/status.h"

namespace qx::cloud {

struct Version {
  std::string App;
  bool operator==(const Version&) const = default;
};

struct CommonResponse {
  int32_t Status = 0;
  std::string Message;
  bool operator==(const CommonResponse&) const = default;
};

struct Md5ListReq {
  std::vector<std::string> Md5s;
  bool operator==(const Md5ListReq&) const = default;
};

// Each list is left out when empty.
struct Md5ListResp {
  std::vector<std::string> B, W, G, N;
  bool operator==(const Md5ListResp&) const = default;
};

// "name" and "ssdeep" are left out when empty.
struct ScanReqItem {
  int64_t Index = 0;
  std::string Name;
  std::string Md5;
  int64_t Size = 0;
  std::string Ssdeep;
  std::string Result;
  std::string Rule;
  bool operator==(const ScanReqItem&) const = default;
};

struct ScanRespItem {
  int64_t Index = 0;
  std::string Md5;
  std::string Result;
  std::string Catagory;
  std::string Lang;
  std::string Rule;
  bool operator==(const ScanRespItem&) const = default;
};

struct Event {
  std::string Version;
  std::string Data;
  std::string Event;
  bool operator==(const cloud::Event&) const = default;
};

// "type" and "message" are left out when empty.
struct DecodeReq {
  std::string Data;
  std::string Type_;
  std::string Message;
  bool operator==(const DecodeReq&) const = default;
};

struct DecodeResp {
  std::string Data;
  bool operator==(const DecodeResp&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Version& v);
void from_json(const nlohmann::ordered_json& j, Version& v);
void to_json(nlohmann::ordered_json& j, const CommonResponse& v);
void from_json(const nlohmann::ordered_json& j, CommonResponse& v);
void to_json(nlohmann::ordered_json& j, const Md5ListReq& v);
void from_json(const nlohmann::ordered_json& j, Md5ListReq& v);
void to_json(nlohmann::ordered_json& j, const Md5ListResp& v);
void from_json(const nlohmann::ordered_json& j, Md5ListResp& v);
void to_json(nlohmann::ordered_json& j, const ScanReqItem& v);
void from_json(const nlohmann::ordered_json& j, ScanReqItem& v);
void to_json(nlohmann::ordered_json& j, const ScanRespItem& v);
void from_json(const nlohmann::ordered_json& j, ScanRespItem& v);
void to_json(nlohmann::ordered_json& j, const Event& v);
void from_json(const nlohmann::ordered_json& j, Event& v);
void to_json(nlohmann::ordered_json& j, const DecodeReq& v);
void from_json(const nlohmann::ordered_json& j, DecodeReq& v);
void to_json(nlohmann::ordered_json& j, const DecodeResp& v);
void from_json(const nlohmann::ordered_json& j, DecodeResp& v);

// Compact JSON text; invalid UTF-8 in texts becomes U+FFFD.
template <typename T>
std::string EncodeJson(const T& value) {
  nlohmann::ordered_json j = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Decodes `text` into `*out` as a lenient decoder does: unknown members are
// ignored, missing and null ones keep their value; anything else that does not
// fit (not JSON, wrong types) is an error.
template <typename T>
Status DecodeJson(std::string_view text, T* out) {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    if (!j.is_null()) j.get_to(*out);
    return Status::OK();
  } catch (const nlohmann::ordered_json::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace qx::cloud
