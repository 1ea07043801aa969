// Pulls the server-side code out of JSP/JSPX, ASP.NET and classic ASP pages.
// Markup between code blocks is reduced to its line breaks, so the lines of
// tokens are the page's own lines.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "flow/page_flow.h"

namespace qx::flow::page {
namespace {

// Keeps the length, so an offset found in the lowered copy is valid in the original text.
// Attribute depends on this.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts '\n' alone, so a CRLF pair yields one line break.
void KeepLines(std::string* out, std::string_view markup) {
  out->append(static_cast<size_t>(std::count(markup.begin(), markup.end(), '\n')), '\n');
}

// Case-insensitive find of an ASCII needle given in lower case.
size_t IFind(std::string_view hay, std::string_view needle, size_t from) {
  // The size test comes before the subtraction, which would wrap around for a haystack shorter
  // than the needle.
  if (needle.empty() || hay.size() < needle.size() || from > hay.size() - needle.size())
    return std::string_view::npos;
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  // A letter can occur in either case, which a search for one byte cannot cover. Needles that
  // start with '<' can take the fast jump.
  const bool letter = std::isalpha(first) != 0;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (!letter) {
      // Jump to the next occurrence of the first byte.
      const void* hit = std::memchr(hay.data() + i, first, hay.size() - needle.size() + 1 - i);
      if (hit == nullptr) return std::string_view::npos;
      i = static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
    }
    size_t k = 0;
    while (k < needle.size() &&
           std::tolower(static_cast<unsigned char>(hay[i + k])) == static_cast<unsigned char>(needle[k]))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The value of attribute `name` inside a tag's text (lower-case name), unquoted.
std::string Attribute(std::string_view tag, std::string_view name) {
  // Names are matched in the lowered copy while the value is cut from the original tag, so it
  // keeps its case. A missing attribute and an empty one both give an empty string.
  const std::string low = Lower(tag);
  for (size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
    // The hit must not be the tail of a longer name: looking for "id" passes over the one in
    // "grid".
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(low[at - 1])) || low[at - 1] == ':' || low[at - 1] == '_'))
      continue;
    size_t i = at + name.size();
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    // A name without '=' may be a bare word or part of some value, so the search goes on to the
    // next occurrence.
    if (i >= low.size() || low[i] != '=') continue;
    ++i;
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    if (i >= low.size()) return {};
    const char q = low[i];
    if (q == '"' || q == '\'') {
      // Without a closing quote the value runs to the end of the tag.
      const size_t e = low.find(q, i + 1);
      return std::string(tag.substr(i + 1, (e == std::string::npos ? low.size() : e) - i - 1));
    }
    // An unquoted value ends at white space, '>' or '%': in "runat=server id=x" the value of runat
    // is "server".
    size_t e = i;
    while (e < low.size() && !std::isspace(static_cast<unsigned char>(low[e])) && low[e] != '>' && low[e] != '%')
      ++e;
    return std::string(tag.substr(i, e - i));
  }
  return {};
}

// XML text of a JSPX element: CDATA sections verbatim, entities decoded.
std::string XmlText(std::string_view body) {
  // Builds the text an XML parser would hand to the page compiler, so names split by markup join
  // up again: "ev<![CDATA[al]]>" becomes "eval".
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    if (body.compare(i, 9, "<![CDATA[") == 0) {
      const size_t e = body.find("]]>", i + 9);
      // A section that is not closed takes the rest of the body.
      const size_t end = e == std::string_view::npos ? body.size() : e;
      out.append(body.substr(i + 9, end - i - 9));
      i = e == std::string_view::npos ? body.size() : e + 3;
      continue;
    }
    if (body[i] == '&') {
      const size_t semi = body.find(';', i);
      // The distance limit keeps a plain '&' in code from pairing with a semicolon far behind it,
      // yet leaves room for the longest code point, as in "&#1114111;", where the distance is 9.
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string_view ent = body.substr(i + 1, semi - i - 1);
        uint32_t cp = 0;
        bool ok = true;
        if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "amp") cp = '&';
        else if (ent == "quot") cp = '"';
        else if (ent == "apos") cp = '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
          // Decimal and hex references share the loop below: "#x41" gives 4 * 16 + 1 = 65, 'A',
          // the same as "#65".
          const bool hex = ent[1] == 'x' || ent[1] == 'X';
          for (char ch : ent.substr(hex ? 2 : 1)) {
            const int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                          : hex && std::isxdigit(static_cast<unsigned char>(ch))
                              ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                              : -1;
            // A bad digit only clears the flag; cp is then meaningless and is not used, because
            // the '&' is copied literally.
            if (d < 0) ok = false;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            if (cp > 0x10FFFF) ok = false;
          }
        } else {
          ok = false;
        }
        if (ok) {
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | ((cp >> 12) & 0x0F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          // Resumes behind the semicolon without looking at the decoded character again, so
          // "&amp;lt;" yields the text "&lt;" and not '<'.
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(body[i]);
    ++i;
  }
  return out;
}

