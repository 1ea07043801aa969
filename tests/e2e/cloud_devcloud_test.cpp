// The development service speaks the client's protocol: every operation of
// the real client succeeds against it, and tampered requests are refused.
#include <gtest/gtest.h>

#include "cloud/cloud.h"
#include "cloud/compress.h"
#include "qx_devcloud_service.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx {
namespace {

// Tests the development cloud service in-process: its verdict file reader, its answers to the real
// client, and its refusal of a request with a wrong signature. The service listens on an address
// it reports through BaseUrl, so it must be started before a client is built. Its counters of
// events and bad signatures show what it accepted.
TEST(DevCloud, ReadsVerdictTables) {
  test::TempDir tmp;
  // Comment and blank lines are skipped, repeated spaces separate fields, and the category keeps
  // its inner space. The "bb" line shows that a category is optional.
  auto path = tmp.Write("v.txt", "# md5 letters category\n\naa b  PHP 大马\nbb wn\n");
  auto table = devcloud::ReadVerdictTable(path.string());
  ASSERT_TRUE(table.ok()) << table.status().ToString();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("aa").letters, "b");
  EXPECT_EQ(table->at("aa").category, "PHP 大马");
  EXPECT_EQ(table->at("bb").letters, "wn");
  // A hash without letters is an error, not an entry with an empty verdict.
  EXPECT_FALSE(devcloud::ReadVerdictTable(tmp.Write("bad.txt", "cc\n").string()).ok());
}

TEST(DevCloud, AnswersEveryClientOperation) {
  test::TempDir tmp;
  devcloud::DevCloud service(devcloud::Options{.upload_dir = (tmp.path() / "up").string()});
  service.SetVerdict("aa", {"bn", "shell"});
  ASSERT_TRUE(service.Start().ok());
  cloud::Cloud client(service.BaseUrl(), "0123456789abcdef0123456789abcdef", std::chrono::seconds(5));

  EXPECT_EQ(client.GetServerStatus()->App, "1.8.3");
  auto list = client.QueryBWListFromCloud({"aa", "zz"});
  ASSERT_TRUE(list.ok()) << list.status().ToString();
  // The known hash appears in the first and fourth lists; the unknown "zz" is in none.
  EXPECT_EQ(*list, (cloud::Md5ListResp{{"aa"}, {}, {}, {"aa"}}));
  auto scan = client.Scan({cloud::ScanReqItem{.Index = 3, .Md5 = "aa"}, cloud::ScanReqItem{.Index = 4, .Md5 = "zz"}});
  ASSERT_TRUE(scan.ok()) << scan.status().ToString();
  ASSERT_EQ(scan->size(), 2u);
  EXPECT_EQ((*scan)[0], (cloud::ScanRespItem{3, "aa", "bn", "shell", "", ""}));
  // An unknown hash still gets its item, with an empty result.
  EXPECT_EQ((*scan)[1].Result, "");
  EXPECT_TRUE(client.ReportEvent("scan_result", "{}", "v").ok());
  auto file = tmp.Write("a.php", "<?php echo 1; ?>");
  EXPECT_TRUE(client.DeepCheck(file.string(), Md5Hex("<?php echo 1; ?>")).ok());
  // The upload is stored under its MD5 as file name.
  EXPECT_EQ(test::ReadFile(tmp.path() / "up" / Md5Hex("<?php echo 1; ?>")), "<?php echo 1; ?>");
  // The hash sent along must match the content.
  EXPECT_FALSE(client.DeepCheck(file.string(), "wrong").ok());
  EXPECT_EQ(*client.DecodePHP(file.string()), "<?php echo 1; ?>");
  auto dump = client.Dump("all", false);
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->status, 200);
  EXPECT_EQ(dump->body, "aa bn shell\n");
  // The upload refused above was correctly signed, so it does not count here.
  EXPECT_EQ(service.BadSignatures(), 0);
  ASSERT_EQ(service.Events().size(), 1u);
}

TEST(DevCloud, RefusesRequestsWhoseSignatureDoesNotMatch) {
  devcloud::DevCloud service(devcloud::Options{});
  ASSERT_TRUE(service.Start().ok());
  cloud::RequestSettings r;
  r.method = "POST";
  r.address = service.BaseUrl() + "/v2/heartbeat?mid=m&uid=1000000&t=1&hash=" + std::string(32, '0');
  r.headers = {{"Content-Encoding", "gzip"}};
  // The body is properly compressed, as its header says, so the refusal is down to the signature.
  r.body = cloud::gzipBytes(R"({"version":"v","data":"d","event":"e"})");
  auto answer = cloud::HttpClient(std::chrono::seconds(5)).Do(r);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, R"({"status":403,"message":"signature mismatch"})");
  EXPECT_EQ(service.BadSignatures(), 1);
  // A refused request must leave no event behind.
  EXPECT_TRUE(service.Events().empty());
}

}  // namespace
}  // namespace qx
