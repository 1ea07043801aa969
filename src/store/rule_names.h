// The name of the rule behind each finding of data.db, in a table of its own
// (finding_rule) that the readers of the three fixed tables never look at:
// (table name, row id) -> rule name. Databases without it still open.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "util/status.h"

namespace qx::store {

inline constexpr const char* kCreateRuleTable =
    "CREATE TABLE IF NOT EXISTS finding_rule ("
    "tbl TEXT NOT NULL, "
    "row_id INTEGER NOT NULL, "
    "rule TEXT NOT NULL, "
    "PRIMARY KEY (tbl, row_id))";

// Notes `rule` for the row `row_id` of `table` ("tbl_b" or "tbl_s") on an
// open handle; `cache` keeps the prepared statement between calls.
Status WriteRuleName(sqlite3* db, sqlite3_stmt** cache, const char* table, int64_t row_id, const std::string& rule);

// (table, row id) -> rule name of the database at `path`, read-only; empty
// for a database made before the table existed.
Result<std::map<std::pair<std::string, int64_t>, std::string>> ReadRuleNames(const std::string& path);

}  // namespace qx::store
