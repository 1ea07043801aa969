// Runs `qx update` end to end: a copy of the built binary in a temporary
// directory updates itself from the development update service over HTTPS
// with a CA made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "qx_devupdate_service.h"
#include "qx_devupdate_tls.h"
#include "support/bsdiff_writer.h"
#include "support/http_server.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "util/codec.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// What every test needs and is slow to make: the TLS material and the
// release bytes derived from the built binary.
struct Fixtures {
  devupdate::DevTls tls;
  std::string old_exe;   // the built qx, as copied into each test
  std::string new_exe;   // release 1.9.0: the same program with a trailer
  std::string patch;     // old -> new
  std::string new_gz;
};

// The static pointer is filled by a lambda on the first call, so the TLS material, the patch and
// the gzip data are made once per process. The object is never deleted, so references to it stay
// valid until exit. A throw leaves the static unset, and the next caller tries again.
const Fixtures& Shared() {
  static const Fixtures* f = [] {
    auto* x = new Fixtures;
    auto tls = devupdate::MakeDevTls();
    if (!tls.ok()) throw std::runtime_error(tls.status().ToString());
    x->tls = *tls;
    x->old_exe = test::ReadFile(test::QxBinary());
    // Trailing bytes leave an ELF image runnable.
    const std::string tail = "\nqx release 1.9.0\n";
    x->new_exe = x->old_exe + tail;
    // Applied to old_exe, this patch gives old_exe plus the tail, the same bytes as new_exe, so
    // the result has the hash that a release published for new_exe promises.
    x->patch = test::AppendPatch(x->old_exe, tail);
    x->new_gz = devupdate::Gzip(x->new_exe);
    return x;
  }();
  return *f;
}

// Gives each test its own directory with a private copy of the binary. The usual order is Publish,
// Serve, Update: Options reads the addresses of the running services, so a run started before
// Serve gets addresses nobody answers on.
class UpdateE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    // The command overwrites the program it runs from, so it must work on a copy; the built binary
    // is shared by all tests.
    fs::copy_file(test::QxBinary(), exe());
    tmp_.Write("ca.pem", Shared().tls.ca_pem);
  }

  fs::path bin_dir() const { return tmp_.path() / "bin"; }
  fs::path exe() const { return bin_dir() / "qx"; }
  std::string rel() const { return (tmp_.path() / "rel").string(); }

  // The release directory: information for `version` naming `exe_bytes`,
  // and whichever of patch and full download are given.
  void Publish(const std::string& version, const std::string& exe_bytes, const std::string* patch,
               const std::string* gz) {
    // ASSERT macros return from the function they stand in, which is why this helper and Serve
    // return void.
    ASSERT_FALSE(devupdate::DevSigningKey().empty()) << "the build trusts a real release key";
    tmp_.Write("rel/qx/linux-amd64.json", devupdate::ReleaseInfoJson(version, exe_bytes, devupdate::DevSigningKey()));
    // The patch path holds the version being left and then the one being reached. 1.8.3 is the
    // version the built binary reports for itself, so it has to change here whenever that does.
    if (patch) tmp_.Write("rel/qx/1.8.3/" + version + "/linux-amd64", *patch);
    if (gz) tmp_.Write("rel/qx/" + version + "/linux-amd64.gz", *gz);
  }

  // Starts the version answer (plain HTTP, like the cloud service in
  // development) and the update service (HTTPS).
  void Serve(const std::string& newest, bool tls = true) {
    devupdate::Options v;
    v.version = newest;
    // Each call makes new service objects and drops the earlier ones, so a test that calls Serve
    // in a loop starts every round with an empty request list and a new address.
    version_ = std::make_unique<devupdate::DevUpdate>(v);
    ASSERT_TRUE(version_->Start().ok());
    devupdate::Options u;
    u.root = rel();
    // Without a certificate and key the service speaks plain HTTP, which one test needs to see
    // refused.
    if (tls) {
      u.cert_pem = Shared().tls.cert_pem;
      u.key_pem = Shared().tls.key_pem;
    }
    update_ = std::make_unique<devupdate::DevUpdate>(u);
    ASSERT_TRUE(update_->Start().ok());
  }

  // Before Serve has run, both addresses fall back to port 1 on the loopback interface, so a test
  // that skips Serve cannot reach a real service by accident.
  test::RunOptions Options(bool trust_ca = true) const {
    test::RunOptions opts;
    opts.env = {{"QX_LANG", "en-US"},
                {"QX_CLOUD_DOMAIN", version_ ? version_->BaseUrl() : "http://127.0.0.1:1"},
                {"QX_UPDATE_URL", update_ ? update_->BaseUrl() + "/" : "https://127.0.0.1:1/"}};
    if (trust_ca) {
      opts.env["CURL_CA_BUNDLE"] = (tmp_.path() / "ca.pem").string();
      opts.env["SSL_CERT_FILE"] = (tmp_.path() / "ca.pem").string();
    } else {
      // Clears values inherited from the shell that started the tests, so that the outcome depends
      // on the missing CA and not on the developer's own settings.
      opts.unset_env = {"CURL_CA_BUNDLE", "SSL_CERT_FILE"};
    }
    opts.cwd = tmp_.path().string();
    return opts;
  }

  test::ProcessResult Update(const test::RunOptions& opts) { return test::RunProcess({exe().string(), "update"}, opts); }
  test::ProcessResult Update() { return Update(Options()); }

  // Reads through update_, so it may be called only after Serve.
  std::vector<std::string> UpdateRequests() const { return update_->Requests(); }

  void ExpectUntouched() {
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole executables on a
    // mismatch.
    EXPECT_TRUE(test::ReadFile(exe()) == Shared().old_exe) << "the executable changed";
    // The two dot files are working names beside the executable. Neither may remain, whether the
    // update failed or succeeded.
    EXPECT_FALSE(fs::exists(bin_dir() / ".qx.new"));
    EXPECT_FALSE(fs::exists(bin_dir() / ".qx.old"));
  }
  void ExpectReplacedBy(const std::string& bytes) {
    const std::string now = test::ReadFile(exe());
    // Comparing digests keeps a failure message to two short strings instead of two program
    // images.
    EXPECT_EQ(Sha256Hex(now), Sha256Hex(bytes));
    EXPECT_FALSE(fs::exists(bin_dir() / ".qx.new"));
    EXPECT_FALSE(fs::exists(bin_dir() / ".qx.old"));
  }

  // Members are destroyed in reverse order, so both services go away before the directory that
  // update_ serves its files from.
  test::TempDir tmp_;
  std::unique_ptr<devupdate::DevUpdate> version_, update_;
};

