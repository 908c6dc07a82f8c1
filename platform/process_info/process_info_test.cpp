#include "platform/process_info/process_info.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace pi = platform::process_info;

namespace {

std::string self_exe() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProcessInfo, PeerOfAConnectedUnixSocketIsPinnedToItsProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto token = pi::peer_audit_token(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->pid, ::getpid());
  EXPECT_EQ(token->euid, ::geteuid());
  auto record = pi::process_record(::getpid());
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(token->start_time, record->start_time);
  EXPECT_EQ(record->ppid, ::getppid());
  EXPECT_EQ(pi::executable_path(*token), self_exe());
}

TEST(ProcessInfo, PeerPidfdNamesThePeerAndRefusesAnUnpinnedToken) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto token = pi::peer_audit_token(pair[0]);
  ASSERT_TRUE(token.ok());
  auto pidfd = pi::peer_pidfd(pair[0], *token);
  ASSERT_TRUE(pidfd.ok()) << pidfd.error().message();
  // A live process: the pidfd is not readable yet.
  pollfd p{*pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(*pidfd);
  pi::AuditToken unpinned = *token;
  unpinned.start_time = 0;
  EXPECT_FALSE(pi::peer_pidfd(pair[0], unpinned).ok());
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(ProcessInfo, SocketsWithoutALocalPeerFail) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  int unconnected = ::socket(AF_UNIX, SOCK_STREAM, 0);
  int closed = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::close(closed);
  int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;  // an abstract address, chosen by the kernel
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  for (int fd : {tcp, unconnected, closed, listening, -1}) { EXPECT_FALSE(pi::peer_audit_token(fd).ok()) << fd; }
  ::close(tcp);
  ::close(unconnected);
  ::close(listening);
}

TEST(ProcessInfo, TaskTokenAndReadsByToken) {
  auto token = pi::task_audit_token(::getpid());
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->euid, ::geteuid());
  EXPECT_EQ(pi::executable_path(*token), self_exe());
  EXPECT_EQ(pi::executable_path(::getpid()), self_exe());
  auto fd = pi::open_executable(*token);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);

  // A token whose start time is not the process's names another process
  // that once had the pid: nothing is read through it.
  pi::AuditToken stale = *token;
  stale.start_time += 1;
  EXPECT_EQ(pi::executable_path(stale), "");
  EXPECT_FALSE(pi::open_executable(stale).ok());
  pi::AuditToken unpinned = *token;
  unpinned.start_time = 0;
  EXPECT_EQ(pi::executable_path(unpinned), "");
}

TEST(ProcessInfo, ProcessesThatDoNotExist) {
  EXPECT_FALSE(pi::process_record(0).ok());
  EXPECT_FALSE(pi::process_record(INT_MAX).ok());
  EXPECT_FALSE(pi::task_audit_token(INT_MAX).ok());
  EXPECT_EQ(pi::executable_path(INT_MAX), "");
}

}  // namespace

namespace {

TEST(ProcessInfo, OutOfDescriptorsAReadByTokenFailsWithTheRealCause) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto token = pi::peer_audit_token(pair[0]);
  ASSERT_TRUE(token.ok());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::dup(0);
  ::close(lowest);
  // One descriptor left: the pidfd takes it, and the process's record cannot be read.
  rlimit tight{static_cast<rlim_t>(lowest) + 1, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto identity = pi::executable_identity(*token);
  auto opened = pi::open_executable(*token);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(identity.ok());
  ASSERT_FALSE(opened.ok());
  // Not "the process has been replaced": nothing was learnt about the process.
  EXPECT_NE(common::chain_text(identity.error()).find("Too many open files"), std::string::npos)
      << common::chain_text(identity.error());
  EXPECT_NE(common::chain_text(opened.error()).find("Too many open files"), std::string::npos)
      << common::chain_text(opened.error());
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
