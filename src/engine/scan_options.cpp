/*
 * Turns extension lists and path text into skip decisions, without touching the file system.
 * mustBuild must run first: it folds the lists through ToLowerText and stores a filter in the
 * options, which SkipByExit then calls. PathExtension supplies extensions folded the same way, so
 * both sides compare equal whatever their case. The folding decodes UTF-8, maps each code point
 * and encodes it again. The system-directory tests share one prefix check and need no set-up.
 */
#include "engine/scan_options.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <set>
#include <utility>

namespace qx::engine {
namespace {

// The C.UTF-8 locale of glibc carries the Unicode case tables; no ICU needed.
locale_t Utf8Locale() {
  // Created on first use, which C++ makes thread-safe, and kept for the life of the process. It is
  // null when the locale cannot be loaded; LowerCodePoint then changes ASCII letters only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes one code point at s[i]; returns its length, or 0 for bytes that are
// not well-formed UTF-8 (overlong forms, surrogates, beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // The minimum for each length catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so 0 is
  // returned. By then *cp has been written, so callers must test the length first.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Expects a valid code point and checks nothing. U+00E9 takes the two-byte branch: 0xC0 | 3 and
// 0x80 | 0x29 give C3 A9.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t LowerCodePoint(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// Names of the system directories: "/" name "/" starts a system path.
constexpr std::array<std::string_view, 11> kSystemDirs = {
    "cgroup", "dev", "misc", "net", "proc", "sbin", "lost+found", "lib", "media", "sys", "selinux"};

bool InSystemDir(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  const std::string_view rest = path.substr(1);
  for (std::string_view dir : kSystemDirs) {
    // The slash after the name is required, so "/lib/x" matches but "/library/x" does not.
    if (rest.size() > dir.size() && rest.starts_with(dir) && rest[dir.size()] == '/') return true;
  }
  return false;
}

}  // namespace

std::string ToLowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) {
      // Advancing by a single byte lets decoding pick up again at the next valid sequence.
      out.push_back(text[i++]);
      continue;
    }
    AppendUtf8(LowerCodePoint(cp), &out);
    i += len;
  }
  return out;
}

void mustBuild(ScanOption& option) {
  option.excludeMap.clear();
  option.includeMap.clear();
  for (std::string& ext : option.ExcludeExts) {
    ext = ToLowerText(ext);
    option.excludeMap.insert(ext);
  }
  for (std::string& ext : option.IncludeExts) {
    ext = ToLowerText(ext);
    option.includeMap.insert(ext);
  }
  // The filter owns copies of the sets so that copies of the options stay valid.
  if (!option.IncludeExts.empty()) {
    // With IncludeExts {".PHP"} the set holds ".php": ".Php" is scanned, while ".js" and files
    // without an extension are skipped.
    option.skipExt = [include = option.includeMap](const std::string& ext) {
      return !include.contains(ToLowerText(ext));
    };
  } else if (!option.ExcludeExts.empty()) {
    option.skipExt = [exclude = option.excludeMap](const std::string& ext) {
      return exclude.contains(ToLowerText(ext));
    };
  } else {
    option.skipExt = [](const std::string&) { return false; };
  }
}

bool SkipByExit(const ScanOption& option, const std::string& ext) { return option.skipExt(ext); }

std::string PathExtension(std::string_view path) {
  auto slash = path.rfind('/');
  // Cutting at the last slash first keeps dots in directory names out: "/a.d/file" gives "",
  // "/a/x.tar.GZ" gives ".gz".
  std::string_view base = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLowerText(base.substr(dot));
}

bool SkipDirByName(std::string_view path) {
  return InSystemDir(path) && !path.starts_with("/dev/shm");
}

bool SkipByName(std::string_view path) { return InSystemDir(path); }

}  // namespace qx::engine
