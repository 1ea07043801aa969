// The deep decoder as the matcher's PHP decoder: printed payload lines are
// matched by rules for decoded text ("decode" metadata 1).
#include <gtest/gtest.h>

#include "decode/php_deep_client.h"
#include "engine/yara_scanner.h"
#include "php/php_fixture.h"
#include "support/yara_rules.h"

namespace qx::engine {
namespace {

// The shapes the deep decoder prints: an eval line whose code reads request
// data, and a call through request data.
const char kRules[] = R"(
rule decoded_eval_request {
  meta: handle = 1 decode = 1 description = "eval of request data"
  strings: $a = /(\n|<\?php )eval\([^\n]{0,200}\$_(POST|GET|COOKIE|REQUEST)\["[^"\n]{0,64}"\]/
  condition: $a
}
rule decoded_request_call {
  meta: handle = 1 decode = 1 description = "call through request data"
  strings: $a = /\$\$_(POST|GET|COOKIE|REQUEST)\["[^"\n]{0,64}"\]\(\)/
  condition: $a
}
)";

class DecodedScanTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = NewYaraScanner(test::CompileRules(kRules));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    scanner_ = std::move(s).value();
    client_ = std::make_shared<decode::PhpDeepClient>();
    client_->Start(1, test::ChildArgv());
    scanner_->SetPhpDecoder(client_);
  }

  ScanResult Scan(const std::string& source) {
    auto path = dir_.Write("shell.php", source);
    ScanResult r;
    EXPECT_TRUE(scanner_->ScanPHP(path.string(), &r).ok());
    return r;
  }

  YaraLibrary yara_;
  std::unique_ptr<YaraScanner> scanner_;
  std::shared_ptr<decode::PhpDeepClient> client_;
  test::TempDir dir_;
};

TEST_F(DecodedScanTest, EncodedEvalOfPostIsBlackThroughTheDecoder) {
  // base64 of: @eval($_POST['c']);
  ScanResult r = Scan("<?php $x = base64_decode('QGV2YWwoJF9QT1NUWydjJ10pOw=='); eval($x);");
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Rule, "decoded_eval_request");
  EXPECT_EQ(r.Decoder, "phpdeep-client");
  EXPECT_EQ(r.MD5.size(), 32u);
}

TEST_F(DecodedScanTest, AssembledCallbackIsBlack) {
  ScanResult r = Scan("<?php $k = '_' . 'GET'; $f = ${$k}['f']; $f();");
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Rule, "decoded_request_call");
}

TEST_F(DecodedScanTest, HarmlessScriptStaysWhite) {
  ScanResult r = Scan("<?php echo strtoupper('hello world, nothing to see');");
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Decoder, "");
}

}  // namespace
}  // namespace qx::engine
