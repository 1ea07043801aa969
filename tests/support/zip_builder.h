// Builds zip archives for the archive tests with libzip, and finds the
// extraction directories an archive walk may have left behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qx::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool dir = false;
  std::optional<uint32_t> unix_mode;  // st_mode with type bits, e.g. S_IFREG | 0640
  bool store = false;                 // no compression, so the bytes appear verbatim
};

inline void MakeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.store) {
      ASSERT_EQ(zip_set_file_compression(z, idx, ZIP_CM_STORE, 0), 0);
    }
    if (e.unix_mode) {
      ASSERT_EQ(zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Rewrites the uncompressed size that the central directory declares for
// every member from `first` on (the data stays as it is).
inline void DeclareSizes(const std::filesystem::path& path, size_t first, uint32_t size) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t index = 0;
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    if (index++ < first) continue;
    for (int i = 0; i < 4; ++i) bytes[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Flips one byte of the first occurrence of `marker` (a stored member's data).
inline void Corrupt(const std::filesystem::path& path, const std::string& marker) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes[at + marker.size() / 2] ^= 0x55;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names of "szipproc_" entries directly inside `dir`.
inline std::vector<std::string> ExtractionDirsIn(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("szipproc_")) found.push_back(e.path().filename().string());
  return found;
}

}  // namespace qx::test
