/*
 * Tests that drive the scanner end to end: rule source is compiled, loaded into a RuleSet, paired
 * with a ScanPolicy in a FileScanner, and run over a temporary file or a memory buffer. The
 * returned ScanResult is then checked for verdict, rule name, matches, digest and fuzzy hash.
 * Helpers build that chain and pass a null along on failure, so each test asserts the pointer once
 * before scanning. A global test environment holds the YARA library for the whole run, since rules
 * are compiled and matched in nearly all the tests. Later tests cover the fuzzy-hash list, rule
 * versions, timeouts, damaged input, lifetimes and parallel scanning.
 */
#include "engine/file_scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yara.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rules/ssdeep.h"
#include "support/test_support.h"
#include "support/yara_rules.h"
#include "util/codec.h"

namespace qx::engine {
namespace {

// Keeps one YaraLibrary alive from before the first test until after the last, so compilers, rule
// sets and scanners created inside tests fall within its lifetime.
class YaraEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    library_ = std::make_unique<YaraLibrary>();
    // A fatal failure here makes GoogleTest skip the tests, so a library that did not start gives
    // one clear message instead of a failure in each test.
    ASSERT_TRUE(library_->status().ok()) << library_->status().ToString();
  }
  void TearDown() override { library_.reset(); }

 private:
  std::unique_ptr<YaraLibrary> library_;
};
// Registration happens during static initialisation, before RUN_ALL_TESTS runs. GoogleTest takes
// ownership of the object and deletes it, so it must not be freed here; the pointer exists only to
// give the call a place at namespace scope.
[[maybe_unused]] testing::Environment* const kYaraEnvironment =
    testing::AddGlobalTestEnvironment(new YaraEnvironment);

using test::CompileRules;
using test::DefineExternals;

// ASSERT macros cannot be used in a function that returns a value, so a load failure is recorded
// with EXPECT and signalled by a null result. Callers either assert the pointer or hand it to
// ScannerOver, which accepts null.
std::shared_ptr<RuleSet> MustRules(const std::string& source) {
  auto rules = RuleSet::Load(CompileRules(source));
  EXPECT_TRUE(rules.ok()) << rules.status().ToString();
  return rules.ok() ? std::shared_ptr<RuleSet>(std::move(*rules)) : nullptr;
}

// Null rules give a null scanner without a further failure, because MustRules has already recorded
// the cause. The policy is taken by value and moved into a shared const object, so a caller can
// change its own copy afterwards without affecting this scanner.
std::unique_ptr<FileScanner> ScannerOver(std::shared_ptr<const RuleSet> rules, ScanPolicy policy = {}) {
  if (!rules) return nullptr;
  auto scanner = FileScanner::New(std::move(rules), std::make_shared<const ScanPolicy>(std::move(policy)));
  EXPECT_TRUE(scanner.ok()) << scanner.status().ToString();
  return scanner.ok() ? std::move(*scanner) : nullptr;
}

std::unique_ptr<FileScanner> MustScanner(const std::string& source) { return ScannerOver(MustRules(source)); }

// Deterministic, high-entropy bytes: enough variety for a fuzzy hash.
std::string NoiseBytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (auto& c : out) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined, so a seed gives the same bytes
    // on every platform. With seed 1 the first x is 1103527590.
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
    // periods. For x = 1103527590 the shift gives 16838, whose low byte is 0xC6.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Scans `sample` as a file and as memory; both must name `rule_name`.
void ExpectRuleHit(const std::string& rule_source, const std::string& sample,
                   const std::string& rule_name) {
  SCOPED_TRACE(rule_name);
  auto scanner = MustScanner(rule_source);
  ASSERT_TRUE(scanner);
  // An empty rule_name turns the helper into a negative check, since Rule stays empty when nothing
  // matched. The same expectation is repeated below through ScanFile, so the two entry points
  // cannot drift apart.
  EXPECT_EQ(scanner->ScanMemory(sample, false).Rule, rule_name);
  test::TempDir dir;
  const auto path = dir.Write("sample", sample);
  ScanResult result;
  ASSERT_TRUE(scanner->ScanFile(path.string(), &result).ok());
  EXPECT_EQ(result.Rule, rule_name);
}

