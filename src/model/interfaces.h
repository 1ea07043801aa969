// The interfaces through which the command line, the result store, the
// decoders and the verdict stages meet the scan engine.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "model/scan_option.h"
#include "model/scan_result.h"
#include "util/blocking_queue.h"
#include "util/context.h"
#include "util/status.h"

namespace qx {

// Engine error values; callers test their kind (IsUnavailable, IsStopped).
inline Status ErrCloudInvalid() { return Status::Unavailable("cloud invalid"); }
inline Status ErrDone() { return Status::Stopped("DONE"); }

using ResultQueue = BlockingQueue<std::shared_ptr<ScanResult>>;

// A source of decoded text.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Appends the decoded text to *out.
  virtual Status DecodeFromFile(Context& ctx, const std::string& path, std::string* out) = 0;
  virtual Status DecodeFromStream(Context& ctx, std::istream& in, std::string* out) = 0;
  virtual void Destroy() = 0;
  // Copied into ScanResult::Decoder when the decoded text matched.
  virtual std::string Name() const = 0;
};

// Writing side of the result store.
class DBWriter {
 public:
  virtual ~DBWriter() = default;
  virtual Status BeginWrite() = 0;
  virtual void Close() = 0;
  virtual Status CommitWrite() = 0;
  virtual Status Create(const std::string& path) = 0;
  // Rows inserted (1 on success).
  virtual Result<uint64_t> WriteBlack(const ScanResult& r) = 0;
  virtual Status WriteReport(const ScanRpt& rpt) = 0;
  virtual Result<uint64_t> WriteSusp(const ScanResult& r) = 0;
};

// Reading side of the result store.
class DBReader {
 public:
  using ReadCallback = std::function<Status(const ScanResult&)>;
  virtual ~DBReader() = default;
  // Calls back for every row with an id not below `first_id`; a callback
  // error stops the walk and is returned.
  virtual Status BatchReadBlack(uint64_t first_id, const ReadCallback& cb) = 0;
  virtual Status BatchReadSusp(uint64_t first_id, const ReadCallback& cb) = 0;
  virtual void Close() = 0;
  virtual Status GenerateReport(const std::string& path) = 0;
  virtual Status GenerateReportByType(const std::string& path, RTYPE type) = 0;
  virtual Result<uint64_t> GetBlackCount() = 0;
  virtual Result<uint64_t> GetSuspCount() = 0;
  virtual Status Open(const std::string& path) = 0;
  virtual Result<ScanResult> ReadBlack(uint64_t id) = 0;
  virtual Result<ScanRpt> ReadReport() = 0;
  virtual Result<ScanResult> ReadSusp(uint64_t id) = 0;
};

// One verdict stage.
class Judger {
 public:
  virtual ~Judger() = default;
  // Closes the input and returns once the stage has drained it and closed
  // its output.
  virtual void Close() = 0;
  virtual ResultQueue& Input() = 0;
  virtual ResultQueue& Output() = 0;
};

// One scan run. Order of use: PreScan, then Run in a task of its own followed
// by Close, while other tasks drain Output and Percent; Summary after Run has
// returned; Report last. (The walk is Run: a member cannot share the class's
// name.)
class Scan {
 public:
  virtual ~Scan() = default;
  // Releases the cloud client; returns when the scan has ended.
  virtual void Close() = 0;
  // Regular files found so far.
  virtual int64_t FileCount() = 0;
  virtual ResultQueue& Output() = 0;
  // Progress 0..100.
  virtual BlockingQueue<int64_t>& Percent() = 0;
  // Keeps the usable roots (each unusable one is logged with its reason; a
  // root inside another is scanned once, as part of the outer one) and counts
  // their files. InvalidArgument when roots were given and none is usable.
  virtual Status PreScan(const std::vector<std::string>& roots) = 0;
  // Files walked so far.
  virtual int64_t ProcessCount() = 0;
  // ErrCloudInvalid() when no cloud client is attached.
  virtual Status Report(const std::string& event, const std::string& data,
                        const std::string& version) = 0;
  // Returns when every file has been walked and the verdict stage has finished:
  // OK, Cancelled after Cancel (what was in flight is still sent on), or the
  // error that stopped the scan.
  virtual Status Run() = 0;
  // Stops the walk; safe from any thread, and before or during Run.
  virtual void Cancel() = 0;
  virtual ScanRpt Summary() = 0;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Result<std::unique_ptr<Scan>> NewScan(const ScanOption& option) = 0;
  virtual Result<std::string> RuleVersion() = 0;
};

}  // namespace qx