// Java reads \uXXXX escapes anywhere in the source before it lexes.
std::string JavaUnicodeEscapes(const std::string& code) {
  // Most code has no escapes, and the early return spares it the byte-by-byte copy.
  if (code.find("\\u") == std::string::npos) return code;
  std::string out;
  out.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\\' && i + 1 < code.size() && code[i + 1] == 'u') {
      // Java permits more than one u after the backslash, so the digits start behind the whole run
      // of them.
      size_t j = i + 1;
      while (j < code.size() && code[j] == 'u') ++j;
      uint32_t cp = 0;
      size_t k = 0;
      for (; k < 4 && j + k < code.size() && std::isxdigit(static_cast<unsigned char>(code[j + k])); ++k)
        cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(code[j + k]))
                                                 ? code[j + k] - '0'
                                                 : std::tolower(static_cast<unsigned char>(code[j + k])) - 'a' + 10);
      // Exactly four hex digits are needed. With fewer, the backslash is copied below and the scan
      // goes on with the next character, so the text stays as written.
      if (k == 4) {
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | ((cp >> 12) & 0x0F)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        i = j + 3;
        continue;
      }
    }
    out.push_back(code[i]);
  }
  return out;
}

// kDefault means that a block names no known language; Emit replaces it with the page's language.
// kC and kJScript both go into c_code, and kVb goes into vb_code.
enum class BlockLang { kDefault, kC, kVb, kJScript };

// VB is matched by prefix, which takes in "VBScript" as well as "vb". "javascript" needs its own
// test because it does not contain "jscript". An unknown name is treated like a missing one and
// falls back to the page's language.
BlockLang LanguageName(std::string_view value) {
  const std::string v = Lower(value);
  if (v.empty()) return BlockLang::kDefault;
  if (v.rfind("vb", 0) == 0 || v == "visualbasic") return BlockLang::kVb;
  if (v.find("jscript") != std::string::npos || v.find("javascript") != std::string::npos || v == "js")
    return BlockLang::kJScript;
  if (v == "c#" || v == "cs" || v == "csharp") return BlockLang::kC;
  return BlockLang::kDefault;
}

// Shared walk over <% %> blocks and <script runat=server> elements of ASP
// and ASP.NET pages.
struct AspWalker {
  // A view: the caller's text must outlive the walk.
  std::string_view text;
  // Starts as the caller's default and changes when a directive names a language, so it applies to
  // the blocks that follow that directive.
  BlockLang page_lang;
  // Filled in place and owned by the caller.
  PageCode* page;
  // Enables the directives that turn the rest of the file into code.
  bool dotnet;

  // Where a line comment left open on the block's last line starts, or npos.
  // The server ends it at %>; joined to the next block it would swallow that
  // block's code.
  static size_t OpenComment(std::string_view code, bool vb) {
    // Earlier lines need no look, because a line break already ends a line comment there.
    const size_t nl = code.find_last_of('\n');
    size_t i = nl == std::string_view::npos ? 0 : nl + 1;
    char quote = 0;
    for (; i < code.size(); ++i) {
      const char c = code[i];
      if (quote != 0) {
        // A backslash hides the next character in C-like strings but is an ordinary character in
        // VB. VB's doubled quote closes the string and opens it again at once, which leaves the
        // state right.
        if (!vb && c == '\\') ++i;
        else if (c == quote) quote = 0;
      } else if (c == '"' || (!vb && c == '\'')) {
        quote = c;
      } else if (vb ? c == '\'' : (c == '/' && i + 1 < code.size() && code[i + 1] == '/')) {
        // For the VB code "x = 1 ' note" this is 6, and Emit keeps the first six characters. In
        // C-like code the slashes of "a//b" are inside quotes and do not count.
        return i;
      }
    }
    return std::string_view::npos;
  }

