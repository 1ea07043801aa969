#include "util/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>

namespace qx {
namespace {

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::Start({"/bin/sleep", "600"}, {});
    ASSERT_TRUE(child.ok()) << child.status().ToString();
    pid = child->pid();
    EXPECT_FALSE(child->TryWait().has_value());
  }
  // Reaped: the id no longer names a process of ours (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, WaitGivesTheExitStatus) {
  auto child = ChildProcess::Start({"/bin/sh", "-c", "exit 7"}, {.pipe_stdout = false});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(WaitStatusError(child->Wait()).ToString(), "exit status 7");
  auto killed = ChildProcess::Start({"/bin/sleep", "600"}, {});
  ASSERT_TRUE(killed.ok());
  killed->Kill();
  EXPECT_EQ(WaitStatusError(killed->Wait()).ToString(), "signal: killed");
}

TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  // Descriptors opened here without O_CLOEXEC stay out of the child.
  std::vector<int> leaked;
  for (int i = 0; i < 4; ++i) leaked.push_back(::open("/dev/null", O_RDONLY));
  std::string out;
  Status st = RunCommand(Context(), {"/bin/ls", "/proc/self/fd"}, nullptr, &out);
  for (int fd : leaked) ::close(fd);
  ASSERT_TRUE(st.ok()) << st.ToString();
  std::set<std::string> fds;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  // 0-2 plus the one ls opens to list the directory.
  EXPECT_LE(fds.size(), 4u) << out;
  for (int fd : leaked) {
    if (fd <= 3) continue;
    EXPECT_EQ(fds.count(std::to_string(fd)), 0u) << out;
  }
}

TEST(ChildProcess, StartFailures) {
  EXPECT_FALSE(ChildProcess::Start({}, {}).ok());
  auto missing = ChildProcess::Start({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().ToString().find("/nonexistent/program"), std::string::npos);
  // No PATH search: a bare name is not looked up.
  EXPECT_FALSE(ChildProcess::Start({"sh"}, {}).ok());
}

TEST(ChildProcess, RunCommandFeedsInputAndCollectsOutput) {
  std::string input = "line one\nline two\n";
  std::string out;
  ASSERT_TRUE(RunCommand(Context(), {"/bin/cat"}, &input, &out).ok());
  EXPECT_EQ(out, input);
  std::string empty;
  out.clear();
  ASSERT_TRUE(RunCommand(Context(), {"/bin/cat"}, &empty, &out).ok());
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace qx
