/*
 * Expands a message template in one left-to-right pass, taking the next argument for each known
 * verb; %% takes none.
 */
#include "util/go_format.h"

namespace qx {

std::string FormatVerbs(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    // A "%" at the very end is plain text.
    if (c != '%' || i + 1 >= tmpl.size()) {
      out += c;
      continue;
    }
    char verb = tmpl[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (verb != 'v' && verb != 's' && verb != 'd' && verb != 'q' && verb != 'x') {
      // Emits only the "%"; the next pass copies the character after it.
      out += c;
      continue;
    }
    ++i;
    if (next >= args.size()) {
      out += '%';
      out += verb;
      continue;
    }
    const std::string& a = args[next++];
    if (verb == 'q') {
      out += '"';
      for (char ch : a) {
        // Quotes and backslashes get a backslash, so a"b becomes "a\"b".
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    } else {
      out += a;
    }
  }
  return out;
}

}  // namespace qx
