// A fault injected into a crash guard reaches the development cloud service
// as a "crash" event, and the process ends with status 2.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "qx_devcloud_service.h"
#include "qx_settings.h"
#include "support/run_process.h"
#include "support/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Runs the probe build of the program with a fault armed in one crash guard and checks how the
// failure is reported. SetUp installs the probe as bin/qx with one harmless script to scan; Probe
// passes the fault and the cloud address through the environment. The tests then look at the exit
// status, standard error and the events received by an in-process development service, which must
// be started before the probe runs.
class CloudCrashE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "bin");
    fs::copy_file(test::BinaryDir() / "qx_crash_probe", tmp_.path() / "bin/qx");
    tmp_.Write("www/a.php", "<?php echo 1; ?>");
  }

  test::ProcessResult Probe(const std::string& fault, const std::string& cloud) {
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"}, {"QX_CLOUD_DOMAIN", cloud}, {"QX_TEST_GUARD_FAULT", fault}};
    opts.cwd = tmp_.path().string();
    return test::RunProcess({(tmp_.path() / "bin/qx").string(), "scan", "www"}, opts);
  }

  test::TempDir tmp_;
};

TEST_F(CloudCrashE2ETest, GuardedFailuresAreReportedThenEndTheProcess) {
  // The probe splits the fault at its first colon, so "exception:ScanCmd::Excute" arms the tag
  // "ScanCmd::Excute" with its own colons intact.
  struct Case {
    std::string fault, tag, message, stderr_line;
  } cases[] = {
      {"exception:scan", "scan", "injected fault in scan", "panic: injected fault in scan [recovered by scan]"},
      {"signal:scan", "scan", "signal SIGSEGV: Segmentation fault", "fatal error: signal SEGV [scan]"},
      {"exception:ScanCmd::Excute", "ScanCmd::Excute", "injected fault in ScanCmd::Excute",
       "panic: injected fault in ScanCmd::Excute [recovered by ScanCmd::Excute]"},
      {"signal:main", "main", "signal SIGSEGV: Segmentation fault", "fatal error: signal SEGV [main]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new service for each case, so the event count starts from zero.
    devcloud::DevCloud cloud(devcloud::Options{});
    ASSERT_TRUE(cloud.Start().ok());
    auto r = Probe(c.fault, cloud.BaseUrl());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.stderr_line), std::string::npos) << r.err;

    auto events = cloud.Events();
    // One failure gives exactly one event; a second report of the same fault would fail here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "crash");
    EXPECT_TRUE(events[0].plain_json);
    EXPECT_EQ(events[0].version, std::string("1.8.3 qx#linux-amd64.") + settings::kCommit);
    EXPECT_EQ(cloud.BadSignatures(), 0);
    // The event's data is itself JSON in a string and needs its own parse.
    auto data = nlohmann::json::parse(events[0].data);
    const auto& details = data["details"];
    EXPECT_EQ(details["userCustomData"], c.tag);
    EXPECT_EQ(details["client"]["identifier"], "qx");
    EXPECT_EQ(details["environment"]["osVersion"], "linux");
    EXPECT_EQ(details["error"]["message"], c.message);
    const auto& frames = details["error"]["stackTrace"];
    // Must hold before the first frame is read below.
    ASSERT_TRUE(frames.is_array() && !frames.empty()) << events[0].data;
    // The stack of the failure itself, not of the reporting code.
    EXPECT_EQ(frames[0].value("methodName", "").rfind("InjectFault(", 0), 0u) << frames.dump();
    bool guard_seen = false;
    // The guard may stand anywhere in the stack, and a frame without a method name counts as an
    // empty one.
    for (const auto& f : frames) guard_seen |= f.value("methodName", "").rfind("RunGuarded(", 0) == 0;
    EXPECT_TRUE(guard_seen) << frames.dump();
  }
}

TEST_F(CloudCrashE2ETest, UnreachableServiceStillEndsWithStatus2) {
  for (const char* fault : {"exception:scan", "signal:scan"}) {
    auto r = Probe(fault, "http://127.0.0.1:1");
    EXPECT_EQ(r.status, 2) << fault << r.err;
    // "scan]" ends both forms of the message, "[recovered by scan]" and "[scan]".
    EXPECT_NE(r.err.find("scan]"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qx
