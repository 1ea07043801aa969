/*
 * Turns each black or suspicious scan result, and the closing totals, into one datagram for the
 * local system log. The protocol and socket path are settled once, at construction, and both
 * message builders branch on that protocol: a list of journal fields, or a header with structured
 * data and free text. The builders touch no socket. send() opens the descriptor at first use and
 * keeps it for the object's life; its failures are logged, not returned, so callers carry on
 * without the log daemon.
 */
#include "app/syslog_report.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qx::app {

namespace {

// header() combines this with a severity as facility * 8 + severity: an error gives 3 * 8 + 3 =
// 27, a warning 28, the summary 30.
constexpr int kFacilityDaemon = 3;
constexpr int kSevErr = 3, kSevWarning = 4, kSevInfo = 6;
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

int Severity(const Finding& f) { return f.verdict == "black" ? kSevErr : kSevWarning; }

// One journald field; values with a line feed use the length-prefixed form.
void JournalField(std::string& out, const char* name, const std::string& value) {
  out += name;
  // In the name=value form a line feed ends the field, so a value holding one would spill over
  // into a field of its own.
  if (value.find('\n') == std::string::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    uint64_t n = value.size();
    // The length takes eight bytes in this order whatever the host's own: 300 is 0x012c and goes
    // out as 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);  // little-endian
    out += value;
  }
  out += '\n';
}

// Skipped adds up three separate reasons, as SummaryMessage() does for its own field; a new reason
// has to go into both sums.
std::string Text(const ScanRpt& rpt, const RunFacts& facts) {
  return fmt::format("scan finished: {} black, {} suspicious, {} files, {} skipped, {} carried over", rpt.BlackCount,
                     rpt.SuspCount, rpt.FileTotal, facts.excluded + facts.tooLarge + facts.extension, facts.carried);
}

}  // namespace

std::string SdEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::pair<SyslogReport::Protocol, std::string> SyslogReport::Choose() {
  struct stat st;
  // A variable set to the empty string counts as unset. A path given here is taken as it is, while
  // the default journal path has to exist and be a socket.
  if (const char* j = std::getenv("QX_JOURNAL_SOCKET"); j && *j) return {Protocol::kJournal, j};
  if (const char* s = std::getenv("QX_SYSLOG_SOCKET"); s && *s) return {Protocol::kRfc5424, s};
  if (::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode)) return {Protocol::kJournal, kJournalSocket};
  return {Protocol::kRfc5424, "/dev/log"};
}

SyslogReport::SyslogReport(Protocol protocol, std::string socket_path)
    : protocol_(protocol), path_(std::move(socket_path)) {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) host_ = host;
  // The header's fields are separated by spaces, so an empty name would shift those after it; "-"
  // is RFC 5424's nil value.
  if (host_.empty()) host_ = "-";
}

SyslogReport::~SyslogReport() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogReport::header(int severity, const char* msgid) const {
  // <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID
  return fmt::format("<{}>1 {} {} qx {} {} ", kFacilityDaemon * 8 + severity,
                     FormatRfc3339(std::chrono::time_point_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now())),
                     host_, ::getpid(), msgid);
}

std::string SyslogReport::FindingMessage(const Finding& f) const {
  const std::string text = fmt::format("{} {} {} {}", f.verdict, DisplayPath(f), f.rule, f.description);
  if (protocol_ == Protocol::kJournal) {
    std::string out;
    JournalField(out, "MESSAGE", text);
    JournalField(out, "PRIORITY", std::to_string(Severity(f)));
    JournalField(out, "SYSLOG_IDENTIFIER", "qx");
    JournalField(out, "QX_EVENT", "finding");
    JournalField(out, "QX_VERDICT", f.verdict);
    JournalField(out, "QX_PATH", f.path);
    // Left out when empty, whereas the RFC 5424 form below keeps the parameter as member="".
    if (!f.member.empty()) JournalField(out, "QX_MEMBER", f.member);
    JournalField(out, "QX_RULE", f.rule);
    JournalField(out, "QX_DESCRIPTION", f.description);
    JournalField(out, "QX_MD5", f.md5);
    JournalField(out, "QX_SIZE", std::to_string(f.size));
    JournalField(out, "QX_SOURCE", f.source);
    return out;
  }
  return header(Severity(f), "finding") +
         fmt::format("[{} verdict=\"{}\" path=\"{}\" member=\"{}\" rule=\"{}\" md5=\"{}\" size=\"{}\" source=\"{}\"] {}",
                     kSdFinding, SdEscape(f.verdict), SdEscape(f.path), SdEscape(f.member), SdEscape(f.rule),
                     SdEscape(f.md5), f.size, SdEscape(f.source), text);
}