// The second call uses the same rule on a sample without the string, which shows that the helper
// can also tell a miss from a hit.
TEST(FileScannerTest, ExpectRuleHitFindsNamedRule) {
  ExpectRuleHit(R"(rule eval_post { strings: $a = "eval($_POST" condition: $a })",
                "<?php eval($_POST['x']); ?>", "eval_post");
  ExpectRuleHit(R"(rule eval_post { strings: $a = "eval($_POST" condition: $a })",
                "<?php echo 1; ?>", "");
}

// One row of the table below: a metadata fragment pasted into a rule, and the verdict that rule
// must give when it matches.
struct HandleCase {
  std::string handle_meta;
  RTYPE type;
};

// The sign of the handle decides: above zero is black, zero is suspicious, below zero is white. A
// missing or wrongly typed handle counts as zero. Narrowing comes before the sign test, so
// 4294967297, which is 2^32 + 1, becomes 1 and is black.
TEST(FileScannerTest, HandleDecidesType) {
  const HandleCase cases[] = {
      {"handle = 1", RTYPE_BLACK},
      {"handle = 20", RTYPE_BLACK},
      {"handle = 0", RTYPE_SUSP},
      {"handle = -1", RTYPE_WHITE},
      {"", RTYPE_SUSP},                   // no handle: 0
      {"handle = \"1\"", RTYPE_SUSP},     // text where an integer belongs: ignored
      {"handle = true", RTYPE_SUSP},      // boolean: ignored
      {"handle = 4294967297", RTYPE_BLACK},  // narrowed to 32 bits: 1
      {"handle = 4294967296", RTYPE_SUSP},   // narrowed to 32 bits: 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle_meta);
    // The fragment follows the description, so an empty one still leaves a valid meta section.
    auto scanner = MustScanner("rule r { meta: description = \"疑似后门\" " + c.handle_meta +
                               " strings: $a = \"needle\" condition: $a }");
    ASSERT_TRUE(scanner);
    const ScanResult r = scanner->ScanMemory("hay needle hay", false);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Judge, JTYPE_YARA);
    EXPECT_EQ(r.Rule, "r");  // filled whatever the verdict
    EXPECT_EQ(r.Description, "疑似后门");
    ASSERT_EQ(r.Matched.size(), 1u);
    // The four bytes of "hay " precede the string, hence offset 4.
    EXPECT_EQ(r.Matched[0], (YrMatch{"$a", 4, "needle", 0}));
  }
}

// Both rules match, and the black one even matches earlier in the data, at offset 0. The verdict
// still comes from the rule declared first: severity and match position play no part, and only the
// deciding rule's strings are listed.
TEST(FileScannerTest, FirstReportedRuleDecides) {
  auto scanner = MustScanner(R"(
    rule first_susp { meta: handle = 0 strings: $x = "abc" condition: $x }
    rule second_black { meta: handle = 1 strings: $y = "xyz" condition: $y })");
  ASSERT_TRUE(scanner);
  const ScanResult r = scanner->ScanMemory("xyz abc", false);
  EXPECT_EQ(r.Type, RTYPE_SUSP);
  EXPECT_EQ(r.Rule, "first_susp");
  ASSERT_EQ(r.Matched.size(), 1u);
  EXPECT_EQ(r.Matched[0].Name, "$x");
  EXPECT_EQ(r.Matched[0].Offset, 4u);
}

TEST(FileScannerTest, MetadataFieldsCopied) {
  auto scanner = MustScanner(R"(
    rule meta_rule {
      meta:
        description = "一句话木马" handle = 2 author = "lab" decode = 1 date = "2024-01-02"
        parttern = "eval" lang = "php" tag = "t1" other = "ignored" version = "9"
      strings: $a = "x"
      condition: $a
    })");
  ASSERT_TRUE(scanner);
  // The second argument asks for the MD5 digest, which is checked further down.
  const ScanResult r = scanner->ScanMemory("x", true);
  EXPECT_EQ(r.Description, "一句话木马");
  EXPECT_EQ(r.Handle, 2);
  EXPECT_EQ(r.Author, "lab");
  EXPECT_EQ(r.Decode, 1);
  EXPECT_EQ(r.Date, "2024-01-02");
  // The metadata key that feeds Pattern is spelled "parttern" in the rule text. The scanner looks
  // for that spelling, so tidying it on one side only would leave the field empty.
  EXPECT_EQ(r.Pattern, "eval");
  EXPECT_EQ(r.Lang, "php");
  EXPECT_EQ(r.Tag, "t1");
  EXPECT_EQ(r.Rule, "meta_rule");
  EXPECT_EQ(r.Version, "");  // not taken from metadata
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.MD5, "9dd4e461268c8034f5c8564e155c67a6");
  // One byte was scanned, yet Size stays 0: a memory scan does not fill it, whereas a file scan
  // does.
  EXPECT_EQ(r.Size, 0);
  EXPECT_TRUE(r.Ssdeep.empty());
}

