/*
 * Maps the message records to and from JSON. The JSON library finds these to_json and from_json
 * overloads by argument type, which is how EncodeJson and DecodeJson reach them. Writers add keys
 * in the order they should appear, as ordered_json keeps insertion order; readers go through Read,
 * so they share one rule for absent and unfit members.
 */
#include "cloud/messages.h"

namespace qx::cloud {

using nlohmann::ordered_json;

namespace {

// A null record counts as one without members, and an absent or null member leaves `out`
// untouched. A wrong type throws, which DecodeJson turns into an error; members read before the
// throw keep their new values.
template <typename T>
void Read(const ordered_json& j, const char* key, T& out) {
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw ordered_json::type_error::create(302, "cannot read a record from " + std::string(j.type_name()), &j);
  }
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutIfNotEmpty(ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// A braced list of pairs that start with a text becomes an object, so even a single pair gives
// {"app": ...} and not an array.
void to_json(ordered_json& j, const Version& v) { j = ordered_json{{"app", v.App}}; }
void from_json(const ordered_json& j, Version& v) { Read(j, "app", v.App); }

void to_json(ordered_json& j, const CommonResponse& v) {
  j = ordered_json{{"status", v.Status}, {"message", v.Message}};
}
// An answer without "status" leaves a fresh record at 0, so the caller cannot tell it from an
// explicit 0.
void from_json(const ordered_json& j, CommonResponse& v) {
  Read(j, "status", v.Status);
  Read(j, "message", v.Message);
}

void to_json(ordered_json& j, const Md5ListReq& v) { j = ordered_json{{"md5s", v.Md5s}}; }
void from_json(const ordered_json& j, Md5ListReq& v) { Read(j, "md5s", v.Md5s); }

void to_json(ordered_json& j, const Md5ListResp& v) {
  // Starting from an object makes a record with four empty lists come out as {} and not as null.
  j = ordered_json::object();
  PutIfNotEmpty(j, "b", v.B);
  PutIfNotEmpty(j, "w", v.W);
  PutIfNotEmpty(j, "g", v.G);
  PutIfNotEmpty(j, "n", v.N);
}
void from_json(const ordered_json& j, Md5ListResp& v) {
  Read(j, "b", v.B);
  Read(j, "w", v.W);
  Read(j, "g", v.G);
  Read(j, "n", v.N);
}

// Assigned key by key so that "name", when present, lands between "index" and "md5". "result" and
// "rule" are written even when empty.
void to_json(ordered_json& j, const ScanReqItem& v) {
  j = ordered_json::object();
  j["index"] = v.Index;
  PutIfNotEmpty(j, "name", v.Name);
  j["md5"] = v.Md5;
  j["size"] = v.Size;
  PutIfNotEmpty(j, "ssdeep", v.Ssdeep);
  j["result"] = v.Result;
  j["rule"] = v.Rule;
}
void from_json(const ordered_json& j, ScanReqItem& v) {
  Read(j, "index", v.Index);
  Read(j, "name", v.Name);
  Read(j, "md5", v.Md5);
  Read(j, "size", v.Size);
  Read(j, "ssdeep", v.Ssdeep);
  Read(j, "result", v.Result);
  Read(j, "rule", v.Rule);
}

void to_json(ordered_json& j, const ScanRespItem& v) {
  j = ordered_json{{"index", v.Index},       {"md5", v.Md5},   {"result", v.Result},
                   {"catagory", v.Catagory}, {"lang", v.Lang}, {"rule", v.Rule}};
}
void from_json(const ordered_json& j, ScanRespItem& v) {
  Read(j, "index", v.Index);
  Read(j, "md5", v.Md5);
  Read(j, "result", v.Result);
  Read(j, "catagory", v.Catagory);
  Read(j, "lang", v.Lang);
  Read(j, "rule", v.Rule);
}

void to_json(ordered_json& j, const Event& v) {
  // `Data` is a text, so JSON carried in it is written as an escaped string, not as a nested
  // object.
  j = ordered_json{{"version", v.Version}, {"data", v.Data}, {"event", v.Event}};
}
void from_json(const ordered_json& j, Event& v) {
  Read(j, "version", v.Version);
  Read(j, "data", v.Data);
  Read(j, "event", v.Event);
}

void to_json(ordered_json& j, const DecodeReq& v) {
  j = ordered_json{{"data", v.Data}};
  PutIfNotEmpty(j, "type", v.Type_);
  PutIfNotEmpty(j, "message", v.Message);
}
void from_json(const ordered_json& j, DecodeReq& v) {
  Read(j, "data", v.Data);
  Read(j, "type", v.Type_);
  Read(j, "message", v.Message);
}

void to_json(ordered_json& j, const DecodeResp& v) { j = ordered_json{{"data", v.Data}}; }
void from_json(const ordered_json& j, DecodeResp& v) { Read(j, "data", v.Data); }

}  // namespace qx::cloud
