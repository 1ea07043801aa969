/*
 * Follows the embedded files from their table entries through opened streams to compiled rules at
 * work. The first tests compare entries, streams and whole reads with one another, with the
 * recorded hashes and with files on disk, then damage copies of an entry to see how errors
 * surface. The later ones unwrap shell.rule, load the result into YARA through a read callback and
 * scan short samples, gathering matches through a second callback. YARA must be initialized before
 * rules are loaded and finalized after they are destroyed, so these tests declare YaraLib ahead of
 * the rules.
 */
#include "resources/resources.h"

#include <gtest/gtest.h>
#include <yara.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx_settings.h"
#include "rules/rule_container.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx::resources {
namespace {

// The last, short block makes read() fail but still leaves bytes in gcount(), hence the second
// condition: 5000 bytes arrive as 4096, then 904, then 0. A damaged stream ends the loop just as a
// finished one does, so callers that care check bad() afterwards.
std::string ReadStream(std::istream& in) {
  std::string out;
  std::array<char, 4096> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) out.append(buf.data(), in.gcount());
  return out;
}

// Names must match exactly: other case, another extension, an empty name and a trailing space all
// miss, with the same message from Open and ReadAll.
TEST(ResourcesTest, UnknownNamesAreNotFound) {
  for (std::string name : {"SSDEEP.RULE", "zh-CN.yml", "", "shell.rule "}) {
    Result<std::unique_ptr<std::istream>> s = Open(name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.status().ToString(), "Asset " + name + " not found");
    EXPECT_EQ(ReadAll(name).status().ToString(), "Asset " + name + " not found");
  }
}

TEST(ResourcesTest, TableHoldsTheEmbeddedFiles) {
  std::vector<std::string> names;
  for (const StaticFileEntry& e : StaticFiles()) {
    names.emplace_back(e.name);
    EXPECT_TRUE(e.file.mime.empty()) << e.name;
    EXPECT_GT(e.file.mtime.time_since_epoch().count(), 0) << e.name;
    // A SHA-256 digest is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(e.file.hash.size(), 64u) << e.name;
  }
  // Compares order as well as content, so embedding another file or moving an entry means changing
  // this list.
  EXPECT_EQ(names, (std::vector<std::string>{"shell.rule", "ssdeep.rule", "zh-CN.yaml", "php_decoder.so"}));
  // The decoding child's module: a shared object, stored compressed.
  const StaticFile* module = Find("php_decoder.so");
  ASSERT_NE(module, nullptr);
  EXPECT_GT(module->size, 0);
  Result<std::string> image = ReadAll("php_decoder.so");
  ASSERT_TRUE(image.ok()) << image.status().ToString();
  // The literal is split because E is itself a hex digit: in one piece, the escape would take it
  // in as a third digit.
  EXPECT_EQ(image->substr(0, 4), "\x7f" "ELF");
}

// For compressed entries, size and hash describe the content after decompression, not the stored
// bytes.
TEST(ResourcesTest, GzipEntriesDecompressToTheirSizeAndHash) {
  for (const char* name : {"ssdeep.rule", "zh-CN.yaml"}) {
    const StaticFile* f = Find(name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_GT(f->size, 0) << name;
    Result<std::unique_ptr<std::istream>> s = Open(name);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    const std::string content = ReadStream(**s);
    EXPECT_FALSE((*s)->bad()) << name;
    EXPECT_EQ(static_cast<int64_t>(content.size()), f->size) << name;
    EXPECT_EQ(Sha256Hex(content), f->hash) << name;
    EXPECT_EQ(content, test::ReadFile(test::SourceDir() / "rules" / name)) << name;
    Result<std::string> all = ReadAll(name);
    ASSERT_TRUE(all.ok()) << all.status().ToString();
    EXPECT_EQ(*all, content);
  }
}

// With no name or time in the header, the stored bytes depend on neither the source file's name
// nor its timestamp.
TEST(ResourcesTest, GzipHeadersCarryNoNameNoTimeAndMaximumCompression) {
  for (const char* name : {"ssdeep.rule", "zh-CN.yaml"}) {
    const std::string_view d = Find(name)->data;
    // The smallest frame worth looking at: a 10-byte header and an 8-byte trailer make 18 bytes.
    ASSERT_GE(d.size(), 18u) << name;
    EXPECT_EQ(d.substr(0, 3), "\x1f\x8b\x08") << name;
    EXPECT_EQ(d[3], '\0') << name << ": FLG (no name, comment or extra)";
    // Built with an explicit length, since a literal of zero bytes would compare as an empty
    // string.
    EXPECT_EQ(d.substr(4, 4), std::string(4, '\0')) << name << ": MTIME";
    EXPECT_EQ(d[8], '\x02') << name << ": XFL";
  }
}

TEST(ResourcesTest, ShellRuleIsStoredRaw) {
  const StaticFile* f = Find("shell.rule");
  ASSERT_NE(f, nullptr);
  // A size of 0 goes with an entry stored uncompressed. Its hash covers the stored bytes
  // themselves, and its length comes from data.
  EXPECT_EQ(f->size, 0);
  EXPECT_EQ(f->data.substr(0, 4), "QXSR");
  EXPECT_EQ(Sha256Hex(f->data), f->hash);
  Result<std::unique_ptr<std::istream>> s = Open("shell.rule");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadStream(**s), f->data);
  EXPECT_EQ(test::ReadFile(test::BinaryDir() / "generated" / "shell.rule"), f->data);
}

