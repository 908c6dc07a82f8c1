#include "platform/xpc/examiner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/testing/fixtures.hpp"

namespace xpc {
namespace {

using namespace std::chrono_literals;
namespace pi = platform::process_info;

std::shared_ptr<Examiners> started(const std::string& mode_file) {
  file::UniqueFd program(::open(XPC_TEST_EXAMINER, O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(program);
  auto examiners = Examiners::start(program.get(), {mode_file});
  EXPECT_TRUE(examiners.ok()) << (examiners ? "" : common::chain_text(examiners.error()));
  return examiners ? *examiners : nullptr;
}

pi::ExecutableIdentity own_program() {
  file::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  auto identity = pi::identity_of(self.get());
  EXPECT_TRUE(identity.ok());
  return identity ? *identity : pi::ExecutableIdentity{};
}

// Examiners that fail, each way, are written off and replaced: the pool is
// whole again and the next check, of this very process, is served.
TEST(XpcExaminers, AnExaminerThatFailsIsWrittenOffAndReplacedAndTheNextCheckIsServed) {
  testing_support::TempDir dir;
  std::string mode = dir / "mode";
  auto examiners = started(mode);
  ASSERT_TRUE(examiners);
  file::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  ASSERT_TRUE(pidfd);
  struct Case {
    const char* mode;
    bool overdue;
    const char* why;
  };
  for (const Case& failing :
       {Case{"hang", true, ""}, Case{"exit", false, "its examiner ended without an answer"}, Case{"hang", true, ""}}) {
    SCOPED_TRACE(failing.mode);
    std::remove((mode + ".hung").c_str());
    dir.write("mode", failing.mode);
    // The hung one never answers: the deadline is what ends it.
    auto found = examiners->examine(::getpid(), pidfd.get(), std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().overdue, failing.overdue);
    EXPECT_EQ(found.error().why, failing.why);
    if (failing.overdue) {
      // Killed and waited for before the check returned.
      std::ifstream hung(mode + ".hung");
      pid_t pid = 0;
      ASSERT_TRUE(hung >> pid);
      EXPECT_EQ(::kill(pid, 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_EQ(examiners->ready(), Examiners::kKept);
    dir.write("mode", "accept");
    auto next = examiners->examine(::getpid(), pidfd.get(), std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(next.ok()) << next.error().why;
    EXPECT_TRUE(next->accepted);
    EXPECT_EQ(next->identity, own_program());
  }
}

TEST(XpcExaminers, TheChecksVerdictAndAFileThatCannotBeHadComeBackAsAnswers) {
  testing_support::TempDir dir;
  auto examiners = started(dir.write("mode", "refuse"));
  ASSERT_TRUE(examiners);
  file::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  auto refused = examiners->examine(::getpid(), pidfd.get(), std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(refused.ok()) << refused.error().why;
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->why, "refused by the test");
  EXPECT_EQ(refused->identity, own_program());

  // A process that has ended is not examined: whatever has its pid now is not it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  file::UniqueFd gone(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(gone);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto ended = examiners->examine(child, gone.get(), std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(ended.ok());
  EXPECT_FALSE(ended.error().overdue);
  EXPECT_EQ(ended.error().why.rfind("its process cannot be pinned: ", 0), 0u) << ended.error().why;
  // A pidfd that names another pid than the one asked about.
  auto other = examiners->examine(::getpid() == 1 ? 2 : 1, pidfd.get(), std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().why.rfind("its process cannot be pinned: ", 0), 0u) << other.error().why;
  EXPECT_EQ(examiners->ready(), Examiners::kKept);
}

}  // namespace
}  // namespace xpc
