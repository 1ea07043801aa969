// The deep-decode header on the wire, its checks, the pool size from
// QX_PHPDEEP_BATCH and the parent check of a -stdin child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "decode/parent_check.h"
#include "decode/php_deep_client.h"
#include "decode/php_deep_protocol.h"

namespace qx::decode {
namespace {

TEST(HdrTest, WireFormIsPackedLittleEndian) {
  // The size of 36 is 4 magic bytes, four 4-byte fields and two 8-byte ones. Ppid therefore starts
  // at 20, where a naturally aligned 64-bit struct would pad to 24, so the header cannot simply be
  // copied from such a struct.
  Hdr h;
  h.Type = DECODE_REQ_FILE;
  h.Len = 0x01020304;
  h.Ppid = 0x1122334455667788;
  // A negative value checks sign handling: -2 goes out as fe followed by seven ff bytes and must
  // come back as -2.
  h.Pid = -2;
  auto wire = h.Encode();
  ASSERT_EQ(wire.size(), 36u);
  const uint8_t expected[36] = {0x64, 0x65, 0x65, 0x00,  // magic
                                2,    0,    0,    0,     // Type
                                4,    3,    2,    1,     // Len
                                0,    0,    0,    0,     // Crc32
                                0,    0,    0,    0,     // Crc32k
                                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // Ppid at 20, no padding
                                0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(wire[i], expected[i]) << "byte " << i;

  Hdr back = Hdr::Decode(wire.data());
  EXPECT_EQ(back.Type, h.Type);
  EXPECT_EQ(back.Len, h.Len);
  EXPECT_EQ(back.Ppid, h.Ppid);
  EXPECT_EQ(back.Pid, h.Pid);
}

TEST(HdrTest, ReplyCopiesEverythingButTypeAndLength) {
  Hdr req;
  req.Type = DECODE_REQ_DATA;
  req.Len = 9;
  req.Crc32 = 5;
  req.Crc32k = 6;
  req.Ppid = 10;
  req.Pid = 11;
  // Keeping Ppid in the reply is what lets VerifyResponse match the answer to the process that
  // asked. The checksums are the request's own, not computed over the reply.
  Hdr r = req.Reply(DECODE_RESP_DATA, 3);
  EXPECT_EQ(r.Magic, req.Magic);
  EXPECT_EQ(r.Type, DECODE_RESP_DATA);
  EXPECT_EQ(r.Len, 3u);
  EXPECT_EQ(r.Crc32, 5u);
  EXPECT_EQ(r.Crc32k, 6u);
  EXPECT_EQ(r.Ppid, 10);
  EXPECT_EQ(r.Pid, 11);
}

TEST(HdrTest, TypeNames) {
  EXPECT_EQ(TypeName(0), "DECODE_RESP_DATA");
  EXPECT_EQ(TypeName(1), "DECODE_RESP_ERROR");
  EXPECT_EQ(TypeName(2), "DECODE_REQ_FILE");
  EXPECT_EQ(TypeName(3), "DECODE_REQ_DATA");
  EXPECT_EQ(TypeName(7), "TYPE(7)");
}

TEST(HdrTest, VerifyRequest) {
  Hdr h;
  h.Ppid = 100;
  h.Pid = 200;
  // The arguments are the expected pid, then the expected parent pid; swapping them would fail
  // here because 200 and 100 differ.
  EXPECT_TRUE(h.VerifyRequest(200, 100).ok());
  EXPECT_EQ(h.VerifyRequest(201, 100).ToString(), "Invalid pid");
  EXPECT_EQ(h.VerifyRequest(200, 101).ToString(), "Invalid ppid");
  h.Magic[3] = 1;
  EXPECT_EQ(h.VerifyRequest(200, 100).ToString(), "Request: Invalid Hdr: [100 101 101 1]");
}

TEST(HdrTest, VerifyResponseChecksMagicAndParentOnly) {
  Hdr h;
  h.Ppid = 100;
  h.Pid = 999;  // not checked
  h.Type = 42;  // not checked
  EXPECT_TRUE(h.VerifyResponse(100).ok());
  // The text says pid, but the value compared is Ppid.
  EXPECT_EQ(h.VerifyResponse(101).ToString(), "Resp: Invalid pid");
  h.Magic[0] = 0;
  EXPECT_EQ(h.VerifyResponse(100).ToString(), "Resp: Invalid Hdr: [0 101 101 0]");
}

TEST(PhpDeepBatchTest, CountFromEnvironmentText) {
  struct Case {
    const char* value;
    int64_t expected;
  } cases[] = {
      {"4", 4},     {"  3", 3}, {"2abc", 2}, {"0", 1},         {"-5", 1},
      {"abc", 1},   {"+6", 6},  {"\t7", 7},  {"999999999999", PhpDeepClient::kMaxWorkers},
  };
  // The fallback of 9 is not used for non-empty text: "abc" gives 1, not 9. Leading digits count,
  // so "2abc" is 2, and results are held between 1 and kMaxWorkers.
  for (const auto& c : cases) EXPECT_EQ(PhpDeepBatch(c.value, 9), c.expected) << c.value;
  // Unset or empty: the scan's worker count.
  EXPECT_EQ(PhpDeepBatch(nullptr, 3), 3);
  EXPECT_EQ(PhpDeepBatch("", 5), 5);
  // The lower bound applies to the fallback too, so a worker count of 0 still gives one.
  EXPECT_EQ(PhpDeepBatch(nullptr, 0), 1);
}

// A forked child runs the same executable as its parent; the CRC steps run
// when the second is divisible by 5.
TEST(VerifyParentTest, ForkedChildOfSameProgramPasses) {
  for (int second : {7, 10}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::tm tm{};
      std::time_t now = std::time(nullptr);
      localtime_r(&now, &tm);
      // Overwriting the seconds picks the branch whatever the real time is: 10 is divisible by 5,
      // 7 is not.
      tm.tm_sec = second;
      // _exit ends the child without running the exit handlers or flushing the stdio buffers it
      // inherited from the test runner. VerifyParent's result becomes the exit code, with 0
      // meaning it passed.
      _exit(VerifyParent(std::chrono::system_clock::from_time_t(std::mktime(&tm))));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "second " << second;
  }
}

}  // namespace
}  // namespace qx::decode
