/*
 * Pins down how Status tells errors apart: by kind, through code() and the predicates, with the
 * text as a separate part. The tests cover the factories, Wrap and the mapping from errno.
 */
#include "util/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qx {
namespace {

TEST(StatusTest, KindsAreTestedByPredicateNotText) {
  struct Case {
    Status st;
    Status::Code code;
    // A pointer to the predicate that must hold for this status, so the loop can call it for each
    // row.
    bool (Status::*is)() const;
  };
  const Case cases[] = {
      {Status::NotFound("not exist"), Status::Code::kNotFound, &Status::IsNotFound},
      {Status::IOError("read x"), Status::Code::kIOError, &Status::IsIOError},
      {Status::Corruption("bad crc"), Status::Code::kCorruption, &Status::IsCorruption},
      {Status::InvalidArgument("-j 0"), Status::Code::kInvalidArgument, &Status::IsInvalidArgument},
      {Status::Cancelled("interrupted"), Status::Code::kCancelled, &Status::IsCancelled},
      {Status::Unavailable("cloud invalid"), Status::Code::kUnavailable, &Status::IsUnavailable},
      {Status::Stopped("DONE"), Status::Code::kStopped, &Status::IsStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st.ToString());
    EXPECT_FALSE(c.st.ok());
    EXPECT_EQ(c.st.code(), c.code);
    EXPECT_TRUE((c.st.*c.is)());
    // Exactly one predicate holds.
    int holds = 0;
    // Applies the predicates of all seven rows to this status; a sum of 2 would mean that two
    // kinds overlap.
    for (const auto& other : cases) holds += (c.st.*other.is)() ? 1 : 0;
    EXPECT_EQ(holds, 1);
  }
  // Same text, different kind: different errors.
  EXPECT_NE(Status::NotFound("x"), Status::Error("x"));
  // Equality needs the same kind as well as the same text.
  EXPECT_EQ(Status::NotFound("x"), Status::NotFound("x"));
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status::OK().code(), Status::Code::kOk);
  // An error with no text is still an error.
  EXPECT_FALSE(Status::Error("").ok());
}

// Wrap puts its text in front of the cause and keeps the cause's kind. text() gives the outer part
// alone, while ToString() joins both. Wrapping OK stays OK, so callers can wrap without testing
// first.
TEST(StatusTest, WrapKeepsTheCauseKindAndJoinsTexts) {
  Status cause = Status::NotFound("open a.yml: No such file or directory");
  Status wrapped = Status::Wrap(cause, "config");
  EXPECT_TRUE(wrapped.IsNotFound());
  EXPECT_EQ(wrapped.ToString(), "config: open a.yml: No such file or directory");
  EXPECT_EQ(wrapped.text(), "config");
  EXPECT_TRUE(Status::Wrap(Status::OK(), "config").ok());
}

TEST(StatusTest, ErrnoMapsToKindWithSystemText) {
  struct Case {
    int err;
    Status::Code code;
  };
  const Case cases[] = {
      {ENOENT, Status::Code::kNotFound},         {ENOTDIR, Status::Code::kNotFound},
      {ENAMETOOLONG, Status::Code::kInvalidArgument}, {EINVAL, Status::Code::kInvalidArgument},
      {EACCES, Status::Code::kIOError},          {EIO, Status::Code::kIOError},
      {ENOSPC, Status::Code::kIOError},          {EINTR, Status::Code::kCancelled},
  };
  for (const auto& c : cases) {
    Status st = Status::FromErrno(c.err, "open /x");
    EXPECT_EQ(st.code(), c.code) << c.err;
    // The expected text comes from ErrnoText, so the test does not depend on the system's wording.
    EXPECT_EQ(st.ToString(), "open /x: " + Status::ErrnoText(c.err));
  }
}

}  // namespace
}  // namespace qx
