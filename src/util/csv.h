// CSV in the common RFC 4180 dialect: quoted fields with doubled quotes,
// CRLF or LF line ends, no header handling. One writer, the export's.
#pragma once

#include <initializer_list>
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

// One field as result.csv writes it: quoted (inner quotes doubled) when it
// holds a comma, quote, CR or LF or begins with a space or tab.
std::string CsvField(std::string_view field);

// Appends one record of such fields and "\n".
void AppendCsvRecord(std::string* out, std::initializer_list<std::string_view> fields);
void AppendCsvRecord(std::string* out, const CsvRecord& record);

}  // namespace qx