// "2006-01-02T15:04:05Z" or with a "+07:00" offset; -1 when malformed.
std::time_t ParseRfc3339(const std::string& text) {
  std::tm tm{};
  // strptime returns a pointer to the first character it did not use, which is where the zone
  // begins.
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return -1;
  // timegm takes the fields as UTC; mktime would shift the result by the time zone of the test
  // machine.
  std::time_t t = timegm(&tm);
  std::string zone(rest);
  if (zone == "Z") return t;
  int h = 0, m = 0;
  char sign = 0;
  // An offset has exactly six characters, as in "+07:00". The length check turns away "+7:00" and
  // anything trailing, which sscanf alone would let through.
  if (zone.size() != 6 || std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &h, &m) != 3) return -1;
  int off = (h * 60 + m) * 60;
  // A zone ahead of UTC shows a later clock, so its offset is subtracted. For "+07:00" off is
  // 25200 seconds, and 15:04:05+07:00 becomes 08:04:05 UTC.
  return sign == '+' ? t - off : sign == '-' ? t + off : -1;
}

// These are the paths as the service records them. Tests compare the whole request list with them,
// so the order of requests and the absence of further ones are checked too.
const char kInfo[] = "/qx/linux-amd64.json";
const char kPatch[] = "/qx/1.8.3/1.9.0/linux-amd64";
const char kFull[] = "/qx/1.9.0/linux-amd64.gz";

TEST_F(UpdateE2ETest, PatchReplacesTheExecutable) {
  const Fixtures& f = Shared();
  // The full download is published as well, so its absence from the request list below shows that
  // the patch alone was enough.
  Publish("1.9.0", f.new_exe, &f.patch, &f.new_gz);
  Serve("1.9.0");
  const std::time_t before = std::time(nullptr);

  auto r = Update();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[*] new version 1.9.0 update successfully\n"), std::string::npos) << r.out;
  ExpectReplacedBy(f.new_exe);
  EXPECT_EQ(UpdateRequests(), (std::vector<std::string>{kInfo, kPatch}));
  EXPECT_EQ(version_->Requests(), std::vector<std::string>{"/v2/version"});

  // The next check lies 24 to 48 hours ahead.
  const std::string cktime = test::ReadFile(bin_dir() / "update/cktime");
  const std::time_t next = ParseRfc3339(cktime);
  // The lower bound counts from before the run and the upper one from after it, so a slow run
  // cannot push a correct time out of the range.
  EXPECT_GE(next, before + 24 * 3600) << cktime;
  EXPECT_LE(next, std::time(nullptr) + 48 * 3600) << cktime;
  // The mask drops the set-id and sticky bits; what remains must be exactly read and write for the
  // owner.
  EXPECT_EQ(fs::status(bin_dir() / "update/cktime").permissions() & fs::perms(0777), fs::perms(0600));

  // The new image is a working program.
  auto again = test::RunProcess({exe().string(), "help"}, Options());
  EXPECT_NE(again.out.find("update"), std::string::npos) << again.out << again.err;
}

