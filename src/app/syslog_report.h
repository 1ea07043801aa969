// -syslog: one entry per finding and one for the summary in the system log,
// so that log collectors gather findings from many hosts. journald's native
// protocol when its socket exists (fields QX_VERDICT, QX_PATH, ...), else an
// RFC 5424 message with structured data on /dev/log.
#pragma once

#include <string>
#include <utility>

#include "app/findings_report.h"
#include "app/json_report.h"
#include "model/scan_result.h"

namespace qx::app {

// SD-ID enterprise number: the one RFC 5612 sets aside for documentation
// and examples, as no number is registered for this program.
inline constexpr const char* kSdFinding = "qx_finding@32473";
inline constexpr const char* kSdSummary = "qx_summary@32473";

class SyslogReport {
 public:
  enum class Protocol { kRfc5424, kJournal };
  // Chooses the socket: $QX_JOURNAL_SOCKET (journald protocol), else
  // $QX_SYSLOG_SOCKET (RFC 5424), else /run/systemd/journal/socket when it
  // exists, else /dev/log.
  SyslogReport() : SyslogReport(Choose()) {}
  SyslogReport(Protocol protocol, std::string socket_path);
  ~SyslogReport();
  SyslogReport(const SyslogReport&) = delete;
  SyslogReport& operator=(const SyslogReport&) = delete;

  void Write(const ScanResult& r);
  void Summary(const ScanRpt& rpt, const RunFacts& facts);

  Protocol protocol() const { return protocol_; }
  const std::string& socket_path() const { return path_; }

  // The datagrams as sent (for tests of the format).
  std::string FindingMessage(const Finding& f) const;
  std::string SummaryMessage(const ScanRpt& rpt, const RunFacts& facts) const;

 private:
  static std::pair<Protocol, std::string> Choose();
  explicit SyslogReport(std::pair<Protocol, std::string> target)
      : SyslogReport(target.first, std::move(target.second)) {}
  void send(const std::string& datagram);
  std::string header(int severity, const char* msgid) const;

  Protocol protocol_;
  std::string path_;
  std::string host_;
  int fd_ = -1;
  bool warned_ = false;
};

// RFC 5424 PARAM-VALUE escaping: '"', '\' and ']' get a backslash.
std::string SdEscape(const std::string& value);

}  // namespace qx::app