  // Appends code to the half of its language; the other half gets the lines.
  void Emit(BlockLang lang, std::string_view code, bool expression) {
    // Must be settled first, as the comment rule, the separator and the target string all depend
    // on the language.
    if (lang == BlockLang::kDefault) lang = page_lang;
    const bool vb = lang == BlockLang::kVb;
    // With no open comment OpenComment gives npos, and substr then keeps the whole block. The part
    // cut off lies on the last line, so no line break is lost with it.
    if (!expression) code = code.substr(0, OpenComment(code, vb));
    std::string& dst = vb ? page->vb_code : page->c_code;
    std::string& other = vb ? page->c_code : page->vb_code;
    // Separates neighbouring blocks as statements without adding a line break, which would shift
    // the line numbers of later tokens.
    const char* sep = vb ? ":" : ";";
    dst += sep;
    // An output expression becomes the call it stands for: <%= x %> turns into Response.Write( x )
    // in C-like code and Response.Write x in VB, so the parser sees a full statement.
    if (expression) dst += vb ? "Response.Write " : "Response.Write(";
    dst.append(code);
    if (expression && !vb) dst += ")";
    dst += sep;
    // Both halves must grow by the same number of lines, or tokens in the other language would
    // report wrong lines.
    KeepLines(&other, code);
  }

  void Markup(std::string_view markup) {
    // Markup belongs to neither language, so both halves get its line breaks.
    KeepLines(&page->c_code, markup);
    KeepLines(&page->vb_code, markup);
    // Server controls and server objects declared in markup.
    for (size_t at = markup.find('<'); at != std::string_view::npos; at = markup.find('<', at + 1)) {
      const size_t close = markup.find('>', at);
      // The outer loop moves on by one character after each '<', so a tag that starts inside
      // another tag's text is still looked at. With no '>' left, no later tag can be complete
      // either.
      if (close == std::string_view::npos) break;
      const std::string_view tag = markup.substr(at, close - at);
      const std::string low = Lower(tag.substr(0, std::min<size_t>(tag.size(), 16)));
      if (Lower(Attribute(tag, "runat")) != "server") continue;
      const std::string id = Lower(Attribute(tag, "id"));
      // Without an id, code has no name by which to refer to the control or object.
      if (id.empty()) continue;
      if (low.rfind("<object", 0) == 0) {
        // The progid names the class of a server object; if it is absent the classid stands in,
        // and the stored text is empty when neither is given.
        std::string progid = Lower(Attribute(tag, "progid"));
        if (progid.empty()) progid = Lower(Attribute(tag, "classid"));
        page->objects.emplace_back(id, progid);
      } else if (low.rfind("<asp:textbox", 0) == 0 || low.rfind("<input", 0) == 0 ||
                 low.rfind("<textarea", 0) == 0 || low.rfind("<asp:hiddenfield", 0) == 0 ||
                 low.rfind("<asp:dropdownlist", 0) == 0) {
        page->weak_controls.push_back(id);
      }
    }
  }

