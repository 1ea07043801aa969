#include "util/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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

TEST(ChildProcess, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("QX_TEST_INHERITED", "yes", 1);
  const std::vector<std::string> env = {"ONLY=this"};
  auto child = ChildProcess::Start({"/usr/bin/env"}, {.env = &env});
  ::unsetenv("QX_TEST_INHERITED");
  ASSERT_TRUE(child.ok()) << child.status().ToString();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "ONLY=this\n");
}

// The crash path: every live child (and what it started) is killed, and no
// child starts afterwards. In a fork, since the halt lasts for the process.
TEST(ChildProcess, HaltKillsLiveChildrenAndRefusesNewOnes) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto first = ChildProcess::Start({"/bin/sh", "-c", "sleep 600 & sleep 600"}, {.pipe_stdout = false});
    auto second = ChildProcess::Start({"/bin/sleep", "600"}, {.pipe_stdout = false});
    auto reaped = ChildProcess::Start({"/bin/true"}, {.pipe_stdout = false});
    if (!first.ok() || !second.ok() || !reaped.ok()) _exit(10);
    reaped->Wait();
    ::usleep(100000);  // the shell has started its background sleep
    HaltChildren();
    if (!WIFSIGNALED(first->Wait()) || !WIFSIGNALED(second->Wait())) _exit(11);
    // The shell's background sleep was in its group (gone once init has
    // reaped it).
    bool group_gone = false;
    for (int i = 0; i < 100 && !group_gone; ++i) {
      group_gone = ::kill(-first->pid(), 0) != 0 && errno == ESRCH;
      if (!group_gone) ::usleep(20000);
    }
    if (!group_gone) _exit(12);
    if (ChildProcess::Start({"/bin/true"}, {.pipe_stdout = false}).ok()) _exit(13);
    std::string out;
    if (RunCommand(Context(), {"/bin/true"}, nullptr, &out).ok()) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
