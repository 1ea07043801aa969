// The records every scanned file produces and the summary of one scan run,
// with their JSON forms (keys and field order are fixed by consumers).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/status.h"

namespace qx {

// What a file is.
enum RTYPE : int64_t {
  RTYPE_UKNOWN = 0,
  RTYPE_BLACK = 1,
  RTYPE_WHITE = 2,
  RTYPE_SUSP = 3,
  RTYPE_GRAY = 4,
  RTYPE_NOTEXIST = 5,
};

// Which stage decided.
enum JTYPE : int64_t {
  JTYPE_YARA = 0,
  JTYPE_LOCALMD5 = 10,
  JTYPE_CLOUDMD5 = 11,
  JTYPE_LOCALSSDEEP = 12,
  JTYPE_CLOUDSSDEEP = 13,
  JTYPE_CUSTOM = 50,
};

// The constant's name; other values as "RTYPE(6)" / "JTYPE(1)".
std::string ToString(RTYPE t);
std::string ToString(JTYPE t);

// Flag word of ScanOption::JUDGE_FLAG; no bits are defined.
using CLOUD_PROCESS_FLAGS = uint64_t;

// One matched string of a rule.
struct YrMatch {
  std::string Name;
  uint64_t Offset = 0;
  std::string Data;  // raw bytes; base64 in JSON
  int64_t LineNo = 0;
  bool operator==(const YrMatch&) const = default;
};

using YR_MACHED = std::vector<YrMatch>;

// Ascending by Offset; equal offsets come in no defined order.
void SortMatches(YR_MACHED& matches);

// The rule-derived half of a result.
struct MetaResult {
  int64_t Scan = 0;
  int64_t Handle = 0;
  std::string Lang;
  int64_t Option = 0;
  std::string Author;
  std::string Version;
  int64_t Decode = 0;
  std::string Date;
  std::string Description;
  int64_t SuggestOp = 0;
  std::string Pattern;
  std::string Tag;
  std::string Rule;
  YR_MACHED Matched;
  bool operator==(const MetaResult&) const = default;
};

// The one result of one scanned file. Its MetaResult keys sit at the top level
// of the JSON object.
struct ScanResult : MetaResult {
  uint64_t ID = 0;
  std::string MD5;
  int64_t Size = 0;
  std::string FileName;
  std::string SubName;
  RTYPE Type = RTYPE_UKNOWN;
  RTYPE CloudType = RTYPE_UKNOWN;
  JTYPE Judge = JTYPE_YARA;
  std::string Decoder;
  std::string Ssdeep;
  bool operator==(const ScanResult&) const = default;
};

// Summary of one scan run.
struct ScanRpt {
  using TimePoint = std::chrono::system_clock::time_point;
  int64_t BlackCount = 0;
  int64_t WhiteCount = 0;
  int64_t SuspCount = 0;
  bool CloudValid = false;
  int64_t JwCount = 0;
  int64_t JbCount = 0;
  int64_t MatchCount = 0;
  int64_t FileTotal = 0;
  TimePoint ScanStart{};
  TimePoint ScanEnd{};
  int64_t Seconds = 0;
  std::string RuleVersion;
  std::string AppVersion;
  std::map<std::string, int64_t> Matched;
  std::map<std::string, int64_t> BWMatched;
  // In no stored or sent form: files passed over by reason ("unreadable",
  // "too long", ...) and whether the scan was stopped before its end.
  std::map<std::string, int64_t> NotScanned;
  bool Interrupted = false;
  bool operator==(const ScanRpt&) const = default;
};

// "a.php white x\n": name, type word (black/white/suspicious, else empty) and
// description, single spaces between.
std::string ToString(const ScanResult& r);

// JSON array text of the matches; "null" for an absent list.
std::string MatchedStringToString(const YR_MACHED* matches);

// RFC 3339 in the local zone with its offset ("Z" when that is UTC),
// fractional seconds up to 9 digits without trailing zeros (none when whole).
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
// Accepts "Z" or any "+hh:mm"/"-hh:mm" offset and an optional fraction.
Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

// JSON forms. An empty match list is written as null (the zero value of a
// fresh result); null and [] are both read back as empty. Missing keys keep
// the field's zero value; a wrongly typed value throws nlohmann::json's
// exception (use the Parse* helpers at trust boundaries).
void to_json(nlohmann::ordered_json& j, const YrMatch& m);
void from_json(const nlohmann::ordered_json& j, YrMatch& m);
void to_json(nlohmann::ordered_json& j, const MetaResult& m);
void from_json(const nlohmann::ordered_json& j, MetaResult& m);
void to_json(nlohmann::ordered_json& j, const ScanResult& r);
void from_json(const nlohmann::ordered_json& j, ScanResult& r);
void to_json(nlohmann::ordered_json& j, const ScanRpt& r);
void from_json(const nlohmann::ordered_json& j, ScanRpt& r);

// Compact JSON text; invalid UTF-8 in texts becomes U+FFFD.
std::string ToJson(const ScanResult& r);
std::string ToJson(const ScanRpt& r);
Result<ScanResult> ParseScanResult(std::string_view text);
Result<ScanRpt> ParseScanRpt(std::string_view text);

}  // namespace qx