// Each round takes up to 7 bytes from one stream and 3 from the other, so on a long enough entry
// they stand at 21 and 9 after three rounds. A shared position or decompressor would leave gaps in
// both results.
TEST(ResourcesTest, TwoStreamsOnOneEntryAreIndependent) {
  for (const char* name : {"shell.rule", "ssdeep.rule", "zh-CN.yaml"}) {
    Result<std::unique_ptr<std::istream>> a = Open(name);
    Result<std::unique_ptr<std::istream>> b = Open(name);
    ASSERT_TRUE(a.ok() && b.ok()) << name;
    std::string ra, rb;
    char buf[7];
    // Interleave small reads, then finish each.
    for (int i = 0; i < 3; ++i) {
      (*a)->read(buf, sizeof buf);
      ra.append(buf, (*a)->gcount());
      (*b)->read(buf, 3);
      rb.append(buf, (*b)->gcount());
    }
    ra += ReadStream(**a);
    rb += ReadStream(**b);
    Result<std::string> all = ReadAll(name);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(ra, *all) << name;
    EXPECT_EQ(rb, *all) << name;
  }
}

// Seeks to the end to learn the length, then back to read the start, which needs a stream that
// supports both moves.
TEST(ResourcesTest, RawStreamsCanRewind) {
  Result<std::unique_ptr<std::istream>> s = Open("shell.rule");
  ASSERT_TRUE(s.ok());
  std::istream& in = **s;
  char head[4];
  in.seekg(0, std::ios::end);
  EXPECT_EQ(static_cast<std::size_t>(in.tellg()), Find("shell.rule")->data.size());
  in.seekg(0);
  in.read(head, 4);
  EXPECT_EQ(std::string_view(head, 4), "QXSR");
}

// Works on altered copies of a good entry, and separates damage that Open can see from damage that
// appears only while reading.
TEST(ResourcesTest, DamagedGzipEntries) {
  const StaticFile* good = Find("ssdeep.rule");
  ASSERT_NE(good, nullptr);
  const std::string data(good->data);

  // A bad header is reported by Open itself.
  std::string bad_magic = data;
  bad_magic[0] = 'x';
  StaticFile f = *good;
  f.data = bad_magic;
  EXPECT_EQ(OpenEntry(f).status().ToString(), "gzip: invalid header: incorrect header check");
  // Five bytes are fewer than the ten of a gzip header, so this fails before any content is
  // reached.
  std::string short_header = data.substr(0, 5);
  f.data = short_header;
  EXPECT_EQ(OpenEntry(f).status().ToString(), "gzip: invalid header: unexpected end of data");

  // Damage behind the header shows as a failed read of the stream.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"trailer checksum", data.substr(0, data.size() - 8) + std::string("\x01\x02\x03\x04", 4) + data.substr(data.size() - 4),
       "gzip: incorrect data check"},
      {"truncated", data.substr(0, data.size() - 3), "gzip: unexpected end of data"},
  };
  for (const auto& tc : cases) {
    f.data = tc.bytes;
    Result<std::unique_ptr<std::istream>> s = OpenEntry(f);
    ASSERT_TRUE(s.ok()) << tc.name << ": " << s.status().ToString();
    ReadStream(**s);
    // A stream can only show that it went bad. The reason is available from ReadEntry, which reads
    // the same entry and returns a status.
    EXPECT_TRUE((*s)->bad()) << tc.name;
    EXPECT_EQ(ReadEntry(f).status().ToString(), tc.error) << tc.name;
  }
}

// Ties YARA's global setup to a scope. Locals are destroyed in reverse order, so declaring this
// before the rules makes them go first.
struct YaraLib {
  YaraLib() { EXPECT_EQ(yr_initialize(), ERROR_SUCCESS); }
  ~YaraLib() { yr_finalize(); }
};

// unique_ptr skips its deleter for null, so a failed load needs no special handling.
struct RulesDelete {
  void operator()(YR_RULES* r) const { yr_rules_destroy(r); }
};
using RulesPtr = std::unique_ptr<YR_RULES, RulesDelete>;