// Each case spoils the patch in another way, and each must still end in a successful update
// through the full download. Only the log line on stderr tells the cases apart.
TEST_F(UpdateE2ETest, FailedPatchFallsBackToTheFullDownload) {
  const Fixtures& f = Shared();
  // This patch is well formed and applies without error. It gives the wrong bytes, so only the
  // hash check after patching can catch it.
  const std::string wrong_result = test::AppendPatch(f.old_exe, "\nsomething else\n");
  test::BsdiffParts hostile;
  hostile.triples = {{int64_t{1} << 40, 0, 0}};  // a diff far past the new size
  hostile.new_size = 16;
  const std::string hostile_patch = test::BuildBsdiffPatch(hostile);
  const std::string truncated = f.patch.substr(0, f.patch.size() / 2);
  // A small patch declaring a result far beyond the signed size must fail
  // before it makes anyone allocate that much.
  test::BsdiffParts greedy;
  // 512 << 20 is 536870912, and one less is the 536870911 that the expected log line quotes.
  greedy.new_size = (int64_t{512} << 20) - 1;
  const std::string greedy_patch = test::BuildBsdiffPatch(greedy);
  struct Case {
    const char* name;
    const std::string* patch;  // nullptr: none published
    std::string log;
  } cases[] = {
      {"result mismatch", &wrong_result, "update: hash mismatch from patched binary"},
      {"no patch", nullptr, "update: patching binary, bad http status from "},
      {"hostile control triple", &hostile_patch, "update: patching binary, corrupt patch"},
      {"truncated patch", &truncated, "update: patching binary, corrupt patch"},
      {"result beyond the signed size", &greedy_patch, "update: patching binary, corrupt patch: new size 536870911 too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "no patch" case would be served the patch left by the case before it and
    // would fail with the wrong log line.
    fs::remove_all(rel());
    // The previous round replaced the executable with release 1.9.0, so the old one has to be put
    // back before the next update.
    fs::copy_file(test::QxBinary(), exe(), fs::copy_options::overwrite_existing);
    Publish("1.9.0", f.new_exe, c.patch, &f.new_gz);
    Serve("1.9.0");
    auto r = Update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[*] new version 1.9.0 update successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    ExpectReplacedBy(f.new_exe);
    // The patch is asked for even when none is published, because the client learns of its absence
    // from the 404. The list is therefore the same in every case.
    EXPECT_EQ(UpdateRequests(), (std::vector<std::string>{kInfo, kPatch, kFull}));
    if (!c.patch) {
      EXPECT_NE(r.err.find(update_->BaseUrl() + kPatch + ": 404 Not Found"), std::string::npos) << r.err;
    }
  }
}

TEST_F(UpdateE2ETest, MismatchingFullDownloadLeavesTheExecutableUntouched) {
  const Fixtures& f = Shared();
  // The gzip data unpacks cleanly; only the hash of its content differs from the one in the
  // release information, which was made from new_exe.
  const std::string wrong_gz = devupdate::Gzip(f.old_exe + "tampered");
  const std::string wrong_patch = test::AppendPatch(f.old_exe, "tampered");
  Publish("1.9.0", f.new_exe, &wrong_patch, &wrong_gz);
  Serve("1.9.0");

  auto r = Update();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[*] update failed ERROR: new file hash mismatch after patch\n"), std::string::npos) << r.out;
  // Both log lines are required: the first shows that the patch was tried and rejected, the second
  // that the full download was tried after it.
  EXPECT_NE(r.err.find("update: hash mismatch from patched binary"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("update: hash mismatch from full binary"), std::string::npos) << r.err;
  ExpectUntouched();
}

TEST_F(UpdateE2ETest, MissingFullDownloadNamesTheAddressAndStatus) {
  const Fixtures& f = Shared();
  // The information is signed and valid, but with neither file published both the patch and the
  // full download answer 404. The second 404 is the one reported to the user.
  Publish("1.9.0", f.new_exe, nullptr, nullptr);
  Serve("1.9.0");
  auto r = Update();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[*] update failed ERROR: bad http status from " + update_->BaseUrl() + kFull +
                       ": 404 Not Found\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("update: fetching full binary, bad http status from"), std::string::npos) << r.err;
  ExpectUntouched();
}

TEST_F(UpdateE2ETest, CurrentReleaseDownloadsNothing) {
  const Fixtures& f = Shared();
  Publish("1.9.0", f.new_exe, &f.patch, &f.new_gz);
  // An equal version, an older one and two texts that are not plain version numbers. A complete
  // 1.9.0 release stays published throughout, so an update started by mistake would show in the
  // request list.
  for (const char* newest : {"1.8.3", "1.8.2", "v1.9.0", "1.8.3 beta"}) {
    SCOPED_TRACE(newest);
    Serve(newest);
    auto r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "[*] your version is newest\n");
    EXPECT_TRUE(UpdateRequests().empty());
    // The directory holds the time of the next check, so its absence shows that the command
    // stopped before writing that time.
    EXPECT_FALSE(fs::exists(bin_dir() / "update"));
  }
  // The service names a newer release, but its information names this one:
  // nothing was updated, and the command does not claim otherwise.
  Publish("1.8.3", f.old_exe, nullptr, nullptr);
  Serve("1.9.0");
  auto r = Update();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Only the end is compared here, because this run gets past the version check and prints other
  // lines first. In the loop above the message is the whole output.
  EXPECT_TRUE(r.out.ends_with("\n[*] your version is newest\n")) << r.out;
  EXPECT_EQ(r.out.find("update successfully"), std::string::npos) << r.out;
  EXPECT_EQ(UpdateRequests(), std::vector<std::string>{kInfo});
  ExpectUntouched();
}

// The information and the executable come from the same server, so only a
// signature by the built-in key makes a release acceptable; a signed older
// release is never installed. Each is refused before any download and leaves
// the executable byte for byte as it was.
TEST_F(UpdateE2ETest, UnsignedForgedOrOlderReleasesAreRefused) {
  const Fixtures& f = Shared();
  // A different key of the same kind: well-formed, but not the trusted one.
  const std::string other_key = [] {
    // The directory is removed when the lambda returns, and the key lives on only as a string. If
    // openssl cannot be run, the string is empty and the assertion below stops the test.
    test::TempDir d;
    auto pem = d.path() / "k.pem";
    auto r = test::RunProcess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()});
    return r.status == 0 ? test::ReadFile(pem) : std::string();
  }();
  ASSERT_FALSE(other_key.empty());
  std::string tampered = devupdate::ReleaseInfoJson("1.9.0", f.new_exe, devupdate::DevSigningKey());
  // Same signature, other size: the signed text no longer matches.
  tampered.replace(tampered.find("\"Size\":"), 7, "\"Size\":1");
  const std::string shell = "#!/bin/sh\necho owned\n";
  struct Case {
    const char* name;
    std::string info;
    std::string error;
  } cases[] = {
      {"unsigned", devupdate::ReleaseInfoJson("1.9.0", f.new_exe), "release information is not signed"},
      {"unsigned shell", devupdate::ReleaseInfoJson("1.9.0", shell), "release information is not signed"},
      {"other key", devupdate::ReleaseInfoJson("1.9.0", f.new_exe, other_key),
       "release information signature does not verify"},
      {"altered after signing", tampered, "release information signature does not verify"},
      {"signed but older", devupdate::ReleaseInfoJson("0.0.1", f.new_exe, devupdate::DevSigningKey()),
       "release 0.0.1 is older than the running version 1.8.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rel());
    tmp_.Write("rel/qx/linux-amd64.json", c.info);
    tmp_.Write("rel/qx/1.8.3/1.9.0/linux-amd64", f.patch);
    tmp_.Write("rel/qx/1.9.0/linux-amd64.gz", f.new_gz);
    // The older release has a full download as well, so the refusal in that case cannot come from
    // a missing file.
    tmp_.Write("rel/qx/0.0.1/linux-amd64.gz", f.new_gz);
    // The version service is not what is tested here. A number this high gets every case past the
    // first check, so that the release information is fetched and judged.
    Serve("99.0.0");
    auto r = Update();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[*] update failed ERROR: " + c.error), std::string::npos) << r.out;
    EXPECT_EQ(UpdateRequests(), std::vector<std::string>{kInfo}) << "nothing downloaded";
    ExpectUntouched();
  }
}