  // Moves i through the page, taking whichever comes first, a <% block or a script element, and
  // passing the text before it to Markup. Each branch must leave i past what it used up, or the
  // loop would repeat it. Code goes out through Emit in page order, which keeps lines and
  // statement order intact.
  void Run() {
    size_t i = 0;
    // Caches the position of the next script element. Without it, a page with many <% blocks would
    // search the rest of the text again for each one; script_done records that none is left.
    size_t script_at = std::string_view::npos;
    bool script_done = false;
    while (i < text.size()) {
      const size_t block = text.find("<%", i);
      // The next script element is looked up again only once passed.
      if (script_at == std::string_view::npos ? !script_done : script_at < i) {
        // npos is the largest value of its type, so min gives the nearer hit, or npos when both
        // searches fail.
        script_at = std::min(IFind(text, "<script", i), IFind(text, "<msxsl:script", i));
        script_done = script_at == std::string_view::npos;
      }
      const size_t script = script_at;
      const size_t next = std::min(block, script);
      if (next == std::string_view::npos) {
        Markup(text.substr(i));
        return;
      }
      Markup(text.substr(i, next - i));
      if (next == script) {
        const size_t tag_end = text.find('>', script);
        // A tag that does not close has no body to read, so the remainder counts as markup.
        if (tag_end == std::string_view::npos) {
          Markup(text.substr(script));
          return;
        }
        const std::string_view tag = text.substr(script, tag_end - script);
        const bool xslt = text.compare(script, 13, "<msxsl:script") == 0;
        const size_t end = IFind(text, xslt ? "</msxsl:script" : "</script", tag_end);
        // An element without an end tag takes the rest of the page as its body.
        const size_t body_end = end == std::string_view::npos ? text.size() : end;
        const std::string_view body = text.substr(tag_end + 1, body_end - tag_end - 1);
        // A tag can spread its attributes over several lines, and their breaks count too.
        KeepLines(&page->c_code, tag);
        KeepLines(&page->vb_code, tag);
        if (xslt) {
          // Script inside an XSLT stylesheet runs on the server when the
          // transform is loaded with scripts enabled.
          std::string code = XmlText(body);
          // Anything but VB is taken as JScript, even a missing language, so the page's own
          // language plays no part here.
          Emit(LanguageName(Attribute(tag, "language")) == BlockLang::kVb ? BlockLang::kVb : BlockLang::kJScript, code,
               false);
          // Tells ExtractAspNet to read the whole C-like half as JScript.
          if (LanguageName(Attribute(tag, "language")) != BlockLang::kVb) page->c_from_xslt = true;
        } else if (Lower(Attribute(tag, "runat")) == "server") {
          // The element's own language wins over the page's, so one page can fill both halves.
          Emit(LanguageName(Attribute(tag, "language")), body, false);
        } else {
          // A client script is page text: the server still runs the <% %>
          // blocks inside it.
          i = tag_end + 1;
          // The cached position now lies before i, so the next round looks for the following
          // script element. The client script's text is walked like other page text until a block
          // opens.
          continue;
        }
        // 14 and 8 are the lengths of the two end tags without their '>', which the next round
        // passes over as markup.
        i = end == std::string_view::npos ? text.size() : end + (xslt ? 14 : 8);
        continue;
      }
      // Tested before ordinary blocks, since a comment also begins with <% and may contain a %>
      // that must not end it.
      if (text.compare(block, 4, "<%--") == 0) {
        const size_t end = text.find("--%>", block + 4);
        const size_t stop = end == std::string_view::npos ? text.size() : end + 4;
        Markup(text.substr(block, stop - block));
        i = stop;
        continue;
      }
      const size_t end = text.find("%>", block + 2);
      const size_t body_end = end == std::string_view::npos ? text.size() : end;
      std::string_view body = text.substr(block + 2, body_end - block - 2);
      // Set before the body is examined, so the branches below can continue at once; only an
      // unclosed directive moves it back.
      i = end == std::string_view::npos ? text.size() : end + 2;
      const size_t first = body.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos && body[first] == '@') {
        // An unclosed directive ends where the next block opens.
        const size_t inner = body.find("<%");
        if (inner != std::string_view::npos) {
          body = body.substr(0, inner);
          // The directive's text now stops at the next opening mark, and the walk resumes exactly
          // there, so that block is still read as code.
          i = block + 2 + inner;
        }
        // Directive: may set the page language or make the rest of the file code.
        Markup(body);
        const std::string low = Lower(body.substr(0, 40));
        const BlockLang lang = LanguageName(Attribute(body, "language"));
        // A directive without a known language leaves the earlier choice in force.
        if (lang != BlockLang::kDefault) page_lang = lang;
        // In handler and service files plain code follows the directive without delimiters. It
        // goes out as one block and the walk ends, because a <% in it would be part of the code.
        if (dotnet && (low.find("webhandler") != std::string::npos || low.find("webservice") != std::string::npos)) {
          Emit(BlockLang::kDefault, text.substr(i), false);
          return;
        }
        continue;
      }
      bool expression = false;
      // The marks '=', ':' and '#' introduce output or data-binding expressions. The mark is
      // removed, as it is not part of the expression.
      if (!body.empty() && (body[0] == '=' || body[0] == ':' || body[0] == '#')) {
        expression = true;
        body.remove_prefix(1);
      } else if (!body.empty() && body[0] == '$') {
        // <%$ %> names a resource or setting to look up and holds no statement, so its line breaks
        // are enough.
        Markup(body);
        continue;
      }
      Emit(BlockLang::kDefault, body, expression);
    }
  }
};

