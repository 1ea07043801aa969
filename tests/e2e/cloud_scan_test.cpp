// qx scan against the development cloud service on 127.0.0.1, and without it.
#include <gtest/gtest.h>

#include <filesystem>

#include "model/scan_result.h"
#include "qx_devcloud_service.h"
#include "qx_settings.h"
#include "support/run_process.h"
#include "support/sqlite_rows.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// The number and platform are literals while the commit follows the build, so a new version number
// or another target platform needs an edit here.
const std::string kFullVersion = std::string("1.8.3 qx#linux-amd64.") + settings::kCommit;

// Benign text above the fuzzy-hash size, so that it is sent as a white result.
std::string LargePlainText() {
  std::string text;
  // The size is tested before each append of 20 to 22 bytes, so the text ends between 6000 and
  // 6021 bytes. The numbers run 0, 919, 838 and so on without a repeat in this range, and the same
  // text comes out on each call.
  for (int i = 0; text.size() < 6000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the notes\n";
  return text;
}

class CloudScanE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::copy_file(test::QxBinary(), bin_dir() / "qx");
  }
  fs::path bin_dir() const { return tmp_.path() / "bin"; }

  // Runs the copied binary from the temporary directory, so the relative argument www yields paths
  // such as www/notes.txt in the rows and in the items sent. English is forced because the tests
  // match message texts.
  test::ProcessResult Qx(const std::vector<std::string>& args, const std::string& cloud) {
    std::vector<std::string> argv = {(bin_dir() / "qx").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", cloud}};
    opts.cwd = tmp_.path().string();
    return test::RunProcess(argv, opts);
  }

  // Rows of `sql` on data.db as "|"-joined texts.
  std::vector<std::string> Query(const std::string& sql) { return test::QueryRows(bin_dir() / "data.db", sql); }

  // Holds both the binary's copy and the scanned tree. GoogleTest builds a new fixture for each
  // test, so no rows carry over from another test's data.db.
  test::TempDir tmp_;
};

TEST_F(CloudScanE2ETest, CloudVerdictTurnsAFileBlackAndTheSummaryReachesTheService) {
  const std::string notes = LargePlainText();
  tmp_.Write("www/notes.txt", notes);
  tmp_.Write("www/up/shell.php", "<?php @eval($_POST['cmd']); ?>");
  tmp_.Write("www/index.html", "<html>hello</html>");
  devcloud::DevCloud cloud(devcloud::Options{});
  // The verdict is keyed by the MD5 of the exact file content, and is set before the service
  // starts so that it is in place for the first request.
  cloud.SetVerdict(Md5Hex(notes), {"b", "云端确认木马"});
  ASSERT_TRUE(cloud.Start().ok());

  auto r = Qx({"scan", "www"}, cloud.BaseUrl());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cloud.BadSignatures(), 0);

  // The small page is white without a fuzzy hash: never sent.
  std::vector<std::string> sent;
  for (const auto& item : cloud.ScanItems()) sent.push_back(item.Name + ":" + item.Result);
  EXPECT_EQ(sent, (std::vector<std::string>{"www/notes.txt:w", "www/up/shell.php:b"}));

  // Sent as white above, the file still ends up in the black table, with the service's own text as
  // its description.
  EXPECT_EQ(Query("SELECT jtype, ctype, description FROM tbl_b WHERE filepath = 'www/notes.txt'"),
            std::vector<std::string>{"11|1|云端确认木马"});
  EXPECT_EQ(Query("SELECT jtype FROM tbl_b WHERE filepath = 'www/up/shell.php'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Query("SELECT bcount, jbcount, cloudvalid FROM tbl_summary"), std::vector<std::string>{"2|1|1"});
  EXPECT_EQ(r.out.find("cloud service is not valid"), std::string::npos);
  EXPECT_EQ(r.err.find("cloud invalid error"), std::string::npos) << r.err;

  auto events = cloud.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "scan_result");
  EXPECT_EQ(events[0].version, kFullVersion);
  EXPECT_FALSE(events[0].plain_json) << "events travel gzip-compressed";
  auto rpt = ParseScanRpt(events[0].data);
  ASSERT_TRUE(rpt.ok()) << events[0].data;
  EXPECT_EQ(rpt->BlackCount, 2);
  EXPECT_EQ(rpt->JbCount, 1);
  EXPECT_TRUE(rpt->CloudValid);
  // Counts index.html too, although it was never sent.
  EXPECT_EQ(rpt->FileTotal, 3);
  EXPECT_EQ(rpt->AppVersion, kFullVersion);
  // Parsing and serialising again must give the same bytes, so a field that ParseScanRpt drops or
  // alters shows up here.
  EXPECT_EQ(events[0].data, ToJson(*rpt)) << "the summary's own JSON";
}

TEST_F(CloudScanE2ETest, StoppedServiceFallsBackToTheLocalStages) {
  std::string address;
  {
    // The inner scope destroys the service before the scan, leaving an address that was valid a
    // moment ago.
    devcloud::DevCloud cloud(devcloud::Options{});
    ASSERT_TRUE(cloud.Start().ok());
    address = cloud.BaseUrl();
  }
  tmp_.Write("www/up/shell.php", "<?php @eval($_POST['cmd']); ?>");
  auto r = Qx({"scan", "www"}, address);
  // An unreachable service is no failure of the scan: the exit status stays 0, and the loss shows
  // in the messages and in cloudvalid.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[*] cloud service is not valid, check you network, result will show confirmed webshell only!"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("cloud invalid error: cloud invalid"), std::string::npos);
  EXPECT_EQ(Query("SELECT cloudvalid FROM tbl_summary"), std::vector<std::string>{"0"});
  EXPECT_EQ(Query("SELECT count(*) FROM tbl_b"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qx