// Only views the bytes: the string behind it must live until loading has finished.
struct ReadState {
  std::string_view data;
  std::size_t pos = 0;
};
// Follows fread's contract: the result counts whole items, not bytes. With 10 bytes left, size 4
// and count 5, n is min(5, 10 / 4) = 2, so 8 bytes are copied and 2 stay unread. A size of 0
// returns early because it would divide by zero.
size_t ReadFromString(void* ptr, size_t size, size_t count, void* user) {
  auto* st = static_cast<ReadState*>(user);
  if (size == 0) return 0;
  const std::size_t n = std::min(count, (st->data.size() - st->pos) / size);
  std::memcpy(ptr, st->data.data() + st->pos, n * size);
  st->pos += n * size;
  return n;
}

// Returns null after recording a failure, since a helper that returns a value cannot use ASSERT.
// Callers must check the pointer before scanning.
RulesPtr LoadEmbeddedRules() {
  Result<std::unique_ptr<std::istream>> s = Open("shell.rule");
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return nullptr;
  Result<std::string> compiled = rules::ruleDecrypt(**s);
  EXPECT_TRUE(compiled.ok()) << compiled.status().ToString();
  if (!compiled.ok()) return nullptr;
  EXPECT_EQ(compiled->substr(0, 4), "YARA");
  ReadState st{*compiled};
  YR_STREAM stream{};
  stream.user_data = &st;
  stream.read = &ReadFromString;
  YR_RULES* rules = nullptr;
  // The callback copies the bytes into memory YARA supplies, so compiled and st may go out of
  // scope once this returns.
  EXPECT_EQ(yr_rules_load_stream(&stream, &rules), ERROR_SUCCESS);
  return RulesPtr(rules);
}

TEST(EmbeddedRulesTest, ContainerUnwrapsToLoadableRulesWithRuleVersion) {
  YaraLib lib;
  RulesPtr rules = LoadEmbeddedRules();
  ASSERT_NE(rules, nullptr);
  bool found = false;
  // The table has no count. An entry of the null type marks its end.
  for (YR_EXTERNAL_VARIABLE* v = rules->ext_vars_table; v->type != EXTERNAL_VARIABLE_TYPE_NULL; ++v) {
    if (std::string_view(v->identifier) == "rule_version") {
      found = true;
      EXPECT_EQ(v->type, EXTERNAL_VARIABLE_TYPE_INTEGER);
      // Ties the version compiled into the rules to the program's own constant, so the two have to
      // change together.
      EXPECT_EQ(v->value.i, settings::kRuleVersion);
    }
  }
  EXPECT_TRUE(found);
}

// Holds copies, so hits can be inspected after the scan and do not point into the rules.
struct Hit {
  std::string rule;
  std::map<std::string, std::string> meta;
};

// Collects every matching rule, not just one: it returns CALLBACK_CONTINUE each time, and callers
// pick the front entry. Other messages, such as rules that did not match, are passed over.
int CollectFirst(YR_SCAN_CONTEXT*, int message, void* message_data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* hits = static_cast<std::vector<Hit>*>(user_data);
  const auto* rule = static_cast<YR_RULE*>(message_data);
  Hit hit{rule->identifier, {}};
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    // Integer values are turned into text, so a handle of 1 compares equal to "1" whether the rule
    // stores it as a number or as a string.
    hit.meta[meta->identifier] =
        meta->type == META_TYPE_INTEGER ? std::to_string(meta->integer) : std::string(meta->string);
  }
  hits->push_back(std::move(hit));
  return CALLBACK_CONTINUE;
}

// The final 0 means no time limit. Fast mode spares YARA from recording repeated matches of one
// string, which is enough because only rule names and metadata are read.
std::vector<Hit> Scan(YR_RULES* rules, std::string_view sample) {
  std::vector<Hit> hits;
  EXPECT_EQ(yr_rules_scan_mem(rules, reinterpret_cast<const uint8_t*>(sample.data()), sample.size(),
                              SCAN_FLAGS_FAST_MODE, &CollectFirst, &hits, 0),
            ERROR_SUCCESS);
  return hits;
}