// The C-like half has one dialect for the whole page. JScript as page language wins; otherwise the
// kind of page decides, C# for ASP.NET and JScript for classic ASP.
Dialect CDialectOf(BlockLang lang, bool dotnet) {
  if (lang == BlockLang::kJScript) return Dialect::kJScript;
  return dotnet ? Dialect::kCSharp : Dialect::kJScript;
}

}  // namespace

// Walks the page as AspWaller does, but with one language, so a single output string suffices.
// Both notations, <% %> and the <jsp:> elements, may be mixed in a page and are taken in the order
// in which they stand.
PageCode ExtractJsp(std::string_view text) {
  PageCode page;
  page.c_dialect = Dialect::kJava;
  std::string& out = page.c_code;
  size_t i = 0;
  while (i < text.size()) {
    const size_t block = text.find("<%", i);
    const size_t xml = text.find("<jsp:", i);
    const size_t next = std::min(block, xml);
    if (next == std::string_view::npos) {
      KeepLines(&out, text.substr(i));
      break;
    }
    KeepLines(&out, text.substr(i, next - i));
    if (next == xml) {
      static const char* const kElements[] = {"scriptlet", "declaration", "expression"};
      const char* element = nullptr;
      for (const char* e : kElements)
        if (text.compare(xml + 5, std::strlen(e), e) == 0) element = e;
      const size_t open_end = text.find('>', xml);
      // Other jsp elements hold no code of their own. Skipping just the five characters of "<jsp:"
      // leaves the rest to the next round, so blocks nested inside are still found.
      if (element == nullptr || open_end == std::string_view::npos) {
        i = xml + 5;
        continue;
      }
      const std::string close = std::string("</jsp:") + element;
      const size_t end = text.find(close, open_end);
      // Without an end tag the code runs to the end of the page.
      const size_t body_end = end == std::string_view::npos ? text.size() : end;
      const std::string_view body = text.substr(open_end + 1, body_end - open_end - 1);
      const bool expression = std::strcmp(element, "expression") == 0;
      // Code is set off by semicolons, and an expression becomes an argument of out.print, which
      // makes it a complete statement.
      out += expression ? ";out.print(" : ";";
      // Code in these elements is XML text, so CDATA marks and entities have to be resolved before
      // Java can be read. The body of a <% block is taken as written.
      out += XmlText(body);
      out += expression ? ");" : ";";
      // The '>' of the end tag is left over and passes as markup.
      i = end == std::string_view::npos ? text.size() : end + close.size();
      continue;
    }
    if (text.compare(block, 4, "<%--") == 0) {
      const size_t end = text.find("--%>", block + 4);
      const size_t stop = end == std::string_view::npos ? text.size() : end + 4;
      KeepLines(&out, text.substr(block, stop - block));
      i = stop;
      continue;
    }
    const size_t end = text.find("%>", block + 2);
    const size_t body_end = end == std::string_view::npos ? text.size() : end;
    std::string_view body = text.substr(block + 2, body_end - block - 2);
    i = end == std::string_view::npos ? text.size() : end + 2;
    const size_t first = body.find_first_not_of(" \t\r\n");
    // Directives such as page imports hold attributes and no Java statements, so their lines alone
    // are kept.
    if (first != std::string_view::npos && body[first] == '@') {
      KeepLines(&out, body);
      continue;
    }
    bool expression = false;
    // A declaration block loses its '!' and is then appended like a scriptlet; '=' marks an
    // expression, so <%= x %> becomes ;out.print( x );.
    if (!body.empty() && (body[0] == '=' || body[0] == '!')) {
      expression = body[0] == '=';
      body.remove_prefix(1);
    }
    out += expression ? ";out.print(" : ";";
    out.append(body);
    out += expression ? ");" : ";";
  }
  // Runs after the blocks are cut, so an escape that decodes to a delimiter cannot open or close a
  // block.
  page.c_code = JavaUnicodeEscapes(page.c_code);
  return page;
}