// The strings are declared in the reverse of their order in the data, so declaration order cannot
// pass by accident. Two dots put CCC at 2, three more put BBB at 8 and four more put AAA at 15.
// The hex string is reported by its matched bytes, like the text ones.
TEST(FileScannerTest, MatchedStringsSortedByOffset) {
  auto scanner = MustScanner(R"(
    rule order { meta: handle = 1
      strings: $a = "AAA" $b = "BBB" $c = { 43 43 43 }
      condition: all of them })");
  ASSERT_TRUE(scanner);
  const ScanResult r = scanner->ScanMemory("..CCC...BBB....AAA", false);
  const YR_MACHED want = {{"$c", 2, "CCC", 0}, {"$b", 8, "BBB", 0}, {"$a", 15, "AAA", 0}};
  EXPECT_EQ(r.Matched, want);
}

// The string occurs at offsets 0, 3 and 6, but only the one at 0 is reported. Code that reads
// Matched must not take its length for an occurrence count.
TEST(FileScannerTest, FastModeReportsFirstOccurrenceOnly) {
  auto scanner =
      MustScanner(R"(rule rep { meta: handle = 1 strings: $a = "ab" condition: $a })");
  ASSERT_TRUE(scanner);
  const ScanResult r = scanner->ScanMemory("ab ab ab", false);
  ASSERT_EQ(r.Matched.size(), 1u);
  EXPECT_EQ(r.Matched[0].Offset, 0u);
}

// A file that no rule matches still gets a filled result: name, size, MD5 and the YARA judge. The
// fuzzy hash stays empty because five bytes are below the 4096 needed for one.
TEST(FileScannerTest, NoMatchSmallFileIsWhiteWithDigestOnly) {
  auto scanner = MustScanner(R"(rule r { strings: $a = "needle" condition: $a })");
  ASSERT_TRUE(scanner);
  test::TempDir dir;
  const auto path = dir.Write("a.php", "hello");
  ScanResult r;
  ASSERT_TRUE(scanner->ScanFile(path.string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Judge, JTYPE_YARA);
  EXPECT_EQ(r.Rule, "");
  EXPECT_EQ(r.Ssdeep, "");
  EXPECT_EQ(r.MD5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(r.Size, 5);
  EXPECT_EQ(r.FileName, path.string());
}

TEST(FileScannerTest, UnreadableOrIrregularFileYieldsWhiteResultAndError) {
  // This rule matches any content, so an empty Rule in the results below proves that matching
  // never ran.
  auto scanner = MustScanner(R"(rule r { condition: true })");
  ASSERT_TRUE(scanner);
  test::TempDir dir;
  const std::string missing = (dir.path() / "gone.php").string();
  ScanResult r;
  const Status err = scanner->ScanFile(missing, &r);
  EXPECT_FALSE(err.ok());
  // The result is filled in even when the scan fails, so a caller can report which path the error
  // belongs to.
  EXPECT_EQ(r.FileName, missing);
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.MD5, "");
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.Rule, "");

  // Whatever is not a regular file is never read (a FIFO would block, a
  // device would never end): white, no digest, and an error saying why.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  // The link points at a file that was never created. Following it would therefore end in
  // NotFound, which is how the loop below tells a refused link from a followed one.
  std::filesystem::create_symlink(dir.path() / "gone.php", dir.path() / "link.php");
  for (const std::string& odd : {dir.path().string(), (dir.path() / "fifo").string(), std::string("/dev/zero"),
                                 (dir.path() / "link.php").string()}) {
    SCOPED_TRACE(odd);
    ScanResult d;
    const Status st = scanner->ScanFile(odd, &d);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.IsNotFound()) << "a link is refused as a link, not followed";
    EXPECT_EQ(d.Type, RTYPE_WHITE);
    EXPECT_EQ(d.MD5, "");
    EXPECT_EQ(d.Rule, "");
  }
}

