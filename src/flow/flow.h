// Data-flow analysis of script sources: does request data reach a code or
// command sink? Runs in the scan itself on script files, after a cheap gate,
// over an error-tolerant parse of the source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::flow {

// The script languages analysed. Server pages are split by the language of
// their code blocks.
enum class Language {
  kPhp,
  kJava,      // JSP / JSPX
  kCSharp,    // ASPX / ASHX / ASMX with C# code
  kVbNet,     // ASPX / ASHX / ASMX with VB.NET code
  kVbScript,  // classic ASP (VBScript, and JScript blocks)
};

enum class Strength { kNone, kSuspicious, kBlack };

// What the analysis proved, with enough detail to explain it to a reader.
struct Finding {
  Strength strength = Strength::kNone;
  std::string rule;         // stable name, e.g. "flow_php_request_to_eval"
  std::string description;  // one short English line
  std::string source;       // the request data, as written ("$_POST['c']")
  std::string sink;         // the sink, as written ("eval")
  int line = 0;             // 1-based line of the sink
  uint64_t offset = 0;      // byte offset of the sink in the file
};

// The language of a file from its name (and, for server pages, its first
// bytes); nullopt when the file is not a script this analysis reads.
std::optional<Language> LanguageOf(std::string_view path, std::string_view head);

// Cheap test without a parse: whether the text can hold a flow worth proving
// (a request source, a sink or an obfuscation marker of its language).
bool WorthParsing(Language language, std::string_view text);

// The analysis proper. Bounded in time and memory; never throws.
Finding Analyze(Language language, std::string_view text);

}  // namespace qx::flow
