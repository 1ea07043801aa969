// Reads a database the way a user would look at it: rows of texts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qx::test {

// The rows of `sql` on the database file `db` (opened read-only), each a list
// of column texts (NULL reads as ""). Failures are test failures.
std::vector<std::vector<std::string>> QueryColumns(const std::filesystem::path& db, const std::string& sql);
// The same rows with their columns joined by "|".
std::vector<std::string> QueryRows(const std::filesystem::path& db, const std::string& sql);

}  // namespace qx::test
