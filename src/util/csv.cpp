/*
 * Parses CSV text into records and writes records back with quoting where needed. ReadCsv calls
 * ReadRecord until the input ends; ReadRecord pulls physical lines from a LineReader, taking more
 * than one when a quoted field spans lines. The LineReader also counts lines, which is how errors
 * can name both where a record began and where it broke. Writing is separate: AppendCsvRecord
 * joins the results of CsvField.
 */
#include "util/csv.h"

#include <optional>

namespace qx {
namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}

  // The next line including its "\n" (CRLF folded to LF); nullopt at the end.
  std::optional<std::string> Next() {
    // Input that ends in "\n" yields no extra empty line after it.
    if (pos_ >= data_.size()) return std::nullopt;
    size_t nl = data_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
    std::string line(data_.substr(pos_, end - pos_));
    pos_ = end;
    ++line_no_;
    if (nl == std::string_view::npos) {
      // A lone CR before the end of input is dropped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      // Removes only the CR just before the LF; a CR elsewhere in the line is kept as data.
      line.erase(line.size() - 2, 1);
    }
    return line;
  }
  int line_no() const { return line_no_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  int line_no_ = 0;
};

// Tells a line's content from its terminator; the last line of the input may have none.
size_t NewlineLength(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

Status ParseError(int start_line, int line, size_t column, std::string_view what) {
  std::string text;
  // The record's first line is named only when the error lies on a later one, as in a quoted field
  // that spans lines.
  if (start_line != line) text = "record on line " + std::to_string(start_line) + "; ";
  text += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
          ": " + std::string(what);
  return Status::Error(text);
}

// Reads one record into *fields; false at the end of input.
Result<bool> ReadRecord(LineReader& lines, char comma, CsvRecord* fields, int* start_line_out) {
  std::optional<std::string> got;
  // Skips lines with nothing but a terminator. A line of spaces is not skipped and becomes a
  // record with one field.
  do {
    got = lines.Next();
    if (!got) return false;
  } while (got->size() == NewlineLength(*got));

  const int start_line = lines.line_no();
  *start_line_out = start_line;
  std::string current = std::move(*got);
  std::string_view line = current;
  // 1-based byte column within the physical line being read.
  auto column = [&](size_t index_in_line) {
    // `line` is always a tail of `current`, so the pointer difference is the number of bytes
    // already consumed. For a"b the quote has index 1 and is reported at column 2.
    return static_cast<size_t>(line.data() - current.data()) + index_in_line + 1;
  };
  fields->clear();
  for (;;) {
    // An empty rest still makes a field: after the comma in "a," this branch adds an empty second
    // one.
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(comma);
      std::string_view field =
          i == std::string_view::npos ? line.substr(0, line.size() - NewlineLength(line)) : line.substr(0, i);
      if (size_t q = field.find('"'); q != std::string_view::npos)
        return ParseError(start_line, lines.line_no(), column(q), kErrBareQuote);
      fields->emplace_back(field);
      if (i == std::string_view::npos) return true;
      line.remove_prefix(i + 1);
      continue;
    }
    // Quoted field, possibly spanning lines.
    std::string field;
    line.remove_prefix(1);
    for (;;) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        field.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        // A quote right after a quote is an escaped one, so "a""b" reads as a"b and the field goes
        // on. Otherwise the quote closed the field, and only the separator or the end of the line
        // may follow.
        if (!line.empty() && line[0] == '"') {
          field.push_back('"');
          line.remove_prefix(1);
        } else if (!line.empty() && line[0] == comma) {
          line.remove_prefix(1);
          fields->push_back(std::move(field));
          break;
        } else if (line.size() == NewlineLength(line)) {
          fields->push_back(std::move(field));
          return true;
        } else {
          return ParseError(start_line, lines.line_no(), column(0), kErrQuote);
        }
      } else if (!line.empty()) {
        // No closing quote on this line: the rest, with its line end, belongs to the field, which
        // continues on the next line.
        field.append(line);
        got = lines.Next();
        if (!got) return ParseError(start_line, lines.line_no(), column(line.size()), kErrQuote);
        // `line` must be pointed at the new text at once, since it viewed the string replaced
        // here.
        current = std::move(*got);
        line = current;
      } else {
        // Reached when the last line has no terminator and ends just after an opening or doubled
        // quote.
        return ParseError(start_line, lines.line_no(), column(0), kErrQuote);
      }
    }
  }
}

}  // namespace

Result<std::vector<CsvRecord>> ReadCsv(std::string_view data, const CsvReadOptions& options) {
  LineReader lines(data);
  std::vector<CsvRecord> records;
  int want = options.fields_per_record;
  for (;;) {
    CsvRecord record;
    int start_line = 0;
    auto more = ReadRecord(lines, options.comma, &record, &start_line);
    if (!more.ok()) return more.status();
    if (!*more) return records;
    if (want == 0) {
      // A record has at least one field, so `want` is positive from here on and later records are
      // held to it. A negative `want` matches neither branch.
      want = static_cast<int>(record.size());
    } else if (want > 0 && static_cast<int>(record.size()) != want) {
      return Status::Error("record on line " + std::to_string(start_line) +
                           ": wrong number of fields");
    }
    records.push_back(std::move(record));
  }
}

std::string CsvField(std::string_view field) {
  // The first character is tested apart because a space or tab further in needs no quotes.
  bool quote = !field.empty() && (field.front() == ' ' || field.front() == '\t');
  quote = quote || field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    // Doubles inner quotes: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// One body for both overloads; string literals, views and stored strings all convert to
// string_view without a copy.
template <typename Fields>
void AppendFields(std::string* out, const Fields& fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out->push_back(',');
    first = false;
    out->append(CsvField(field));
  }
  out->push_back('\n');
}

}  // namespace

void AppendCsvRecord(std::string* out, std::initializer_list<std::string_view> fields) { AppendFields(out, fields); }

void AppendCsvRecord(std::string* out, const CsvRecord& record) { AppendFields(out, record); }

}  // namespace qx
