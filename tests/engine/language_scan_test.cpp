/*
 * Checks that script files and Java archives are judged by what they hold once decoded or
 * unpacked, and that the plain scan still answers when that yields nothing. Most tests write a
 * file into a temporary directory, put a decoder into the fixture's policy, and compare the result
 * of ScanASP, ScanPHP or ScanWAR with expected fields or with ScanFile. The policy is copied when
 * a scanner is built, so a test has to change it before it calls Scanner(). The last two tests go
 * through a complete scan run instead, to see which path a file name or option leads to.
 * Extraction directories must be gone when a test ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "decode/asp_decoder.h"
#include "decode/php_decoder.h"
#include "decode/script_encoder.h"
#include "engine/scan_run.h"
#include "engine/file_scanner.h"
#include "support/zip_builder.h"
#include "support/test_support.h"
#include "support/yara_rules.h"
#include "util/codec.h"

namespace qx::engine {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// The tests tell paths apart by rule name. In the results below, handle = 1 gives black and handle
// = 0 suspicious. php_decoded_payload matches only at offset 6, the length of "<?php ", so it
// fires on decoder output placed right behind that tag. A rule with decode = 1 counts on the plain
// PHP scan only while a PHP decoder is installed.
const char kRules[] = R"(
rule asp_eval_request {
  meta: handle = 1 lang = "asp" description = "ASP木马"
  strings: $a = "eval request(" nocase
  condition: $a
}
rule php_decoded_payload {
  meta: handle = 1 lang = "php" description = "PHP木马"
  strings: $a = "PHP_DECODED_PAYLOAD"
  condition: $a at 6
}
rule php_short_output {
  meta: handle = 1
  strings: $a = "SHORTMARK1"
  condition: $a
}
rule decode_only {
  meta: handle = 1 decode = 1 description = "only after decoding"
  strings: $a = "decoded_only_marker"
  condition: $a
}
rule member_suspicious {
  meta: handle = 0
  strings: $a = "MEMBER_SUSPICIOUS"
  condition: $a
}
rule member_black_a {
  meta: handle = 1
  strings: $a = "MEMBER_BLACK_A"
  condition: $a
}
rule member_black_b {
  meta: handle = 1
  strings: $a = "MEMBER_BLACK_B"
  condition: $a
}
rule size_mark {
  meta: handle = 1
  strings: $a = "ASPMARK"
  condition: $a
}
)";

// Member order matters here: extract_parent_ is initialised from tmp_, and yara_ is built before
// rules_ and scanner_ and destroyed after them.
class LanguageScanTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(extract_parent_);
    ::setenv("TMP_DIR", extract_parent_.c_str(), 1);
    // TMP_DIR is set just around this call, which takes the extraction directory from it.
    // Unsetting it afterwards keeps the value from leaking into later tests of the same process.
    policy_ = ScanPolicy::FromEnvironment();
    ::unsetenv("TMP_DIR");
    auto s = RuleSet::Load(test::CompileRules(kRules));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null rules_.
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    rules_ = std::move(s).value();
  }
  // A file scanner over the rules with the policy as it is now.
  FileScanner& Scanner() {
    // The scanner gets its own copy of policy_. Later assignments to policy_ do not reach a
    // scanner already built, only the one made by the next Scanner() call.
    auto w = FileScanner::New(rules_, std::make_shared<ScanPolicy>(policy_));
    EXPECT_TRUE(w.ok());
    // This replaces and destroys the previous scanner, so a reference from an earlier call must
    // not be kept.
    scanner_ = std::move(w).value();
    return *scanner_;
  }
  // Runs after every test of the fixture, so each archive test also proves its cleanup. scanner_
  // is still alive at this point: the directories have to be removed by the scan itself, not by
  // the scanner's destructor.
  void TearDown() override { EXPECT_TRUE(test::ExtractionDirsIn(extract_parent_).empty()); }

  // The body is run by /bin/sh and gets the scanned file's path as $1. The execute bits are needed
  // because the decoder starts the script as a program.
  std::string Script(const std::string& name, const std::string& body) {
    auto path = tmp_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // A PHP decoder that prints `output` for any file.
  void InstallPhpPrinting(const std::string& output, int exit_code = 0) {
    // The counter gives each installed decoder its own script and output file, so a loop that
    // installs several never rewrites one already in use.
    const std::string n = std::to_string(++scripts_);
    const std::string data = File("output" + n, output);
    // The output goes through a file and cat, not through the script text, so quotes in it, as in
    // "Evaluating 'function", never reach the shell's parser.
    const std::string body = "cat '" + data + "'\nexit " + std::to_string(exit_code) + "\n";
    policy_.php_decoder = (std::make_shared<decode::PHPDecode>(Script("decoder" + n, body)));
  }
  std::string File(const std::string& name, const std::string& content) { return tmp_.Write(name, content).string(); }

  test::TempDir tmp_;
  fs::path extract_parent_ = tmp_.path() / "extract";
  YaraLibrary yara_;
  std::shared_ptr<const RuleSet> rules_;
  ScanPolicy policy_;
  std::unique_ptr<FileScanner> scanner_;
  int scripts_ = 0;
};

// --- ASP ---------------------------------------------------------------

TEST_F(LanguageScanTest, EncodedAspShellIsBlackThroughItsDecodedText) {
  const std::string content = "<%@ LANGUAGE = VBScript.Encode %>\r\n<%" +
                              test::EncodedBlock("dim x\r\neval request(\"cmd\")\r\n") + "%>\r\n";
  const std::string path = File("shell.asp", content);
  ScanResult plain;
  ASSERT_TRUE(Scanner().ScanFile(path, &plain).ok());
  // The rules do not see through the encoding (the data-flow analysis
  // decodes blocks on its own and may flag the file anyway).
  ASSERT_NE(plain.Rule, "asp_eval_request") << "the encoded form must not match the rule by itself";

  policy_.asp_decoder = std::make_shared<decode::ASPDecode>();
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanASP(path, &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Rule, "asp_eval_request");
  EXPECT_EQ(r.Decoder, "ASP");
  EXPECT_EQ(r.FileName, path);
  // Digest and size describe the file on disk, not the decoded text that matched, so a finding can
  // be tied back to the file.
  EXPECT_EQ(r.MD5, Md5Hex(content));
  EXPECT_EQ(r.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(r.Ssdeep, "");
  // The same through a second scanner of the same policy.
  ScanResult again;
  ASSERT_TRUE(Scanner().ScanASP(path, &again).ok());
  EXPECT_EQ(again, r);
}

// Without a verdict stage that looks white files up, only findings get an
// MD5; everything else about a result stays as it was.
TEST_F(LanguageScanTest, WhiteFilesSkipTheDigestWhenNothingReadsIt) {
  // Each file is scanned twice, with digest_white on and off, through the decoding path and the
  // plain one, once with a clean and once with a black file.
  policy_.asp_decoder = std::make_shared<decode::ASPDecode>();
  const std::string shell = "<%@ LANGUAGE = VBScript.Encode %>\r\n<%" +
                            test::EncodedBlock("dim x\r\neval request(\"cmd\")\r\n") + "%>\r\n";
  const struct {
    const char* name;
    std::string content;
    bool asp;
  } cases[] = {
      {"clean.asp", "<% Response.Write(\"hello world\") %>\r\n", true},
      {"shell.asp", shell, true},
      {"clean.txt", "just some text, nothing else", false},
      {"shell.txt", "<% dim x\r\neval request(\"cmd\") %>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, c.content);
    ScanResult every, lazy;
    policy_.digest_white = true;
    ASSERT_TRUE((c.asp ? Scanner().ScanASP(path, &every) : Scanner().ScanFile(path, &every)).ok());
    policy_.digest_white = false;
    ASSERT_TRUE((c.asp ? Scanner().ScanASP(path, &lazy) : Scanner().ScanFile(path, &lazy)).ok());
    policy_.digest_white = true;
    EXPECT_EQ(every.MD5, Md5Hex(c.content));
    // Only a white result may lose its digest. A black one skips this branch, so the comparison
    // below demands its MD5 in both scans.
    if (every.Type == RTYPE_WHITE) {
      EXPECT_EQ(lazy.MD5, "");
      // Filling in the one field allowed to differ lets the whole results be compared, which
      // catches a change in any other field.
      lazy.MD5 = every.MD5;
    }
    EXPECT_EQ(lazy, every);
  }
}

// With no ASP decoder in the policy, ScanASP must equal ScanFile in every field, and the encoded
// text must not be credited to the rule that needs it decoded.
TEST_F(LanguageScanTest, AspWithoutDecoderIsThePlainScan) {
  const std::string path = File("a.asp", "<%" + test::EncodedBlock("eval request(1)") + "%>");
  ScanResult r, plain;
  EXPECT_TRUE(Scanner().ScanASP(path, &r).ok());
  EXPECT_TRUE(Scanner().ScanFile(path, &plain).ok());
  EXPECT_EQ(r, plain);
  EXPECT_NE(r.Rule, "asp_eval_request");
}

// The marker is readable in the raw file as well, so every case is black and only the Decoder
// field shows which path gave the verdict. "ASPMARK\r\n_11" has 12 bytes in the file but 10 once
// the line break is dropped, so the limit applies to the decoded text too. The padded cases
// subtract 7 for the length of "ASPMARK": 262143 bytes are still decoded, 262144 are not.
TEST_F(LanguageScanTest, AspDecodingSizeWindow) {
  policy_.asp_decoder = std::make_shared<decode::ASPDecode>();
  struct Case {
    std::string content;
    std::string decoder;
  } cases[] = {
      {"ASPMARK_10", ""},      // 10 bytes: plain scan only
      {"ASPMARK_011", "ASP"},  // 11 bytes: decoded (and long enough to match)
      {"ASPMARK\r\n_11", ""},  // decoded to 10 bytes: too short, plain scan
      {"ASPMARK" + std::string(262144 - 7, ' '), ""},
      {"ASPMARK" + std::string(262143 - 7, ' '), "ASP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    const std::string path = File("w.asp", c.content);
    ScanResult r;
    ASSERT_TRUE(Scanner().ScanASP(path, &r).ok());
    EXPECT_EQ(r.Type, RTYPE_BLACK);
    EXPECT_EQ(r.Decoder, c.decoder);
    EXPECT_EQ(r.Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(r.MD5, Md5Hex(c.content));
  }
}

TEST_F(LanguageScanTest, UnopenableLanguageFilesGiveTheEmptyResult) {
  policy_.asp_decoder = std::make_shared<decode::ASPDecode>();
  InstallPhpPrinting("PHP_DECODED_PAYLOAD");
  const std::string missing = (tmp_.path() / "gone.php").string();
  ScanResult r;
  // A leftover name shows that a failing call resets the caller's result instead of leaving old
  // fields in it.
  r.FileName = "stale";
  EXPECT_FALSE(Scanner().ScanPHP(missing, &r).ok());
  EXPECT_EQ(r, ScanResult{});
  EXPECT_FALSE(Scanner().ScanASP(missing, &r).ok());
  EXPECT_EQ(r, ScanResult{});
}

// --- PHP ---------------------------------------------------------------

TEST_F(LanguageScanTest, PhpDecodedOutputIsMatchedAfterTheOpenTag) {
  const std::string content = "<?php $x = base64_decode('...'); eval($x);";
  const std::string path = File("enc.php", content);
  // The second output puts the text "Evaluating 'function __lambda_func(){" before the payload.
  // The rule still has to match at offset 6, so that lead-in must be removed before the open tag
  // is put in front.
  for (const std::string output : {"PHP_DECODED_PAYLOAD();", "Evaluating 'function __lambda_func(){PHP_DECODED_PAYLOAD"}) {
    SCOPED_TRACE(output);
    InstallPhpPrinting(output);
    ScanResult r;
    ASSERT_TRUE(Scanner().ScanPHP(path, &r).ok());
    EXPECT_EQ(r.Type, RTYPE_BLACK);
    EXPECT_EQ(r.Rule, "php_decoded_payload");
    EXPECT_EQ(r.Decoder, "PHP");
    EXPECT_EQ(r.FileName, path);
    EXPECT_EQ(r.MD5, Md5Hex(content));
    EXPECT_EQ(r.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.Ssdeep, "");
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(r.Matched.size(), 1u);
    EXPECT_EQ(r.Matched[0].Offset, 6u);  // counted in "<?php " + output
  }
}

TEST_F(LanguageScanTest, PhpDecoderGetsTheAbsolutePath) {
  const std::string path = File("sub/p.php", "<?php echo 1;");
  // Prints the payload only when called with exactly this file's absolute path.
  policy_.php_decoder = (std::make_shared<decode::PHPDecode>(
      Script("check.sh", "[ \"$1\" = '" + fs::absolute(path).lexically_normal().string() +
                             "' ] && printf PHP_DECODED_PAYLOAD\n")));
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanPHP(path, &r).ok());
  // For any other argument the script prints nothing and fails, and the file itself holds no
  // rule's string, so black can come only from the right path.
  EXPECT_EQ(r.Type, RTYPE_BLACK);
}

// The decoder prints the payload whatever the file holds, and a run of 'p' matches no rule, so the
// verdict alone shows whether decoding was tried. Files of 6 to 262143 bytes are decoded; 5 and
// 262144 are just outside.
TEST_F(LanguageScanTest, PhpDecodingSizeWindow) {
  InstallPhpPrinting("PHP_DECODED_PAYLOAD");
  struct Case {
    size_t size;
    RTYPE type;
  } cases[] = {{5, RTYPE_WHITE}, {6, RTYPE_BLACK}, {262143, RTYPE_BLACK}, {262144, RTYPE_WHITE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content(c.size, 'p');
    const std::string path = File("s.php", content);
    ScanResult r;
    ASSERT_TRUE(Scanner().ScanPHP(path, &r).ok());
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Decoder, c.type == RTYPE_BLACK ? "PHP" : "");
    EXPECT_EQ(r.Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(r.MD5, Md5Hex(content));
  }
}

TEST_F(LanguageScanTest, ShortOrFailedDecodingFallsBackToThePlainScan) {
  const std::string path = File("f.php", "<?php echo 'decoded_only_marker';");
  // Every case that falls back reports decode_only with an empty Decoder, because the verdict then
  // belongs to the raw file. Output of 10 bytes is ignored and 11 are matched. Exit code 3
  // discards output that would have matched, and output without a match also leaves the answer to
  // the plain scan.
  struct Case {
    std::string output;
    int exit_code;
    RTYPE type;
    std::string rule;
    std::string decoder;
  } cases[] = {
      // Ten bytes are not matched; the plain scan counts "decode" rules when
      // a decoder exists.
      {"SHORTMARK1", 0, RTYPE_BLACK, "decode_only", ""},
      {"SHORTMARK1x", 0, RTYPE_BLACK, "php_short_output", "PHP"},
      {"PHP_DECODED_PAYLOAD", 3, RTYPE_BLACK, "decode_only", ""},
      {"nothing to see here", 0, RTYPE_BLACK, "decode_only", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " exit " + std::to_string(c.exit_code));
    InstallPhpPrinting(c.output, c.exit_code);
    ScanResult r;
    ASSERT_TRUE(Scanner().ScanPHP(path, &r).ok());
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Rule, c.rule);
    EXPECT_EQ(r.Decoder, c.decoder);
    EXPECT_EQ(r.FileName, path);
  }
}

TEST_F(LanguageScanTest, DecodedSuspicionNeverHidesAPlainBlackVerdict) {
  // The decoded finding wins when both sides are equally severe, as the second and fourth cases
  // show by Decoder "PHP". Only a black plain verdict against a merely suspicious decoded one
  // turns that round, as in the first case.
  struct Case {
    std::string content;
    std::string output;
    RTYPE type;
    std::string rule;
    std::string decoder;
  } cases[] = {
      {"<?php MEMBER_BLACK_A", "MEMBER_SUSPICIOUS here", RTYPE_BLACK, "member_black_a", ""},
      {"<?php MEMBER_SUSPICIOUS", "MEMBER_SUSPICIOUS here", RTYPE_SUSP, "member_suspicious", "PHP"},
      {"<?php echo 1;", "MEMBER_SUSPICIOUS here", RTYPE_SUSP, "member_suspicious", "PHP"},
      {"<?php MEMBER_BLACK_A", "MEMBER_BLACK_B here", RTYPE_BLACK, "member_black_b", "PHP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + c.output);
    const std::string path = File("v.php", c.content);
    InstallPhpPrinting(c.output);
    ScanResult r;
    ASSERT_TRUE(Scanner().ScanPHP(path, &r).ok());
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Rule, c.rule);
    EXPECT_EQ(r.Decoder, c.decoder);
    EXPECT_EQ(r.FileName, path);
    EXPECT_EQ(r.MD5, Md5Hex(c.content));
    EXPECT_EQ(r.Size, static_cast<int64_t>(c.content.size()));
  }
}

TEST_F(LanguageScanTest, WithoutPhpDecoderDecodeRulesDoNotCount) {
  const std::string content = "<?php echo 'decoded_only_marker';";
  const std::string path = File("n.php", content);
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanPHP(path, &r).ok());
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Rule, "");
  // The rule sets handle = 1, yet the result carries 0 and is white. Decode and Description stay
  // filled in, so the match is still visible although it does not count.
  EXPECT_EQ(r.Handle, 0);
  EXPECT_EQ(r.Decode, 1);
  EXPECT_EQ(r.Description, "only after decoding");
  EXPECT_EQ(r.FileName, path);
  EXPECT_EQ(r.MD5, Md5Hex(content));
  // An unreadable file keeps the plain path's answer: white with its name.
  const std::string gone = (tmp_.path() / "gone.php").string();
  EXPECT_FALSE(Scanner().ScanPHP(gone, &r).ok());
  EXPECT_EQ(r.FileName, gone);
  EXPECT_EQ(r.Type, RTYPE_WHITE);
}

// --- Java archives ---------------------------------------------------------

TEST_F(LanguageScanTest, ArchiveResultIsTheFirstBlackMemberAfterSuspiciousOnes) {
  const fs::path war = tmp_.path() / "app.war";
  test::MakeZip(war, {
                         {.name = "index.jsp", .data = "<% clean %>"},
                         {.name = "WEB-INF/susp.jsp", .data = "MEMBER_SUSPICIOUS"},
                         {.name = "other.jsp", .data = "<% clean too %>"},
                         {.name = "WEB-INF/shell.jsp", .data = "<% MEMBER_BLACK_A %>"},
                         {.name = "later.jsp", .data = "MEMBER_BLACK_B"},
                     });
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanWAR(war.string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Rule, "member_black_a");  // the fifth member was never scanned
  EXPECT_EQ(r.FileName, war.string());
  // The digest and size are those of the matching member, while FileName stays that of the
  // archive. The size is 3 + 14 + 3 = 20 bytes.
  EXPECT_EQ(r.MD5, Md5Hex("<% MEMBER_BLACK_A %>"));
  EXPECT_EQ(r.Size, 20);
  // SubName is the member's path relative to TMP_DIR, so it starts with the extraction directory.
  // Only the prefix and the ending are checked because the rest of that directory's name is not
  // fixed.
  EXPECT_TRUE(r.SubName.starts_with("szipproc_")) << r.SubName;
  EXPECT_TRUE(r.SubName.ends_with("/WEB-INF/shell.jsp")) << r.SubName;
  EXPECT_EQ(r.Decoder, "");
}

TEST_F(LanguageScanTest, ArchiveKeepsTheLastSuspiciousMember) {
  const fs::path jar = tmp_.path() / "lib.jar";
  test::MakeZip(jar, {
                         {.name = "a.class", .data = "MEMBER_SUSPICIOUS one"},
                         {.name = "b.class", .data = "MEMBER_SUSPICIOUS two"},
                         {.name = "c.class", .data = "clean"},
                     });
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanWAR(jar.string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_SUSP);
  // The two suspicious members differ in content, so the digest tells which was kept. The clean
  // member after them must not clear the finding.
  EXPECT_EQ(r.MD5, Md5Hex("MEMBER_SUSPICIOUS two"));
}

TEST_F(LanguageScanTest, ArchiveWithoutFindingsIsTheEmptyResult) {
  const fs::path jar = tmp_.path() / "clean.jar";
  test::MakeZip(jar, {{.name = "a.class", .data = "nothing"}, {.name = "META-INF/", .dir = true}});
  ScanResult r;
  r.FileName = "stale";
  ASSERT_TRUE(Scanner().ScanWAR(jar.string(), &r).ok());
  EXPECT_EQ(r, ScanResult{});
  // Not a zip at all, or gone: the same.
  ASSERT_TRUE(Scanner().ScanWAR(File("fake.ear", "MEMBER_BLACK_A"), &r).ok());
  // The fake archive contains a black marker in plain sight, so an empty result shows that the
  // archive's own bytes are not matched. Unlike ScanPHP and ScanASP with a decoder, ScanWAR
  // reports a missing file as success.
  EXPECT_EQ(r, ScanResult{});
  ASSERT_TRUE(Scanner().ScanWAR((tmp_.path() / "gone.war").string(), &r).ok());
  EXPECT_EQ(r, ScanResult{});
}

TEST_F(LanguageScanTest, ArchiveMembersLeavingTheDirectoryAreScannedInside) {
  const fs::path war = tmp_.path() / "evil.war";
  test::MakeZip(war, {{.name = "../../x.php", .data = "MEMBER_BLACK_A"}});
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanWAR(war.string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  // Cuts off the extraction directory, leaving the name under which the member was written.
  const std::string sub = r.SubName.substr(r.SubName.find('/') + 1);
  EXPECT_TRUE(sub.starts_with("clean_")) << r.SubName;
  // From an extraction directory directly under extract_parent_, two steps up end in the test's
  // own directory. The next check looks one level higher still.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.php"));
  EXPECT_FALSE(fs::exists(extract_parent_.parent_path().parent_path() / "x.php"));

  const fs::path abs = tmp_.path() / "abs.war";
  const fs::path target = tmp_.path() / "planted.jsp";
  test::MakeZip(abs, {{.name = target.string(), .data = "MEMBER_BLACK_B"}});
  ASSERT_TRUE(Scanner().ScanWAR(abs.string(), &r).ok());
  EXPECT_EQ(r.Rule, "member_black_b");
  // The absolute name is rebuilt below the extraction directory, so it appears whole at the end of
  // SubName while the real target stays absent.
  EXPECT_TRUE(r.SubName.ends_with(target.string())) << r.SubName;
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(LanguageScanTest, ArchiveSymlinkEntryWritesNothingOutside) {
  const fs::path war = tmp_.path() / "link.war";
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // The first entry is a symbolic link whose data is its target. If it were created as a link,
  // writing the second entry would follow it into the outside directory.
  test::MakeZip(war, {
                         {.name = "ln", .data = outside.string(), .unix_mode = S_IFLNK | 0777},
                         {.name = "ln/shell.jsp", .data = "MEMBER_BLACK_A"},
                     });
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanWAR(war.string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(LanguageScanTest, OversizedOrDamagedArchivesEndQuietly) {
  // Declares more than 64 GiB: nothing is extracted, not even the black member.
  const fs::path big = tmp_.path() / "big.war";
  std::vector<ZipEntry> entries{{.name = "shell.jsp", .data = "MEMBER_BLACK_A", .store = true}};
  // Seventeen entries at 0xFFFFFFFE bytes each declare 68 GiB less 34 bytes. Sixteen would stay 32
  // bytes short of 64 GiB. In the ZIP format 0xFFFFFFFF would instead mark a size held in the
  // Zip64 field.
  for (int i = 0; i < 17; ++i) entries.push_back({.name = "b" + std::to_string(i), .data = "b", .store = true});
  test::MakeZip(big, entries);
  test::DeclareSizes(big, 1, 0xFFFFFFFEu);
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanWAR(big.string(), &r).ok());
  EXPECT_EQ(r, ScanResult{});

  // A damaged member does not end the walk: a shell after it is still found.
  const fs::path damaged = tmp_.path() / "damaged.war";
  // The member is stored uncompressed, so this text stands in the archive unchanged and can be
  // located for damage. It holds a black marker of its own, so the digest checked below also
  // proves that the damaged member was not the one reported.
  const std::string bad = "DAMAGED-MEMBER-MEMBER_BLACK_B-CONTENT";
  test::MakeZip(damaged, {
                             {.name = "first.jsp", .data = "MEMBER_SUSPICIOUS"},
                             {.name = "bad.jsp", .data = bad, .store = true},
                             {.name = "after.jsp", .data = "MEMBER_BLACK_A"},
                         });
  test::Corrupt(damaged, bad);
  ASSERT_TRUE(Scanner().ScanWAR(damaged.string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.MD5, Md5Hex("MEMBER_BLACK_A"));
}

TEST_F(LanguageScanTest, WithoutTmpDirTheSystemTemporaryDirectoryIsUsed) {
  const fs::path sys_tmp = tmp_.path() / "systmp";
  fs::create_directories(sys_tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because the setenv call below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", sys_tmp.c_str(), 1);
  ::unsetenv("TMP_DIR");
  // Read again now that TMP_DIR is unset, replacing the policy SetUp made with it.
  policy_ = ScanPolicy::FromEnvironment();
  const fs::path war = tmp_.path() / "t.war";
  test::MakeZip(war, {{.name = "x.jsp", .data = "MEMBER_BLACK_A"}});
  ScanResult r;
  ASSERT_TRUE(Scanner().ScanWAR(war.string(), &r).ok());
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.SubName, "");  // no TMP_DIR to be relative to
  // TearDown looks only under extract_parent_, so cleanup in this directory needs its own check.
  EXPECT_TRUE(test::ExtractionDirsIn(sys_tmp).empty());
}

// --- Concurrency and dispatch ------------------------------------------

TEST_F(LanguageScanTest, WorkersDecodeConcurrently) {
  policy_.asp_decoder = std::make_shared<decode::ASPDecode>();
  InstallPhpPrinting("PHP_DECODED_PAYLOAD");
  const std::string asp = File("c.asp", "<%" + test::EncodedBlock("eval request(\"x\")") + "%>");
  const std::string php = File("c.php", "<?php echo 1; ?>");
  const fs::path war = tmp_.path() / "c.war";
  test::MakeZip(war, {{.name = "a.jsp", .data = "MEMBER_SUSPICIOUS"}, {.name = "b.jsp", .data = "MEMBER_BLACK_A"}});
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  // All four threads share this one policy and with it the same two decoder objects, while each
  // builds its own scanner.
  const auto policy = std::make_shared<const ScanPolicy>(policy_);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto w = FileScanner::New(rules_, policy);
      if (!w.ok()) {
        ++wrong;
        return;
      }
      for (int i = 0; i < 10; ++i) {
        ScanResult a, p, z;
        (*w)->ScanASP(asp, &a);
        (*w)->ScanPHP(php, &p);
        (*w)->ScanWAR(war.string(), &z);
        if (a.Decoder != "ASP" || p.Decoder != "PHP" || z.Rule != "member_black_a") ++wrong;
      }
    });
  }
  // Clearing the vector joins the threads, so the count is final when it is read. The vector is
  // declared before wrong and policy and would otherwise outlive both, while the threads use them
  // by reference.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LanguageDispatch, ScanRunSendsFilesToTheirPaths) {
  YaraLibrary yara;
  test::TempDir tmp;
  auto scanner = NewScanner(test::CompileRules(kRules), std::nullopt);
  ASSERT_TRUE(scanner.ok());
  const fs::path root = tmp.path() / "www";
  const std::string encoded = "<%" + test::EncodedBlock("eval request(\"cmd\")") + "%>";
  // The upper-case extensions here and on the archive show that the choice of path ignores case.
  // The .aspx and .phtml files hold the same content as their decoded neighbours but must take the
  // plain path and stay white.
  tmp.Write("www/a.PHP", "<?php echo 1; ?>");
  tmp.Write("www/b.asp", encoded);
  tmp.Write("www/c.aspx", encoded);  // no decoding for .aspx
  tmp.Write("www/d.phtml", "<?php echo 1; ?>");
  test::MakeZip(root / "e.WAR", {{.name = "x.jsp", .data = "MEMBER_BLACK_A"}});
  auto decoder = tmp.Write("dec.sh", "#!/bin/sh\nprintf PHP_DECODED_PAYLOAD\n");
  ::chmod(decoder.c_str(), 0755);

  ScanOption opt;
  opt.PHPBin = decoder.string();
  // No such cache exists, so the local judger cannot be opened. That matters because it would drop
  // white results, and two of the checks below expect white files in the output.
  opt.CacheName = (tmp.path() / "no-cache.db").string();
  auto scan = (*scanner)->NewScan(opt);
  ASSERT_TRUE(scan.ok());
  const ScanPolicy& policy = static_cast<NScan&>(**scan).policy();
  // Fatal, because the decoder is dereferenced next.
  ASSERT_NE(policy.php_decoder, nullptr);
  EXPECT_EQ(policy.php_decoder->Name(), "PHP");
  EXPECT_EQ(policy.asp_decoder->Name(), "ASP");
  (*scan)->PreScan({root.string()});
  std::map<std::string, ScanResult> by_name;
  // The scan runs beside the two reading loops, which go on until Pop returns nothing after Close.
  // Both threads are declared after scan, so they are joined before it is destroyed.
  std::jthread runner([&] {
    (*scan)->Run();
    (*scan)->Close();
  });
  std::jthread percent([&] {
    while ((*scan)->Percent().Pop()) {
    }
  });
  while (auto r = (*scan)->Output().Pop()) by_name[fs::path((*r)->FileName).filename().string()] = **r;
  runner.join();
  EXPECT_EQ(by_name["a.PHP"].Decoder, "PHP");
  EXPECT_EQ(by_name["a.PHP"].Type, RTYPE_BLACK);
  EXPECT_EQ(by_name["b.asp"].Decoder, "ASP");
  EXPECT_EQ(by_name["b.asp"].Type, RTYPE_BLACK);
  EXPECT_EQ(by_name["c.aspx"].Type, RTYPE_WHITE);
  EXPECT_EQ(by_name["d.phtml"].Type, RTYPE_WHITE);
  EXPECT_EQ(by_name["e.WAR"].Type, RTYPE_BLACK);
  EXPECT_EQ(by_name["e.WAR"].Rule, "member_black_a");
}

TEST(LanguageDispatch, MissingPhpProgramInstallsNoDecoder) {
  YaraLibrary yara;
  test::TempDir tmp;
  auto scanner = NewScanner(test::CompileRules(kRules), std::nullopt);
  ASSERT_TRUE(scanner.ok());
  ScanOption opt;
  opt.PHPBin = (tmp.path() / "no-such-decoder").string();
  opt.CacheName = (tmp.path() / "no-cache.db").string();
  auto scan = (*scanner)->NewScan(opt);
  ASSERT_TRUE(scan.ok());
  // A decoder path that does not exist leaves the PHP decoder null without making NewScan fail.
  // The ASP decoder needs no outside program and is installed all the same.
  EXPECT_EQ(static_cast<NScan&>(**scan).policy().php_decoder, nullptr);
  EXPECT_NE(static_cast<NScan&>(**scan).policy().asp_decoder, nullptr);
  (*scan)->PreScan({});
  // Even with nothing to scan, the run is carried through to Close. The test can finish only if
  // both reading loops are released.
  std::jthread runner([&] {
    (*scan)->Run();
    (*scan)->Close();
  });
  std::jthread percent([&] {
    while ((*scan)->Percent().Pop()) {
    }
  });
  while ((*scan)->Output().Pop()) {
  }
}

}  // namespace
}  // namespace qx::engine
