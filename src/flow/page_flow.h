// Token-level data-flow analysis shared by the server-page languages: Java
// (JSP), C# and JScript (ASP.NET, classic ASP) on one C-family lexer, VB.NET
// and VBScript on one VB lexer. Flow-insensitive: a variable is tainted when
// any assignment to it carries request data, iterated to a fixed point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flow/flow.h"

namespace qx::flow::page {

// UTF-8 of a code point below 0x10000 (larger ones keep their low 16 bits'
// three-byte form); nothing for a negative one.
void AppendCodePoint(std::string* out, int64_t cp);

enum class Dialect { kJava, kCSharp, kJScript, kVbScript, kVbNet };

struct Tok {
  enum Kind : uint8_t { kIdent, kStr, kNum, kPunct };
  Kind kind = kPunct;
  bool constant = true;  // a string literal without interpolation holes
  std::string text;      // as written; for strings the decoded value
  std::string low;       // lower-case text (identifiers, punctuation)
  int64_t num = 0;
  int line = 0;
};

std::vector<Tok> LexCFamily(std::string_view code, Dialect dialect);
std::vector<Tok> LexVb(std::string_view code);

// Server-side code of one page, split by lexer family. Text outside code
// keeps only its line breaks so token lines are the page's lines.
struct PageCode {
  std::string c_code;  // Java, C# or JScript
  Dialect c_dialect = Dialect::kJava;
  bool c_from_xslt = false;  // the C-family code came from <msxsl:script> (JScript)
  std::string vb_code;  // VBScript or VB.NET
  Dialect vb_dialect = Dialect::kVbScript;
  std::vector<std::string> weak_controls;                 // ids of server text inputs (lower case)
  std::vector<std::pair<std::string, std::string>> objects;  // <object runat=server>: id, progid (lower case)
};

PageCode ExtractJsp(std::string_view text);
// default_vb: the page declares VB.NET; otherwise C# unless a block says so.
PageCode ExtractAspNet(std::string_view text, bool default_vb);
PageCode ExtractClassicAsp(std::string_view text);

// Folds a token range to a constant string where the expression is built of
// literals only (concatenation, char codes, reversal, replace, base64 ...).
bool FoldConstant(const std::vector<Tok>& toks, size_t begin, size_t end, std::string* out);

Finding AnalyzeTokens(const std::vector<Tok>& toks, Dialect dialect, const PageCode& page);

// Runs both halves of a page and keeps the stronger finding.
Finding AnalyzePage(const PageCode& page);

}  // namespace qx::flow::page