// Text without any block or script mark is taken as source code in full; anything else goes
// through the walker. default_vb says how to read code that names no language.
PageCode ExtractAspNet(std::string_view text, bool default_vb) {
  PageCode page;
  page.vb_dialect = Dialect::kVbNet;
  const bool markup = text.find("<%") != std::string_view::npos || IFind(text, "<script", 0) != std::string_view::npos ||
                      IFind(text, "<msxsl:script", 0) != std::string_view::npos;
  if (!markup) {
    // Code-behind or a bare handler class.
    (default_vb ? page.vb_code : page.c_code) = std::string(text);
    page.c_dialect = Dialect::kCSharp;
    return page;
  }
  AspWalker walker{text, default_vb ? BlockLang::kVb : BlockLang::kC, &page, true};
  walker.Run();
  // Must follow the walk, since a directive can change page_lang and an XSLT script can set
  // c_from_xslt. The latter takes priority, because its code shares one string with the page's
  // other C-like code.
  page.c_dialect = page.c_from_xslt ? Dialect::kJScript : CDialectOf(walker.page_lang, true);
  return page;
}

namespace {

// Whether the page's directive sets code page 65000 (UTF-7): the server then
// decodes the whole source before it reads any script.
bool Utf7Page(std::string_view text) {
  // Looks at the first directive only, which has to start within the first 512 bytes.
  const size_t directive = text.find("<%@");
  if (directive == std::string_view::npos || directive > 512) return false;
  const size_t end = text.find("%>", directive);
  // An unclosed directive is read for 128 bytes at most, which keeps the search close to it.
  const std::string head = Lower(text.substr(directive, end == std::string_view::npos ? 128 : end - directive));
  const size_t at = head.find("codepage");
  if (at == std::string::npos) return false;
  const size_t digits = head.find_first_of("0123456789", at);
  return digits != std::string::npos && head.compare(digits, 5, "65000") == 0;
}

// Lenient UTF-7 as the server reads it: +base64- runs of UTF-16 units, "+-"
// for '+', leftover bits dropped. Hand-written because iconv rejects the
// damaged runs (+x-) that such pages use to break names apart.
std::string DecodeUtf7(std::string_view text) {
  // Returns -1 for a byte outside the base64 alphabet, which ends a run. A '+' within a run is the
  // digit 62 and does not start a new one.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '+') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '-') {
      out += '+';
      ++i;
      continue;
    }
    // Collects six bits per character and takes 16 off whenever they are there. "+AGU-" gives 0, 6
    // and 20, which make 404 in 18 bits; shifted by the 2 spare bits that is 101, 'e'. "ev+x-al"
    // becomes "eval", since the lone x supplies too few bits for a unit.
    uint32_t bits = 0;
    int count = 0;
    size_t j = i + 1;
    for (; j < text.size() && value(text[j]) >= 0; ++j) {
      bits = (bits << 6) | static_cast<uint32_t>(value(text[j]));
      count += 6;
      if (count >= 16) {
        count -= 16;
        const uint32_t unit = (bits >> count) & 0xFFFF;
        // Units beyond ASCII become a single '?', which holds their place without being read as
        // part of the syntax around them.
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
      }
    }
    if (j < text.size() && text[j] == '-') ++j;  // the '-' that ends a run is dropped
    // The loop's increment then lands on j. As j is at least i + 1, the scan moves forward even
    // when the run is empty.
    i = j - 1;
  }
  return out;
}

PageCode ExtractClassicAspText(std::string_view text) {
  PageCode page;
  page.vb_dialect = Dialect::kVbScript;
  page.c_dialect = Dialect::kJScript;
  // Blank text has no first character and goes to the walker, which returns just its line breaks.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] != '<' && text.find("<%") == std::string_view::npos &&
      IFind(text, "<script", 0) == std::string_view::npos) {
    // A fragment without delimiters or markup: script cut out of a page or
    // meant to be pasted into one, read as the code it is.
    page.vb_code = std::string(text);
    return page;
  }
  // VBScript is the language of a classic page that declares none; a directive can still change it
  // during the walk.
  AspWalker walker{text, BlockLang::kVb, &page, false};
  walker.Run();
  return page;
}

}  // namespace

PageCode ExtractClassicAsp(std::string_view text) {
  // Decoding has to come before extraction, because the encoded runs may contain delimiters and
  // names that the walker looks for. The decoded string lives until the call returns, which is as
  // long as the walker's views into it are used.
  if (Utf7Page(text)) return ExtractClassicAspText(DecodeUtf7(text));
  return ExtractClassicAspText(text);
}

}  // namespace qx::flow::page