TEST_F(UpdateE2ETest, VersionQueryFailuresAreShownUntranslated) {
  test::HttpServer no_member([](const test::HttpRequest&) { return test::HttpResponse{200, {}, "{\"app\":\"1.9\"}"}; });
  // The body alone would be a usable answer, so this case passes only if the status code is looked
  // at first.
  test::HttpServer refusing([](const test::HttpRequest&) { return test::HttpResponse{503, {}, "{\"version\":\"1.9\"}"}; });
  struct Case {
    std::string domain;
    std::string line;
  } cases[] = {
      {no_member.BaseUrl(), "[!] not match version text\n"},
      {refusing.BaseUrl(), "[!] Server InvalidResponse Code\n"},
      {"http://127.0.0.1:1", "[!] get http://127.0.0.1:1/v2/version: "},
  };
  for (const Case& c : cases) {
    // Serve is never called in this test, so the update address is a dead one, and each run has to
    // end at the version query.
    auto opts = Options();
    opts.env["QX_CLOUD_DOMAIN"] = c.domain;
    // The expected lines are English even though Chinese is asked for, which is what the test name
    // means by untranslated.
    opts.env["QX_LANG"] = "zh-CN";
    auto r = Update(opts);
    EXPECT_EQ(r.status, 1) << r.out;
    // Only the beginning is compared, since the text after a failed connection is the network
    // library's own wording.
    EXPECT_TRUE(r.out.starts_with(c.line)) << r.out;
    ExpectUntouched();
  }
}

