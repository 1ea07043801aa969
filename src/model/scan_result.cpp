/*
 * Turns scan results and reports into text and back: a one-line summary, JSON objects and RFC 3339
 * times. The to_json and from_json overloads hold the field mapping and call each other from the
 * outer type down to a single match. Writing ends in Dump, except for the match list, which has a
 * direct path that must give the same text. Reading starts in ParseJson, where exceptions thrown
 * by the readers become an error Status. A key renamed on one side only raises no error: the field
 * just keeps its default when read.
 */
#include "model/scan_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include "util/codec.h"

namespace qx {

using nlohmann::ordered_json;

std::string ToString(RTYPE t) {
  switch (t) {
    case RTYPE_UKNOWN: return "RTYPE_UKNOWN";
    case RTYPE_BLACK: return "RTYPE_BLACK";
    case RTYPE_WHITE: return "RTYPE_WHITE";
    case RTYPE_SUSP: return "RTYPE_SUSP";
    case RTYPE_GRAY: return "RTYPE_GRAY";
    case RTYPE_NOTEXIST: return "RTYPE_NOTEXIST";
  }
  // Reached by a number outside the enumerators, which ReadEnum lets in from JSON; it prints as
  // RTYPE(n).
  return "RTYPE(" + std::to_string(static_cast<int64_t>(t)) + ")";
}

std::string ToString(JTYPE t) {
  switch (t) {
    case JTYPE_YARA: return "JTYPE_YARA";
    case JTYPE_LOCALMD5: return "JTYPE_LOCALMD5";
    case JTYPE_CLOUDMD5: return "JTYPE_CLOUDMD5";
    case JTYPE_LOCALSSDEEP: return "JTYPE_LOCALSSDEEP";
    case JTYPE_CLOUDSSDEEP: return "JTYPE_CLOUDSSDEEP";
    case JTYPE_CUSTOM: return "JTYPE_CUSTOM";
  }
  return "JTYPE(" + std::to_string(static_cast<int64_t>(t)) + ")";
}

void SortMatches(YR_MACHED& matches) {
  // The sort is not stable, so matches at the same offset may come out in any order.
  std::sort(matches.begin(), matches.end(),
            [](const YrMatch& a, const YrMatch& b) { return a.Offset < b.Offset; });
}

// A type other than black, white or suspicious leaves the word empty, so two spaces stand between
// file name and description.
std::string ToString(const ScanResult& r) {
  std::string_view word;
  switch (r.Type) {
    case RTYPE_BLACK: word = "black"; break;
    case RTYPE_WHITE: word = "white"; break;
    case RTYPE_SUSP: word = "suspicious"; break;
    default: break;
  }
  std::string out = r.FileName;
  out += ' ';
  out += word;
  out += ' ';
  out += r.Description;
  out += '\n';
  return out;
}

namespace {

std::string Dump(const ordered_json& j) {
  // Indent -1 keeps the text on one line. The replace handler turns invalid UTF-8, as file names
  // may contain, into U+FFFD; the default handler would throw. Such a name does not read back byte
  // for byte.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads `key` into `out` when present and not null, as a lenient decoder does.
template <typename T>
void ReadKey(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A value of the wrong JSON type throws here, and ParseJson turns that into an error for the
  // whole text.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename E>
void ReadEnum(const ordered_json& j, const char* key, E& out) {
  // Starts from the current value, so an absent key writes the same value back. The number is not
  // checked against the enumerators.
  int64_t v = static_cast<int64_t>(out);
  ReadKey(j, key, v);
  out = static_cast<E>(v);
}

void ReadTime(const ordered_json& j, const char* key, ScanRpt::TimePoint& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = ParseRfc3339(it->get<std::string>());
  if (!t.ok()) throw std::invalid_argument(t.status().ToString());
  out = *t;
}

template <typename E>
ordered_json EnumJson(E e) {
  return static_cast<int64_t>(e);
}

// Needs exactly n digits, with no sign or space. The flag is cleared on failure and never set, so
// a run of calls can share it and test it once.
int ParseDigits(std::string_view s, size_t pos, size_t n, bool* ok) {
  int v = 0;
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Wall-clock time of the local zone with its offset, as the administrator
  // reads it; "Z" when the zone is UTC.
  const time_t whole = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm local_tm {};
  // If the local time cannot be had, the offset is 0 and the time is written as UTC.
  const long offset = ::localtime_r(&whole, &local_tm) != nullptr ? local_tm.tm_gmtoff : 0;
  // Shifting the instant by the offset lets the UTC calendar types yield local fields: 23:30 UTC
  // at +02:00 becomes 01:30 of the next day.
  const auto ns = time_point_cast<nanoseconds>(t) + seconds(offset);
  // Rounds down, not towards zero, so the time of day stays non-negative for dates before 1970.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives .005000000, trimmed to
    // .005. The trimming loop stops because the fraction is not zero.
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the magnitude: -12600 s is 210 minutes, written -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  const Status bad = Status::Error("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid format");
  bool ok = true;
  const int y = ParseDigits(s, 0, 4, &ok);
  const int mo = ParseDigits(s, 5, 2, &ok);
  const int d = ParseDigits(s, 8, 2, &ok);
  const int h = ParseDigits(s, 11, 2, &ok);
  const int mi = ParseDigits(s, 14, 2, &ok);
  const int sec = ParseDigits(s, 17, 2, &ok);
  // Testing ok first matters: it proves that at least 19 characters exist, so the separator
  // lookups stay in range.
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return bad;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses dates such as 30 February. A leap second, written as 60, is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. Shorter fractions are scaled up below: .25
      // gives 25, then seven multiplications make 250000000 ns.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad;
    for (size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    const int oh = ParseDigits(s, pos + 1, 2, &ok);
    const int om = ParseDigits(s, pos + 4, 2, &ok);
    if (!ok || s[pos + 3] != ':' || oh > 23 || om > 59) return bad;
    // For -03:30 this is -(3 * 3600 + 30 * 60) = -12600.
    offset_s = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad;
  }
  // Text left over after the zone makes the whole time invalid.
  if (pos != s.size()) return bad;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  // Local time runs ahead of UTC by the offset, hence the subtraction: 01:30+02:00 is 23:30 UTC of
  // the day before.
  const auto utc = local - seconds{offset_s};
  return system_clock::time_point{duration_cast<system_clock::duration>(utc.time_since_epoch()) +
                                  duration_cast<system_clock::duration>(nanoseconds{frac_ns})};
}

void to_json(ordered_json& j, const YrMatch& m) {
  j = ordered_json::object();
  j["Name"] = m.Name;
  j["Offset"] = m.Offset;
  // Matched bytes may be binary, which a JSON string cannot hold, so they travel as Base64.
  j["Data"] = Base64Encode(m.Data);
  j["line_no"] = m.LineNo;
}

void from_json(const ordered_json& j, YrMatch& m) {
  ReadKey(j, "Name", m.Name);
  ReadKey(j, "Offset", m.Offset);
  std::string data;
  ReadKey(j, "Data", data);
  auto decoded = Base64Decode(data);
  // Bad Base64 in one match fails the parse of the whole result.
  if (!decoded.ok()) throw std::invalid_argument(decoded.status().ToString());
  m.Data = std::move(decoded).value();
  ReadKey(j, "line_no", m.LineNo);
}

void to_json(ordered_json& j, const MetaResult& m) {
  j = ordered_json::object();
  j["scan"] = m.Scan;
  j["handle"] = m.Handle;
  j["lang"] = m.Lang;
  j["option"] = m.Option;
  j["author"] = m.Author;
  j["version"] = m.Version;
  j["decode"] = m.Decode;
  j["date"] = m.Date;
  j["description"] = m.Description;
  j["suggest_op"] = m.SuggestOp;
  j["pattern"] = m.Pattern;
  j["tag"] = m.Tag;
  j["rule"] = m.Rule;
  // An empty list is written as null, which ReadKey skips, so it reads back as the untouched empty
  // list.
  j["yr_matched"] = m.Matched.empty() ? ordered_json(nullptr) : ordered_json(m.Matched);
}

void from_json(const ordered_json& j, MetaResult& m) {
  ReadKey(j, "scan", m.Scan);
  ReadKey(j, "handle", m.Handle);
  ReadKey(j, "lang", m.Lang);
  ReadKey(j, "option", m.Option);
  ReadKey(j, "author", m.Author);
  ReadKey(j, "version", m.Version);
  ReadKey(j, "decode", m.Decode);
  ReadKey(j, "date", m.Date);
  ReadKey(j, "description", m.Description);
  ReadKey(j, "suggest_op", m.SuggestOp);
  ReadKey(j, "pattern", m.Pattern);
  ReadKey(j, "tag", m.Tag);
  ReadKey(j, "rule", m.Rule);
  ReadKey(j, "yr_matched", m.Matched);
}

void to_json(ordered_json& j, const ScanResult& r) {
  // Must come first, since the base overload replaces j with a new object and would wipe keys set
  // earlier. Without the cast the call would pick this same overload and recurse without end.
  to_json(j, static_cast<const MetaResult&>(r));
  j["id"] = r.ID;
  j["md5"] = r.MD5;
  j["size"] = r.Size;
  j["filename"] = r.FileName;
  j["subname"] = r.SubName;
  j["type"] = EnumJson(r.Type);
  j["cloud_type"] = EnumJson(r.CloudType);
  j["judge"] = EnumJson(r.Judge);
  j["decoder"] = r.Decoder;
  j["ssdeep"] = r.Ssdeep;
}

void from_json(const ordered_json& j, ScanResult& r) {
  // The cast selects the MetaResult overload; without it this function would call itself.
  from_json(j, static_cast<MetaResult&>(r));
  ReadKey(j, "id", r.ID);
  ReadKey(j, "md5", r.MD5);
  ReadKey(j, "size", r.Size);
  ReadKey(j, "filename", r.FileName);
  ReadKey(j, "subname", r.SubName);
  ReadEnum(j, "type", r.Type);
  ReadEnum(j, "cloud_type", r.CloudType);
  ReadEnum(j, "judge", r.Judge);
  ReadKey(j, "decoder", r.Decoder);
  ReadKey(j, "ssdeep", r.Ssdeep);
}

void to_json(ordered_json& j, const ScanRpt& r) {
  j = ordered_json::object();
  j["b_count"] = r.BlackCount;
  j["w_count"] = r.WhiteCount;
  j["s_count"] = r.SuspCount;
  j["cloud_valid"] = r.CloudValid;
  j["jw_count"] = r.JwCount;
  j["jb_count"] = r.JbCount;
  j["m_count"] = r.MatchCount;
  j["f_total"] = r.FileTotal;
  j["start_time"] = FormatRfc3339(r.ScanStart);
  j["end_time"] = FormatRfc3339(r.ScanEnd);
  j["cost"] = r.Seconds;
  j["rule_version"] = r.RuleVersion;
  j["app_version"] = r.AppVersion;
  j["Matched"] = ordered_json(r.Matched);
  j["BWMatched"] = ordered_json(r.BWMatched);
}

void from_json(const ordered_json& j, ScanRpt& r) {
  ReadKey(j, "b_count", r.BlackCount);
  ReadKey(j, "w_count", r.WhiteCount);
  ReadKey(j, "s_count", r.SuspCount);
  ReadKey(j, "cloud_valid", r.CloudValid);
  ReadKey(j, "jw_count", r.JwCount);
  ReadKey(j, "jb_count", r.JbCount);
  ReadKey(j, "m_count", r.MatchCount);
  ReadKey(j, "f_total", r.FileTotal);
  ReadTime(j, "start_time", r.ScanStart);
  ReadTime(j, "end_time", r.ScanEnd);
  ReadKey(j, "cost", r.Seconds);
  ReadKey(j, "rule_version", r.RuleVersion);
  ReadKey(j, "app_version", r.AppVersion);
  ReadKey(j, "Matched", r.Matched);
  ReadKey(j, "BWMatched", r.BWMatched);
}

namespace {

// Names that the JSON writer would copy unchanged: printable ASCII other than
// the quote and the backslash (every YARA string identifier is such a name).
bool PlainJsonText(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
  // 0x20, or above 0x7e.
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

std::string MatchedStringToString(const YR_MACHED* matches) {
  // A null pointer gives null but an empty list gives [], unlike yr_matched in the full result,
  // where empty becomes null.
  if (matches == nullptr) return "null";
  // Written directly: this runs for every stored finding, and building the
  // JSON tree first cost more than the database insert. Any name that would
  // need escaping goes through the JSON library instead, so the text is the
  // same either way.
  std::string out = "[";
  for (const auto& m : *matches) {
    if (!PlainJsonText(m.Name)) {
      // Drops what was written so far and builds the whole list again, so one odd name sends every
      // match through the library.
      ordered_json j = ordered_json::array();
      for (const auto& each : *matches) j.push_back(each);
      return Dump(j);
    }
    // More than the opening bracket means that a match has already been written.
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"Name":"{}","Offset":{},"Data":"{}","line_no":{}}})", m.Name,
                   m.Offset, Base64Encode(m.Data), m.LineNo);
  }
  out += ']';
  return out;
}

std::string ToJson(const ScanResult& r) { return Dump(ordered_json(r)); }
std::string ToJson(const ScanRpt& r) { return Dump(ordered_json(r)); }

namespace {

template <typename T>
Result<T> ParseJson(std::string_view text) {
  try {
    // Fields whose keys are absent keep the defaults set here. If reading throws midway, the
    // half-filled object is discarded.
    T out{};
    from_json(ordered_json::parse(text), out);
    return out;
  } catch (const std::exception& e) {
    // Syntax errors, wrong types, bad times and bad Base64 all arrive here, as their exceptions
    // derive from std::exception.
    return Status::Error(e.what());
  }
}

}  // namespace

Result<ScanResult> ParseScanResult(std::string_view text) { return ParseJson<ScanResult>(text); }
Result<ScanRpt> ParseScanRpt(std::string_view text) { return ParseJson<ScanRpt>(text); }

}  // namespace qx
