// The state of the last complete scan, kept beside data.db for changed-only
// rescans: per walked path its device, inode, size, mtime and ctime and the
// result the scan gave before any verdict stage. A rescan takes the result of
// an unchanged file from here instead of reading the file, so counts and rows
// come out as in a full scan.
//
// The file is a compact binary record list in walk order (magic, format,
// fingerprint, the number of files the scan walked, the entries, a CRC-32 of
// everything before it). Loading reads it once and keeps paths and results
// where they lie in that buffer; a rescan of an unchanged tree meets the
// entries in the same order and finds each one without a hash lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/file_gate.h"
#include "model/scan_result.h"
#include "util/status.h"

namespace qx::store {

class IncrementalState {
 public:
  // Reads the state at `path`. A missing, unreadable or damaged file, one of
  // an older format, or one written under another `fingerprint` (rule set,
  // executable, options that change results), gives an empty previous state;
  // `Reason` says why.
  static std::unique_ptr<IncrementalState> Load(const std::string& path, const std::string& fingerprint);

  // The previous entry of `path` when `stamp` is the same, else -1. Cheapest
  // when called in walk order; safe from any thread.
  int64_t Find(std::string_view path, const FileStamp& stamp);
  // The next place in this scan's walk, for Keep and Record.
  uint64_t NextSeq() { return seq_.fetch_add(1); }
  // Keeps entry `ref` (from Find) as it is for the next state, at place
  // `seq` of this scan's walk. Each entry is kept at most once.
  void Keep(uint64_t seq, int64_t ref);
  // Entry `ref`'s result holds nothing but name, type, MD5 and size.
  bool Plain(int64_t ref) const { return At(static_cast<size_t>(ref)).blob.empty(); }
  RTYPE Type(int64_t ref) const { return static_cast<RTYPE>(At(static_cast<size_t>(ref)).type); }
  // A fresh copy of entry `ref`'s result (null when it cannot be decoded).
  std::shared_ptr<ScanResult> Result(int64_t ref) const;

  // Find + Keep (at the next place) + Result: a fresh copy of the previous
  // result of `path` when `stamp` is the same; null otherwise.
  std::shared_ptr<ScanResult> TakeOver(const std::string& path, const FileStamp& stamp);
  // Notes the result of this scan for `path` at place `seq` of the walk (the
  // next place when not given). Safe from any thread.
  void Record(uint64_t seq, const std::string& path, const FileStamp& stamp, const ScanResult& result);
  void Record(const std::string& path, const FileStamp& stamp, const ScanResult& result) {
    Record(NextSeq(), path, stamp, result);
  }
  // Writes what this scan kept and recorded, in walk order, as the new state
  // (a new file renamed over the old one, mode 0600), so files not seen this
  // time are forgotten. `walked` is the number of files this scan walked
  // (the next scan's progress estimate; negative: unknown). A scan that kept
  // every previous entry in order and found nothing new leaves the file as
  // it is.
  Status Save(int64_t walked = -1) const;

  size_t PreviousCount() const { return offsets_.size(); }
  // Files the previous complete scan walked; -1 when unknown or when the
  // previous state was not taken over.
  int64_t WalkedBefore() const { return walkedBefore_; }
  // Empty when the previous state was taken over; otherwise why not.
  const std::string& Reason() const { return reason_; }

 private:
  // One entry as it lies in the file (or, for a fresh one, in its strings).
  struct Entry {
    std::string_view path;
    std::string_view md5;
    std::string_view blob;  // CBOR of the whole result; empty for a plain one
    FileStamp stamp;
    int64_t type = 0;
  };
  struct Fresh {
    uint64_t seq;
    std::string path, md5, blob;
    FileStamp stamp;
    int64_t type;
  };
  // Previous entry `i`, read from the loaded file (checked by Load).
  Entry At(size_t i) const;
  std::string_view RawEntry(size_t i) const;

  std::string path_;
  std::string fingerprint_;
  std::string reason_;
  int64_t walkedBefore_ = -1;
  std::unique_ptr<char[]> buf_;  // the loaded file
  size_t bufSize_ = 0;
  size_t entriesEnd_ = 0;        // where the entries end in buf_
  std::vector<size_t> offsets_;  // of each previous entry in buf_

  mutable std::mutex mu_;
  size_t cursor_ = 0;                                   // next entry in walk order
  std::unordered_map<std::string_view, size_t> index_;  // built at the first miss
  std::vector<uint8_t> keptFlag_;                       // by entry
  std::vector<std::pair<uint64_t, size_t>> kept_;       // (seq, entry)
  std::vector<Fresh> fresh_;
  std::atomic<uint64_t> seq_{0};
};

// Text that changes whenever a state must not be reused: the parts given,
// joined, plus the identity (device, inode, size, mtime) of the running
// executable.
std::string StateFingerprint(const std::vector<std::string>& parts);

}  // namespace qx::store