TEST_F(UpdateE2ETest, UnwritableDirectoryFailsAtTheReplaceabilityProbe) {
  const Fixtures& f = Shared();
  Publish("1.9.0", f.new_exe, &f.patch, &f.new_gz);
  Serve("1.9.0");
  // The update directory stays writable; only the executable's own is not.
  fs::create_directories(bin_dir() / "update");
  auto opts = Options();
  std::vector<std::string> argv = {exe().string(), "update"};
  if (geteuid() == 0) {
    // Root writes anywhere: run the copy as nobody instead.
    ASSERT_EQ(chown((bin_dir() / "update").c_str(), 65534, 65534), 0);
    // Lets the other user pass through the temporary directory to reach the copied program.
    fs::permissions(tmp_.path(), fs::perms(0755));
    // The options go in front, so setpriv starts the copy. Clearing the supplementary groups takes
    // away rights that root's groups could still give.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  fs::permissions(bin_dir(), fs::perms(0555));
  auto r = test::RunProcess(argv, opts);
  // Restored before the first assertion, because a failed ASSERT leaves the test at once and the
  // temporary directory could then not be emptied.
  fs::permissions(bin_dir(), fs::perms(0755));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[*] update failed ERROR: open " + (bin_dir() / ".qx.new").string() + ": Permission denied"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(UpdateRequests().empty()) << "the probe comes before any download";
  ExpectUntouched();
}

TEST_F(UpdateE2ETest, UnwritableCheckTimeFailsBeforeAnyDownload) {
  const Fixtures& f = Shared();
  Publish("1.9.0", f.new_exe, &f.patch, &f.new_gz);
  Serve("1.9.0");
  // A directory where the file belongs makes opening it for writing fail for root as well, which
  // permission bits would not.
  fs::create_directories(bin_dir() / "update/cktime");
  auto r = Update();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[*] update failed ERROR: open " + (bin_dir() / "update/cktime").string()), std::string::npos)
      << r.out;
  EXPECT_TRUE(UpdateRequests().empty());
  ExpectUntouched();
}

TEST_F(UpdateE2ETest, UntrustedOrPlainServiceFailsTheUpdate) {
  const Fixtures& f = Shared();
  Publish("1.9.0", f.new_exe, &f.patch, &f.new_gz);
  {
    SCOPED_TRACE("certificate from an unknown CA");
    Serve("1.9.0");
    // The client gives up during the TLS handshake, before it sends a request, so the service's
    // request list stays empty.
    auto r = Update(Options(/*trust_ca=*/false));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[*] update failed ERROR: get " + update_->BaseUrl() + kInfo + ": SSL certificate problem"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(UpdateRequests().empty());
    ExpectUntouched();
  }
  {
    SCOPED_TRACE("plain HTTP");
    Serve("1.9.0", /*tls=*/false);
    auto r = Update();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The expected text ends after the address: the test requires the failure and leaves its
    // reason open.
    EXPECT_NE(r.out.find("[*] update failed ERROR: get " + update_->BaseUrl() + kInfo), std::string::npos) << r.out;
    EXPECT_TRUE(UpdateRequests().empty());
    ExpectUntouched();
  }
}

}  // namespace
}  // namespace qx
