/*
 * Follows a sample result through the ways it leaves the program: the console list, a JSON object,
 * and syslog or journal datagrams, along with the verdict source and exit status. Black supplies
 * the result, and the log tests bind a LogSocket before SyslogReport sends. Datagrams wait in the
 * socket until Receive takes them, so one thread can send first and read later.
 */
#include "app/findings_report.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/json_report.h"
#include "app/syslog_report.h"
#include "support/test_support.h"

namespace qx::app {
namespace {

// The values are awkward for the output formats: an archive member, quotes, a bracket and a
// backslash in the description, and a match byte that is not valid UTF-8.
ScanResult Black() {
  ScanResult r;
  r.FileName = "www/lib.jar";
  r.SubName = "WEB-INF/cmd.jsp";
  r.Type = RTYPE_BLACK;
  r.Rule = "jsp_runtime_exec";
  r.Description = "runs \"commands\" ] from \\ request";
  r.Tag = "webshell";
  r.Lang = "jsp";
  r.Size = 321;
  r.MD5 = "0cc175b9c0f1b6a831c399e269772661";
  r.Matched = {YrMatch{.Name = "$exec", .Offset = 17, .Data = "Runtime\xff", .LineNo = 2}};
  return r;
}

TEST(VerdictSource, NamesTheStageThatDecided) {
  // For a JTYPE_YARA verdict the rule name decides between data_flow, as with
  // flow_php_request_to_eval, and rule. Elsewhere the stage counts: php_eval under JTYPE_LOCALMD5
  // is still cache.
  struct Case {
    JTYPE judge;
    std::string rule;
    std::string source;
  } cases[] = {
      {JTYPE_YARA, "php_eval", "rule"},           {JTYPE_YARA, "flow_php_request_to_eval", "data_flow"},
      {JTYPE_LOCALSSDEEP, "rule_ssdeep_3", "fuzzy_hash"}, {JTYPE_LOCALMD5, "php_eval", "cache"},
      {JTYPE_CLOUDMD5, "", "cloud"},              {JTYPE_CLOUDSSDEEP, "", "cloud"},
  };
  for (const auto& c : cases) {
    ScanResult r;
    r.Judge = c.judge;
    r.Rule = c.rule;
    EXPECT_EQ(VerdictSource(r), c.source) << c.judge << " " << c.rule;
  }
}

TEST(FindingsExitStatus, ReportsFindingsOnlyOnSuccess) {
  // A non-zero run status passes through, so {3, 3, 1} gives 1. With status 0, black wins over
  // suspicious: {2, 5, 0} gives 3, and {0, 4, 0} gives 4.
  struct Case {
    int64_t black, susp;
    int status, expected;
  } cases[] = {
      {0, 0, 0, 0}, {1, 0, 0, 3}, {2, 5, 0, 3}, {0, 4, 0, 4}, {3, 3, 1, 1}, {0, 1, 2, 2},
  };
  for (const auto& c : cases) {
    ScanRpt rpt;
    rpt.BlackCount = c.black;
    rpt.SuspCount = c.susp;
    EXPECT_EQ(FindingsExitStatus(rpt, c.status), c.expected) << c.black << "/" << c.susp << "/" << c.status;
  }
}

TEST(FindingsReport, ListsBlackFirstAndSuspiciousOnRequest) {
  ScanResult susp;
  susp.FileName = "www/x.php";
  susp.Type = RTYPE_SUSP;
  susp.Rule = "php_base64";
  susp.Description = "encoded";
  for (bool with_susp : {false, true}) {
    FindingsReport report(with_susp);
    // The suspicious result goes in first, so the printed order comes from the report and not from
    // the calls. The verdict column is as wide as the longer word even when that line is left out.
    report.Add(susp);
    report.Add(Black());
    std::ostringstream out;
    Console console(out, false);
    report.Print(console);
    std::string expected =
        "black      www/lib.jar!WEB-INF/cmd.jsp  jsp_runtime_exec  runs \"commands\" ] from \\ request\n";
    if (with_susp) expected += "suspicious www/x.php  php_base64  encoded\n";
    EXPECT_EQ(out.str(), expected);
  }
}

TEST(FindingJson, CarriesEveryField) {
  auto j = nlohmann::json::parse(FindingJson(MakeFinding(Black())));
  EXPECT_EQ(j["type"], "finding");
  EXPECT_EQ(j["path"], "www/lib.jar");
  EXPECT_EQ(j["member"], "WEB-INF/cmd.jsp");
  EXPECT_EQ(j["verdict"], "black");
  EXPECT_EQ(j["rule"], "jsp_runtime_exec");
  EXPECT_EQ(j["description"], "runs \"commands\" ] from \\ request");
  EXPECT_EQ(j["tag"], "webshell");
  EXPECT_EQ(j["language"], "jsp");
  EXPECT_EQ(j["size"], 321);
  EXPECT_EQ(j["md5"], "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(j["source"], "rule");
  ASSERT_EQ(j["matches"].size(), 1u);
  EXPECT_EQ(j["matches"][0]["name"], "$exec");
  EXPECT_EQ(j["matches"][0]["offset"], 17);
  EXPECT_EQ(j["matches"][0]["line"], 2);
  EXPECT_EQ(j["matches"][0]["text"], "Runtime\xEF\xBF\xBD");  // the odd byte as U+FFFD
  // The base64 form keeps the raw byte 0xff that the text form had to replace.
  EXPECT_EQ(j["matches"][0]["data_base64"], "UnVudGltZf8=");
}

// A datagram socket of the test's own, standing in for /dev/log or journald.
class LogSocket {
 public:
  // bind creates the socket file, so this has to run before a report sends to the path. The
  // receive timeout of two seconds turns a missing datagram into a failed check instead of a hang.
  explicit LogSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LogSocket() { ::close(fd_); }
  // Takes one datagram per call, since each keeps its own boundaries. An error, a timeout or an
  // empty datagram gives an empty string.
  std::string Receive() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_;
};

TEST(SyslogReport, SendsRfc5424WithStructuredData) {
  test::TempDir dir;
  const std::string path = (dir.path() / "log").string();
  LogSocket sock(path);
  SyslogReport report(SyslogReport::Protocol::kRfc5424, path);
  report.Write(Black());
  ScanRpt rpt;
  rpt.BlackCount = 1;
  rpt.FileTotal = 9;
  rpt.AppVersion = "1.8.3";
  rpt.RuleVersion = "r7";
  report.Summary(rpt, RunFacts{.excluded = 2, .carried = 5, .seconds = 1.5});

  // The number in angle brackets is facility times 8 plus severity. Daemon is 3, so the error
  // gives 3 * 8 + 3 = 27 and the informational summary 3 * 8 + 6 = 30. Time and host vary and are
  // not compared.
  std::string finding = sock.Receive();
  // <daemon.err>1 TIMESTAMP HOST qx PID finding [SD] MSG
  EXPECT_EQ(finding.rfind("<27>1 ", 0), 0u) << finding;
  EXPECT_NE(finding.find(" qx " + std::to_string(::getpid()) + " finding [qx_finding@32473 verdict=\"black\" "
                         "path=\"www/lib.jar\" member=\"WEB-INF/cmd.jsp\" rule=\"jsp_runtime_exec\" "
                         "md5=\"0cc175b9c0f1b6a831c399e269772661\" size=\"321\" source=\"rule\"] black "
                         "www/lib.jar!WEB-INF/cmd.jsp jsp_runtime_exec runs"),
            std::string::npos)
      << finding;
  std::string summary = sock.Receive();
  EXPECT_EQ(summary.rfind("<30>1 ", 0), 0u) << summary;
  EXPECT_NE(summary.find(" summary [qx_summary@32473 black=\"1\" suspicious=\"0\" files=\"9\" skipped=\"2\" "
                         "carried_over=\"5\" seconds=\"1.500\" app_version=\"1.8.3\" rule_version=\"r7\"]"),
            std::string::npos)
      << summary;
}

TEST(SyslogReport, SendsJournalFields) {
  test::TempDir dir;
  const std::string path = (dir.path() / "journal").string();
  LogSocket sock(path);
  SyslogReport report(SyslogReport::Protocol::kJournal, path);
  ScanResult r = Black();
  // This value has nine bytes, hence the length byte \x09 followed by seven zero bytes in the last
  // check.
  r.Description = "two\nlines";
  report.Write(r);
  std::string d = sock.Receive();
  EXPECT_NE(d.find("PRIORITY=3\n"), std::string::npos) << d;
  EXPECT_NE(d.find("SYSLOG_IDENTIFIER=qx\n"), std::string::npos);
  EXPECT_NE(d.find("QX_VERDICT=black\n"), std::string::npos);
  EXPECT_NE(d.find("QX_PATH=www/lib.jar\n"), std::string::npos);
  EXPECT_NE(d.find("QX_MEMBER=WEB-INF/cmd.jsp\n"), std::string::npos);
  EXPECT_NE(d.find("QX_RULE=jsp_runtime_exec\n"), std::string::npos);
  // A value with a line feed goes length-prefixed (64-bit little-endian).
  EXPECT_NE(d.find(std::string("QX_DESCRIPTION\n\x09\0\0\0\0\0\0\0two\nlines\n", 25)), std::string::npos);
}

TEST(SyslogReport, MissingSocketDoesNotStopTheReport) {
  test::TempDir dir;
  SyslogReport report(SyslogReport::Protocol::kRfc5424, (dir.path() / "none").string());
  // Nothing is bound to the path; the test passes if both calls return without throwing or
  // crashing.
  report.Write(Black());
  report.Summary(ScanRpt{}, RunFacts{});
  SUCCEED();
}

TEST(SdEscape, EscapesTheThreeSpecialCharacters) {
  EXPECT_EQ(SdEscape(R"(a"b\c]d)"), R"(a\"b\\c\]d)");
}

}  // namespace
}  // namespace qx::app