std::string SyslogReport::SummaryMessage(const ScanRpt& rpt, const RunFacts& facts) const {
  const int64_t skipped = facts.excluded + facts.tooLarge + facts.extension;
  if (protocol_ == Protocol::kJournal) {
    std::string out;
    JournalField(out, "MESSAGE", Text(rpt, facts));
    JournalField(out, "PRIORITY", std::to_string(kSevInfo));
    JournalField(out, "SYSLOG_IDENTIFIER", "qx");
    JournalField(out, "QX_EVENT", "summary");
    JournalField(out, "QX_BLACK", std::to_string(rpt.BlackCount));
    JournalField(out, "QX_SUSPICIOUS", std::to_string(rpt.SuspCount));
    JournalField(out, "QX_FILES", std::to_string(rpt.FileTotal));
    JournalField(out, "QX_SKIPPED", std::to_string(skipped));
    JournalField(out, "QX_CARRIED_OVER", std::to_string(facts.carried));
    JournalField(out, "QX_SECONDS", fmt::format("{:.3f}", facts.seconds));
    JournalField(out, "QX_APP_VERSION", rpt.AppVersion);
    JournalField(out, "QX_RULE_VERSION", rpt.RuleVersion);
    return out;
  }
  return header(kSevInfo, "summary") +
         fmt::format("[{} black=\"{}\" suspicious=\"{}\" files=\"{}\" skipped=\"{}\" carried_over=\"{}\" "
                     "seconds=\"{:.3f}\" app_version=\"{}\" rule_version=\"{}\"] {}",
                     kSdSummary, rpt.BlackCount, rpt.SuspCount, rpt.FileTotal, skipped, facts.carried, facts.seconds,
                     SdEscape(rpt.AppVersion), SdEscape(rpt.RuleVersion), Text(rpt, facts));
}

void SyslogReport::send(const std::string& datagram) {
  // A failed open leaves fd_ at -1, so the next message tries again. The socket is never
  // connected: each sendto names the path, and a daemon restarted there gets the messages that
  // follow.
  if (fd_ < 0) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      if (!warned_) spdlog::warn("[syslog] socket: {}", std::strerror(errno));
      warned_ = true;
      return;
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is 108 bytes on Linux and must also hold the terminator, so 107 characters fit and
  // 108 are refused.
  if (path_.size() >= sizeof addr.sun_path) {
    if (!warned_) spdlog::warn("[syslog] socket path too long: {}", path_);
    warned_ = true;
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                       sizeof addr);
  if (n < 0 && !warned_) {
    // Reported once; the scan and its other outputs go on.
    spdlog::warn("[syslog] send to {}: {}", path_, std::strerror(errno));
    warned_ = true;
  }
}

void SyslogReport::Write(const ScanResult& r) {
  // Severity() rates whatever is not "black" as a warning, so other result types have to be
  // stopped here.
  if (r.Type != RTYPE_BLACK && r.Type != RTYPE_SUSP) return;
  send(FindingMessage(MakeFinding(r)));
}

void SyslogReport::Summary(const ScanRpt& rpt, const RunFacts& facts) { send(SummaryMessage(rpt, facts)); }

}  // namespace qx::app