// An empty file is not a special case that skips matching: the filesize condition is evaluated and
// decides the verdict. The rule has no strings, so Matched is empty although a rule hit, and the
// digest is the well-known MD5 of no input.
TEST(FileScannerTest, EmptyFileIsScanned) {
  auto scanner = MustScanner(R"(rule always { meta: handle = 1 condition: filesize == 0 })");
  ASSERT_TRUE(scanner);
  test::TempDir dir;
  ScanResult r;
  ASSERT_TRUE(scanner->ScanFile(dir.Write("empty", "").string(), &r).ok());
  EXPECT_EQ(r.MD5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(r.Rule, "always");
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_TRUE(r.Matched.empty());
}

// Single-read results equal the separate digest, rule and fuzzy-hash reads,
// below and above the size at which files are mapped.
TEST(FileScannerTest, SingleReadMatchesSeparateComputations) {
  auto scanner = MustScanner(R"(rule tail { meta: handle = 1 strings: $m = "TAILMARK" condition: $m })");
  ASSERT_TRUE(scanner);
  test::TempDir dir;
  // The sizes straddle the limits that matter: 4095 and 4096 lie on either side of the fuzzy-hash
  // minimum, and 3 MiB and 9 MiB both exceed the 2 MiB that ScanFile hashes. Changing a limit in
  // the scanner means choosing new sizes here.
  const size_t sizes[] = {0, 100, 4095, 4096, 10000, 3u << 20, 9u << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content = NoiseBytes(size, static_cast<uint32_t>(size));
    // The marker overwrites the last eight bytes instead of being appended, so the file keeps
    // exactly the size under test. The empty file has no room for it and is expected to match
    // nothing.
    if (size >= 8) content.replace(size - 8, 8, "TAILMARK");
    const auto path = dir.Write("f" + std::to_string(size), content).string();
    ScanResult r;
    ASSERT_TRUE(scanner->ScanFile(path, &r).ok());
    const FileMD5 md5 = GetFileMD5(path);
    ASSERT_TRUE(md5.ok);
    EXPECT_EQ(r.MD5, md5.MD5);
    EXPECT_EQ(r.MD5, Md5Hex(content));
    EXPECT_EQ(r.Size, md5.Size);
    EXPECT_EQ(r.Size, static_cast<int64_t>(size));
    std::ifstream in(path, std::ios::binary);
    // The stream version receives the size found by the scan and must stop at the same window, or
    // the two hashes would differ for the files above 2 MiB.
    EXPECT_EQ(r.Ssdeep, GetStreamSsdeep(in, r.Size));
    if (size >= 4096) {
      // 2 << 20 is 2097152 bytes. substr clamps to the content's length, so the 4096 and 10000
      // byte files are hashed whole.
      auto want = rules::FuzzyHash(std::string_view(content).substr(0, 2 << 20));
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(r.Ssdeep, *want);
    } else {
      EXPECT_EQ(r.Ssdeep, "");
    }
    // The rules see the whole file, past the fuzzy-hash window too.
    if (size >= 8) {
      EXPECT_EQ(r.Rule, "tail");
      ASSERT_EQ(r.Matched.size(), 1u);
      // For the 9 MiB file this is offset 9437176, far beyond the hashed window, so a scanner that
      // matched only the hashed bytes would fail here.
      EXPECT_EQ(r.Matched[0].Offset, size - 8);
    }
  }
}

// Large files are mapped; one that another process cuts short faults on the
// lost pages. Scanning must survive that (run in a child: a fault kills it).
TEST(FileScannerTest, MappedFileTruncatedDuringScanDoesNotCrash) {
#if defined(__SANITIZE_THREAD__)
  // libyara leaves its SIGBUS handler by siglongjmp; the race checker then
  // takes every later call of that thread for one made inside the handler.
  GTEST_SKIP() << "recovery by siglongjmp is not modelled by ThreadSanitizer";
#endif
  test::TempDir dir;
  // 32 MiB is chosen to be well into the sizes that are mapped, and to make each pass long enough
  // for a truncation to land in the middle of it.
  const size_t size = 32u << 20;
  const auto path = dir.Write("shrinking", NoiseBytes(size, 3)).string();
  auto scanner = MustScanner(R"(rule any_x { meta: handle = 1 strings: $m = "NEVERTHERE" condition: $m })");
  ASSERT_TRUE(scanner);
  // The block runs in a child process. It reaches exit code 0 only if all the scans return; a
  // fault would end the child with a signal and fail the expectation, while the test program
  // itself goes on.
  EXPECT_EXIT(
      {
        std::atomic<bool> stop{false};
        std::thread cutter([&] {
          // Switches the file between empty and full length until the scans are done. A regrown
          // file reads as zeros, so the content changes as well as the length.
          while (!stop.load()) {
            (void)::truncate(path.c_str(), 0);
            // The short pauses leave the file in each state for a while, so that a scan can open
            // it at full length and then lose its pages.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            (void)::truncate(path.c_str(), static_cast<off_t>(size));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        });
        for (int i = 0; i < 40; ++i) {
          // Status and result are ignored on purpose: what a scan sees depends on timing, and only
          // survival is being tested.
          ScanResult r;
          (void)scanner->ScanFile(path, &r);
          (void)GetFileSsdeep(path);
        }
        stop = true;
        cutter.join();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Unlike ScanFile, which hashes at most the first 2 MiB, GetFileSsdeep hashes all 3 MiB here, so
// the two can differ for the same large file. A file that is too small and one that is missing
// both give an empty string, so callers cannot tell them apart by the result.
TEST(FileScannerTest, FileSsdeepCoversWholeFile) {
  test::TempDir dir;
  const std::string content = NoiseBytes(3 << 20, 7);
  const auto path = dir.Write("big", content).string();
  auto whole = rules::FuzzyHash(content);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(GetFileSsdeep(path), *whole);
  EXPECT_EQ(GetFileSsdeep(dir.Write("small", "abc").string()), "");
  EXPECT_EQ(GetFileSsdeep((dir.path() / "none").string()), "");
}

TEST(FileScannerTest, MemoryAndStreamSsdeepEdges) {
  EXPECT_EQ(GetMemSsdeep(std::string(100, 'a')), "");
  const std::string noise = NoiseBytes(5000);
  EXPECT_EQ(GetMemSsdeep(noise), *rules::FuzzyHash(noise));
  // The stream ends after 4000 bytes although 5000 are announced, and the result is empty rather
  // than a hash of the part that was read.
  std::istringstream short_stream(noise.substr(0, 4000));
  EXPECT_EQ(GetStreamSsdeep(short_stream, 5000), "");
  // The reverse case: the stream holds 5000 bytes, but the announced size of 4095 is one below the
  // minimum, and that alone prevents a hash.
  std::istringstream small_size(noise);
  EXPECT_EQ(GetStreamSsdeep(small_size, 4095), "");
  std::istringstream full(noise);
  EXPECT_EQ(GetStreamSsdeep(full, 5000), *rules::FuzzyHash(noise));
}

TEST(FileScannerTest, FileMD5OfMissingFile) {
  const FileMD5 md5 = GetFileMD5("/nonexistent/qx/file");
  // Failure is reported by ok, not by the size: an empty file also has Size 0, but its digest is
  // not empty.
  EXPECT_FALSE(md5.ok);
  EXPECT_EQ(md5.MD5, "");
  EXPECT_EQ(md5.Size, 0);
  EXPECT_EQ(Md5Hex("hello"), "5d41402abc4b2a76b9719d911017c592");
}

// Builds one line of the fuzzy-hash list: id, hash, language, category. Fields are joined without
// quoting, so none may contain a comma or a newline; ssdeep hashes use neither.
std::string CsvLine(int id, const std::string& hash, const std::string& lang,
                    const std::string& category) {
  return std::to_string(id) + "," + hash + "," + lang + "," + category + "\n";
}

TEST(FileScannerTest, FuzzyHashListMatchTurnsBlackLastEntryDecides) {
  const std::string content = NoiseBytes(20000, 42);
  const std::string hash = *rules::FuzzyHash(content);
  const std::string other = *rules::FuzzyHash(NoiseBytes(20000, 43));
  test::TempDir dir;
  const auto path = dir.Write("shell.jsp", content).string();

  auto rules = MustRules(R"(rule r { strings: $a = "never there" condition: $a })");
  ASSERT_TRUE(rules);
  // Entries 3 and 9 carry the file's own hash, entry 4 that of other noise, and entry 5 text that
  // is no hash. The malformed entry neither fails the load nor disturbs the comparison with those
  // after it.
  ASSERT_TRUE(rules
                  ->LoadSsdeepRules(CsvLine(3, hash, "php", "疑似php webshell") +
                                    CsvLine(4, other, "asp", "asp webshell") +
                                    CsvLine(5, "bad", "asp", "asp webshell") +
                                    CsvLine(9, hash, "jsp", "jsp webshell"))
                  .ok());
  auto scanner = ScannerOver(rules);
  ScanResult r;
  ASSERT_TRUE(scanner->ScanFile(path, &r).ok());
  EXPECT_EQ(r.Ssdeep, hash);
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Judge, JTYPE_LOCALSSDEEP);
  EXPECT_EQ(r.CloudType, RTYPE_BLACK);
  // Both matching entries are applied in list order. The later one overwrites the rule name and
  // language, so entry 9 decides these although entry 3 matched equally well.
  EXPECT_EQ(r.Rule, "rule_ssdeep_9");
  EXPECT_EQ(r.Lang, "jsp");
  // The first match set the category; the later one removed its "疑似".
  EXPECT_EQ(r.Description, "php webshell");
  // The match list holds a single entry for the deciding list entry, with the file's hash in place
  // of matched text and offset 0.
  EXPECT_EQ(r.Matched, (YR_MACHED{{"rule_ssdeep_9", 0, hash, 0}}));
}

// The YARA rule alone would give a suspicious verdict; the fuzzy-hash match then raises it to
// black. The description comes from the rule, not from the list's category, and loses one "疑似",
// while the language is replaced by the list's value with its letter case intact.
TEST(FileScannerTest, FuzzyHashMatchRewritesRuleDescription) {
  // The noise brings the content above 4096 bytes, without which there would be no fuzzy hash to
  // compare.
  const std::string content = "<?php /* SHELLMARK */ " + NoiseBytes(8000, 5);
  const std::string hash = *rules::FuzzyHash(content);
  auto rules = MustRules(R"(
    rule susp { meta: handle = 0 description = "疑似大马疑似" lang = "php"
                strings: $a = "SHELLMARK" condition: $a })");
  ASSERT_TRUE(rules);
  ASSERT_TRUE(rules->LoadSsdeepRules(CsvLine(1, hash, "PhP", "php webshell")).ok());
  auto scanner = ScannerOver(rules);
  test::TempDir dir;
  ScanResult r;
  ASSERT_TRUE(scanner->ScanFile(dir.Write("a.php", content).string(), &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Judge, JTYPE_LOCALSSDEEP);
  EXPECT_EQ(r.Description, "大马疑似");  // only the first occurrence goes
  EXPECT_EQ(r.Lang, "PhP");
  EXPECT_EQ(r.Rule, "rule_ssdeep_1");
  EXPECT_EQ(r.Handle, 0);  // the rule's other fields stay
}

TEST(FileScannerTest, FuzzyHashThreshold) {
  const std::string content = NoiseBytes(20000, 42);
  const auto file_hash = *rules::ParseSsdeep(*rules::FuzzyHash(content));
  // Same block size, first signature with its last character changed: a high
  // but imperfect score.
  std::string first = file_hash.first;
  // Swaps in a different character whatever the last one was; both A and B belong to the signature
  // alphabet, so the hash stays well formed.
  first.back() = first.back() == 'A' ? 'B' : 'A';
  // The second signature is left empty, so the score has to come from the altered first one.
  const std::string near = std::to_string(file_hash.block_size) + ":" + first + ":";
  const int score = *rules::SsdeepCompare(near, *rules::FuzzyHash(content));
  // The test needs an imperfect score: at 100, score + 1 would lie beyond the scale, and a very
  // low score would not stand for a near match.
  ASSERT_GT(score, 50);
  ASSERT_LT(score, 100);

  auto rules = MustRules(R"(rule r { strings: $a = "never there" condition: $a })");
  ASSERT_TRUE(rules);
  ASSERT_TRUE(rules->LoadSsdeepRules(CsvLine(1, near, "php", "php webshell")).ok());
  test::TempDir dir;
  const auto path = dir.Write("x", content).string();

  ScanPolicy policy;
  // One above the actual score must not match, while the scan further down with the threshold
  // equal to the score must. Together they pin the comparison as inclusive.
  policy.SetSsdeepThreshold(score + 1);
  ScanResult above;
  ASSERT_TRUE(ScannerOver(rules, policy)->ScanFile(path, &above).ok());
  EXPECT_EQ(above.Type, RTYPE_WHITE);

  policy.SetSsdeepThreshold(0);  // the default, not the previous value
  EXPECT_EQ(policy.ssdeep_threshold, 90);
  policy.SetSsdeepThreshold(score);
  ScanResult at;
  ASSERT_TRUE(ScannerOver(rules, policy)->ScanFile(path, &at).ok());
  EXPECT_EQ(at.Type, RTYPE_BLACK);
  EXPECT_EQ(at.Rule, "rule_ssdeep_1");
}

TEST(FileScannerTest, BadFuzzyHashListKeepsPreviousList) {
  auto rules = MustRules(R"(rule r { condition: false })");
  ASSERT_TRUE(rules);
  EXPECT_EQ(ScanPolicy{}.ssdeep_threshold, 90);
  ASSERT_TRUE(rules->LoadSsdeepRules(CsvLine(1, "3:abc:def", "php", "php webshell")).ok());
  // The first line has the required four fields but the second has three, and that fails the whole
  // load. The list loaded before stays in place.
  EXPECT_FALSE(rules->LoadSsdeepRules("1,a,b,c\n2,a,b\n").ok());
  ASSERT_EQ(rules->ssdeep_rules().size(), 1u);
  EXPECT_EQ(rules->ssdeep_rules()[0].SsdeepId, 1);
}

TEST(FileScannerTest, ScanMemoryTakesNoFuzzyHash) {
  auto set = MustRules(R"(rule r { condition: false })");
  ASSERT_TRUE(set);
  const std::string data = NoiseBytes(10000);
  // The list holds the hash of the very data scanned below. A memory scan that consulted it would
  // turn black, so the white verdict shows that it does not.
  ASSERT_TRUE(set->LoadSsdeepRules(CsvLine(1, *rules::FuzzyHash(data), "php", "x")).ok());
  auto scanner = ScannerOver(set);
  const ScanResult with = scanner->ScanMemory(data, true);
  EXPECT_EQ(with.Type, RTYPE_WHITE);
  EXPECT_EQ(with.MD5, Md5Hex(data));
  EXPECT_EQ(with.Size, 0);
  EXPECT_EQ(with.Ssdeep, "");
  // Without the flag no digest is computed, and the field is empty.
  EXPECT_EQ(scanner->ScanMemory(data, false).MD5, "");
}

// One way of defining the external variable: define is applied to the compiler before the rules
// are built, and want is the text rule_version() must return.
struct VersionCase {
  std::string name;
  DefineExternals define;
  std::string want;
};

// The version may be an integer, boolean, real or string variable and is always compared here as
// text. Reals appear without an exponent or trailing zeros: 3.0 becomes "3" and 1e-7 becomes
// "0.0000001".
TEST(FileScannerTest, RuleVersionKinds) {
  const VersionCase cases[] = {
      {"integer", [](YR_COMPILER* c) { yr_compiler_define_integer_variable(c, "rule_version", 7); },
       "7"},
      {"negative", [](YR_COMPILER* c) { yr_compiler_define_integer_variable(c, "rule_version", -3); },
       "-3"},
      {"boolean", [](YR_COMPILER* c) { yr_compiler_define_boolean_variable(c, "rule_version", 1); },
       "1"},
      {"real", [](YR_COMPILER* c) { yr_compiler_define_float_variable(c, "rule_version", 2.5); },
       "2.5"},
      {"whole real", [](YR_COMPILER* c) { yr_compiler_define_float_variable(c, "rule_version", 3.0); },
       "3"},
      {"tiny real", [](YR_COMPILER* c) { yr_compiler_define_float_variable(c, "rule_version", 1e-7); },
       "0.0000001"},
      {"text",
       [](YR_COMPILER* c) { yr_compiler_define_string_variable(c, "rule_version", "1.0.3"); },
       "1.0.3"},
      {"among others",
       [](YR_COMPILER* c) {
         // A longer, similar name is defined first, so a lookup by prefix would return 1 instead
         // of the wanted text.
         yr_compiler_define_integer_variable(c, "rule_versions", 1);
         yr_compiler_define_string_variable(c, "rule_version", "20240102");
       },
       "20240102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = RuleSet::Load(CompileRules("rule r { condition: true }", c.define));
    ASSERT_TRUE(rules.ok()) << rules.status().ToString();
    EXPECT_EQ((*rules)->rule_version(), c.want);
  }
}

// Matching has a time bound per file: a condition that would run for hours
// ends at the policy's timeout, and the file is reported as not fully
// scanned (Cancelled), not as clean and not as an error.
TEST(FileScannerTest, RulesThatRunTooLongAreCutAtThePolicyTimeout) {
  ScanPolicy policy;
  policy.rule_timeout_seconds = 1;
  // Both ranges include their ends, so the condition asks for 100001 times 100001 evaluations,
  // about ten billion. It has no strings: the time goes into evaluating the condition, not into
  // searching the content.
  auto scanner = ScannerOver(
      MustRules("rule endless { condition: for all i in (0..100000) : (for all j in (0..100000) : (i + j >= 0)) }"),
      policy);
  ASSERT_TRUE(scanner);
  test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  ScanResult r;
  const Status st = scanner->ScanFile(dir.Write("slow.txt", "content").string(), &r);
  EXPECT_TRUE(st.IsCancelled()) << st.ToString();
  // The bound is far above the one-second limit, so a slow or busy machine does not fail the test,
  // yet it still catches a timeout that has no effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.FileName, (dir.path() / "slow.txt").string());
  // The type is white, just as for a file that was scanned and matched nothing. Only the returned
  // status tells the two apart, so callers must check it.
  EXPECT_EQ(r.Type, RTYPE_WHITE);
}

TEST(FileScannerTest, MissingRuleVersionFailsConstruction) {
  // The name defined here lacks the underscore, which leaves rule_version undefined. Loading then
  // fails with NotFound instead of returning a set with an empty version.
  auto rules = RuleSet::Load(CompileRules("rule r { condition: true }", [](YR_COMPILER* c) {
    yr_compiler_define_string_variable(c, "ruleversion", "1");
  }));
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.status().ToString(), "NOT FOUND");
  EXPECT_TRUE(rules.status().IsNotFound());
}

TEST(FileScannerTest, DamagedRulesFailConstruction) {
  // Load also prints its error to standard output, and the exact line is part of what is tested.
  // The capture covers just this one call; the loads in the loop below print normally.
  testing::internal::CaptureStdout();
  auto damaged = RuleSet::Load("not compiled rules at all");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(printed, "[*]yara.ReadRules error= " + damaged.status().ToString() + "\n");
  std::string truncated = CompileRules("rule r { condition: true }");
  // Half of a valid image still has a genuine beginning, so the loader has to notice the missing
  // rest and cannot rely on the first bytes alone.
  truncated.resize(truncated.size() / 2);
  for (const std::string& damaged : {std::string(), std::string("not compiled rules at all"), truncated}) {
    auto rules = RuleSet::Load(damaged);
    ASSERT_FALSE(rules.ok());
    EXPECT_TRUE(rules.status().IsCorruption()) << rules.status().ToString();
  }
}

// A scanner keeps its rule set alive: the command may drop its own
// reference (the preload's owner ends) while workers still scan.
TEST(FileScannerTest, ScannerKeepsItsRuleSetAlive) {
  auto rules = MustRules(R"(rule r { meta: handle = 1 condition: true })");
  ASSERT_TRUE(rules);
  auto scanner = ScannerOver(rules);
  ASSERT_TRUE(scanner);
  // A weak pointer observes the rule set without owning it, so after the reset below the scanner's
  // reference is the only thing that can keep it from expiring.
  std::weak_ptr<RuleSet> weak = rules;
  rules.reset();
  EXPECT_FALSE(weak.expired());
  test::TempDir dir;
  const auto path = dir.Write("a", "x").string();
  ScanResult r;
  ASSERT_TRUE(scanner->ScanFile(path, &r).ok());
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  scanner.reset();
  // Once the scanner is gone the rule set must go too, which shows that no other reference was
  // left behind.
  EXPECT_TRUE(weak.expired());
}

TEST(FileScannerTest, PolicyDefaultsAndTmpDir) {
  ::setenv("TMP_DIR", "/var/tmp/qx", 1);
  // The variable is read during this call, so the policy keeps its path after the variable is
  // removed, while the next call finds nothing and leaves tmp_dir empty.
  const ScanPolicy policy = ScanPolicy::FromEnvironment();
  ::unsetenv("TMP_DIR");
  EXPECT_EQ(policy.tmp_dir, "/var/tmp/qx");
  EXPECT_EQ(ScanPolicy::FromEnvironment().tmp_dir, "");
  // 2 MiB, the same length as the window ScanFile hashes in the size test above; the decode limit
  // on the next line is 256 KiB.
  EXPECT_EQ(policy.max_file_size, 2097152);
  EXPECT_EQ(policy.max_decode_size, 262144);
  EXPECT_EQ(policy.ssdeep_threshold, 90);
  EXPECT_TRUE(policy.digest_white);
  EXPECT_EQ(policy.php_decoder, nullptr);
  EXPECT_EQ(policy.asp_decoder, nullptr);
}

// Workers share the rules and the list; each thread scans with its own.
TEST(FileScannerTest, WorkersScanConcurrently) {
  std::shared_ptr<const RuleSet> rules = MustRules(R"(
    rule even { meta: handle = 1 strings: $a = "EVEN" condition: $a }
    rule odd { meta: handle = 0 strings: $a = "ODD" condition: $a })");
  ASSERT_TRUE(rules);
  auto scanner = ScannerOver(rules);
  const auto policy = std::make_shared<const ScanPolicy>();
  test::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(
        dir.Write(std::to_string(i), NoiseBytes(6000, i) + (i % 2 ? "ODD" : "EVEN")).string());
  }
  // A single-threaded pass over the same files supplies the reference results for the workers.
  std::vector<ScanResult> expected(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) ASSERT_TRUE(scanner->ScanFile(paths[i], &expected[i]).ok());

  // Every worker gets its own list, sized in advance. Threads therefore write to separate elements
  // and nothing is reallocated while they run, so no lock is needed.
  std::vector<std::vector<ScanResult>> got(4, std::vector<ScanResult>(paths.size()));
  {
    // A jthread joins when destroyed, so the end of this block waits for all the workers. The
    // results may be read only after it, and the references captured by the lambdas rely on it as
    // well.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&rules, &policy, &paths, &out] {
        // The rules and the policy are shared between threads, but each one builds its own
        // scanner. A failed ASSERT in the lambda ends only that worker, and its empty results then
        // fail the comparison below.
        auto worker = FileScanner::New(rules, policy);
        ASSERT_TRUE(worker.ok());
        for (size_t i = 0; i < paths.size(); ++i) (*worker)->ScanFile(paths[i], &out[i]);
      });
    }
  }
  for (const auto& out : got) EXPECT_EQ(out, expected);
  // Confirms that the reference results are real hits: workers that all found nothing would
  // otherwise agree with a reference pass that found nothing either.
  EXPECT_EQ(expected[0].Rule, "even");
  EXPECT_EQ(expected[1].Rule, "odd");
}

}  // namespace
}  // namespace qx::engine