// Only the first reported hit is compared, so the order in which YARA reports matches counts when
// a sample hits several rules.
TEST(EmbeddedRulesTest, OneLinerShellsHitTheirRules) {
  YaraLib lib;
  RulesPtr rules = LoadEmbeddedRules();
  ASSERT_NE(rules, nullptr);
  const struct {
    const char* sample;
    const char* rule;
    const char* handle;
  } cases[] = {
      {"<?php @eval($_POST['pass']);?>", "php_eval_request", "1"},
      {"<?php eval(base64_decode($_REQUEST['z'])); ?>", "php_eval_request", "1"},
      {"<?php assert($_REQUEST[\"c\"]); ?>", "php_eval_request", "1"},
      {"<?php preg_replace(\"/abc/e\", $_POST['x'], \"abc\"); ?>", "php_preg_replace_eval", "1"},
      {"<?php $_GET['f']($_POST['x']); ?>", "php_request_called", "1"},
      {"<?php system($_GET['cmd']); ?>", "php_command_request", "1"},
      {"<?php eval(gzinflate(base64_decode('S0lNzi8pLgEA'))); ?>", "php_eval_dynamic_decoder", "1"},
      {"<%execute(request(\"x\"))%>", "asp_eval_request", "1"},
      {"<%eval request(\"x\")%>", "asp_eval_request", "1"},
      {"<%Set s=CreateObject(\"WScript.Shell\"):Set e=s.Exec(\"cmd /c \" & Request(\"c\"))%>",
       "asp_command_shell", "1"},
      {"<%@ Page Language=\"Jscript\"%><%eval(Request.Item[\"z\"],\"unsafe\");%>", "asp_eval_request", "1"},
      {"<% System.Diagnostics.Process.Start(\"cmd.exe\", \"/c \" + Request.Form[\"c\"]); %>",
       "aspx_process_request", "1"},
      {"<% Runtime.getRuntime().exec(request.getParameter(\"cmd\")); %>", "jsp_exec_request", "1"},
      {"<% String c = request.getParameter(\"c\");\nProcess p = Runtime.getRuntime().exec(c); %>",
       "jsp_exec_request", "1"},
      // Different command functions probed in turn.
      {"<?php function run($c) { if (function_exists('exec')) { exec($c, $o); return $o; }\n"
       " if (function_exists('shell_exec')) return shell_exec($c);\n"
       " if (function_exists('system')) { ob_start(); system($c); return ob_get_clean(); }\n"
       " if (function_exists('passthru')) { passthru($c); } } ?>",
       "php_exec_fallback_chain", "1"},
  };
  for (const auto& tc : cases) {
    const std::vector<Hit> hits = Scan(rules.get(), tc.sample);
    // Must stop the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(hits.empty()) << tc.sample;
    const Hit& first = hits.front();
    EXPECT_EQ(first.rule, tc.rule) << tc.sample;
    EXPECT_EQ(first.meta.at("handle"), tc.handle) << tc.sample;
    const std::string& description = first.meta.at("description");
    // rfind with position 0 looks only at the start, so this is a prefix test. The prefix must be
    // present exactly when handle is "0". Each case above has "1", so here it must be absent.
    EXPECT_EQ(description.rfind("疑似", 0) == 0, std::string(tc.handle) == "0") << tc.sample;
    // Keys are looked up exactly as spelled here, so the rules' metadata must use the same
    // spelling, parttern included.
    for (const char* key : {"lang", "author", "decode", "date", "parttern", "tag"}) {
      EXPECT_TRUE(first.meta.count(key)) << tc.rule << " lacks " << key;
    }
  }
}

// The samples use functions and request data like those in the hits above, but without passing the
// request to code or command execution. The last one probes a single command function repeatedly,
// unlike the chain of different ones that has to match.
TEST(EmbeddedRulesTest, OrdinaryScriptsStayClean) {
  YaraLib lib;
  RulesPtr rules = LoadEmbeddedRules();
  ASSERT_NE(rules, nullptr);
  for (const char* sample : {
           "<?php echo htmlspecialchars($_POST['name']); ?>",
           "<?php $sum = eval('return 1 + 2;'); ?>",
           "<?php $v = preg_replace('/\\s+/', ' ', $_POST['text']); ?>",
           "<% Response.Write(Server.HTMLEncode(Request(\"name\"))) %>",
           "<% Set rs = Conn.Execute(Request.Form(\"sql\")) %>",
           "<% out.println(request.getParameter(\"q\")); %>",
           // A system-information page checking one command function again and again.
           "<?php if (function_exists('exec') && @exec('uname -o', $a)) {}\n"
           "if (function_exists('exec') && @exec('locale', $b)) {}\n"
           "if (function_exists('exec') && @exec('locale -k LC_CTYPE', $c)) {}\n"
           "if (function_exists('exec') && @exec('locale --message', $d)) {}\n"
           "if (!function_exists('proc_open')) { $e = 1; } ?>",
       }) {
    const std::vector<Hit> hits = Scan(rules.get(), sample);
    EXPECT_TRUE(hits.empty()) << sample << " hit " << (hits.empty() ? "" : hits.front().rule);
  }
}

}  // namespace
}  // namespace qx::resources
