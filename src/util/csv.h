// CSV in the common RFC 4180 dialect: quoted fields with doubled quotes,
// CRLF or LF line ends, no header handling.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace qx {

using CsvRecord = std::vector<std::string>;

struct CsvReadOptions {
  char comma = ',';
  // > 0: every record must have this many fields; 0: the first record fixes
  // the count; < 0: any count.
  int fields_per_record = 0;
};

// Reads every record. Empty lines are skipped; a quote inside an unquoted
// field, a stray or missing quote in a quoted field, or a record with the
// wrong number of fields fails the whole read (no records are returned).
// CRLF inside quoted fields reads as LF.
Result<std::vector<CsvRecord>> ReadCsv(std::string_view data, const CsvReadOptions& options = {});

// Appends one record and "\n". A field is quoted when it contains the comma,
// a quote, CR or LF, or begins with white space; quotes inside are doubled.
void AppendCsvRecord(std::string* out, const CsvRecord& record, char comma = ',');

class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out, char comma = ',') : out_(out), comma_(comma) {}
  Status Write(const CsvRecord& record);
  // The stream's state after flushing; "write error" when it has failed.
  Status Flush();

 private:
  std::ostream& out_;
  char comma_;
  std::string buf_;
};

}  // namespace qx
