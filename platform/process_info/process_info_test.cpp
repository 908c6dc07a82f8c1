#include "platform/process_info/process_info.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/testing/fixtures.hpp"
#include "common/testing/named_sender.hpp"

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
  // No descriptor left (the token holds its pidfd already): the process's
  // record cannot be read, nor the executable opened.
  rlimit tight{static_cast<rlim_t>(lowest), saved.rlim_max};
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

namespace {

// A child that writes one byte on `fd` and then waits for its end (a byte
// on `hold`, or the pipe's end), so that the test decides when it exits.
struct Writer {
  pid_t pid = -1;
  int hold = -1;
  Writer(int fd, bool keep_running) {
    int gate[2];
    if (::pipe(gate) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 'x';
      if (::write(fd, &byte, 1) != 1) ::_exit(1);
      if (keep_running) (void)::read(gate[0], &byte, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    hold = gate[1];
  }
  void end() {
    if (hold >= 0) ::close(hold);
    hold = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Writer() { end(); }
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ProcessInfo, TheSenderIsPinnedByItsPidfdAndAGoneSenderNamesNoOne) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(pi::enable_sender_credentials(pair[0]).ok());
  if (!pi::enable_sender_pidfds(pair[0]).ok()) GTEST_SKIP() << "this kernel names no senders' pidfds (before 6.5)";

  // A live writer: its pidfd is its own, and reads through its token see it.
  Writer live(pair[1], true);
  char byte;
  auto got = pi::receive_from_sender(pair[0], &byte, 1, 0, pi::Room::credentials_and_pidfd);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->sender, live.pid);
  ASSERT_TRUE(got->sender_pidfd_sent);
  auto token = pi::pidfd_audit_token(std::move(got->sender_pidfd), live.pid);
  ASSERT_TRUE(token.ok()) << common::chain_text(token.error());
  ASSERT_TRUE(token->pidfd);
  EXPECT_EQ(pi::executable_path(*token), self_exe());
  live.end();
  // Exited and reaped: its pid is free for anyone, and nothing is read as its.
  EXPECT_EQ(pi::executable_path(*token), "");
  EXPECT_FALSE(pi::open_executable(*token).ok());

  // A writer gone before the receive: the kernel still names it, and its
  // pidfd (where the kernel hands one out for a reaped process) names no one.
  Writer gone(pair[1], false);
  pid_t gone_pid = gone.pid;
  gone.end();
  got = pi::receive_from_sender(pair[0], &byte, 1, 0, pi::Room::credentials_and_pidfd);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->sender, gone_pid);
  EXPECT_TRUE(got->sender_pidfd_sent);
  EXPECT_FALSE(pi::pidfd_audit_token(std::move(got->sender_pidfd), gone_pid).ok());
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(ProcessInfo, ATokenWhosePidfdHasExitedReadsNothingThoughItsPidAndStartTimeLive) {
  // The token's process exited, and a live one has its pid and start time
  // (as a pid reused within one clock tick would): its pidfd tells them apart.
  auto self = pi::task_audit_token(::getpid());
  ASSERT_TRUE(self.ok());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ::waitpid(child, nullptr, 0);
  ASSERT_GE(pidfd, 0);
  pi::AuditToken borrowed = *self;
  borrowed.pidfd = std::make_shared<const file::UniqueFd>(pidfd);
  EXPECT_EQ(pi::executable_path(*self), self_exe());
  EXPECT_EQ(pi::executable_path(borrowed), "");
  EXPECT_FALSE(pi::executable_identity(borrowed).ok());
  EXPECT_FALSE(pi::foreign_namespace(borrowed).ok());
}

// Whether this process still holds its POSIX lock on `fd`'s file, asked
// from a child: closing any descriptor of the file in this process, on any
// thread, drops it, so it shows whether a passed descriptor was taken in.
bool still_locked(int fd) {
  pid_t child = ::fork();
  if (child == 0) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    ::_exit(::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK && query.l_pid == ::getppid() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProcessInfo, DescriptorsAPeerPassesAreNeverTakenInWithRoomForCredentialsAlone) {
  testing_support::TempDir dir;
  int file = ::open(dir.write("locked", "x").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(file, F_SETLK, &whole), 0);
  struct Case {
    const char* name;
    int flags;
    pi::Room room;
    bool taken_in;
  };
  const Case cases[] = {
      {"peek, credentials alone", MSG_PEEK, pi::Room::credentials, false},
      {"receive, credentials alone", 0, pi::Room::credentials, false},
      {"peek, with a pidfd's room", MSG_PEEK, pi::Room::credentials_and_pidfd, true},
      {"receive, with a pidfd's room", 0, pi::Room::credentials_and_pidfd, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_TRUE(pi::enable_sender_credentials(pair[0]).ok());
    (void)pi::enable_sender_pidfds(pair[0], false);
    ASSERT_TRUE(testing_support::send_passing(pair[1], "x", {file, file}));
    std::size_t before = open_descriptors();
    char byte = 0;
    auto got = pi::receive_from_sender(pair[0], &byte, 1, c.flags, c.room);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->bytes, 1u);
    EXPECT_EQ(got->sender, ::getpid());
    EXPECT_TRUE(got->truncated) << "descriptors came";
    if (!c.taken_in) {
      EXPECT_TRUE(still_locked(file));
      EXPECT_EQ(open_descriptors(), before);
    } else {
      // Taken in and closed by a thread of our own: the lock goes with it.
      for (int i = 0; i < 5000 && still_locked(file); ++i) ::usleep(1000);
      EXPECT_FALSE(still_locked(file));
      ASSERT_EQ(::fcntl(file, F_SETLK, &whole), 0);
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
  ::close(file);
}

TEST(ProcessInfo, DescriptorsWaitingAnywhereInTheQueueAreSeenWithoutBeingTakenIn) {
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Case {
    const char* name;
    std::size_t bytes_before;  // ordinary bytes sent first
    bool passed;               // descriptors sent after them
    int flags;                 // of the send that passes them
  };
  const std::size_t large = 3 * 16384 + 7;
  const Case cases[] = {
      {"bytes alone", large, false, 0},
      {"beside the first byte", 0, true, 0},
      {"after a large message", large, true, 0},
      {"on a byte out of band", 0, true, MSG_OOB},
      {"on a byte out of band after a large message", large, true, MSG_OOB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_TRUE(pi::enable_sender_credentials(pair[0]).ok());
    int size = 1 << 20;
    (void)::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::string bytes(c.bytes_before, 'b');
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(pair[1], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    if (c.passed) {
      char byte = 'x';
      iovec part{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &file, sizeof file);
      ASSERT_EQ(::sendmsg(pair[1], &message, c.flags | MSG_DONTWAIT), 1) << std::strerror(errno);
    }
    ASSERT_EQ(::shutdown(pair[0], SHUT_RDWR), 0);
    std::size_t before = open_descriptors();
    EXPECT_EQ(pi::queues_descriptors(pair[0]), c.passed);
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was taken in";
    ::close(pair[0]);
    ::close(pair[1]);
  }
  ::close(file);
}

TEST(ProcessInfo, ASocketThatRefusesDescriptorsFailsTheirSendAndTakesTheRest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(pi::enable_sender_credentials(pair[0]).ok());
  auto refused = pi::refuse_passed_descriptors(pair[0]);
  if (!refused.ok()) GTEST_SKIP() << "this kernel cannot refuse descriptors (before 6.16)";
  errno = 0;
  EXPECT_FALSE(testing_support::send_passing(pair[1], "x", {0}));
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(::write(pair[1], "y", 1), 1);
  char byte = 0;
  auto got = pi::receive_from_sender(pair[0], &byte, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(byte, 'y');
  EXPECT_FALSE(got->truncated);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A file is the caller's own only where its mount namespace holds the
// file's mount: a file of a tmpfs mounted in another mount namespace, and a
// pipe (the kernel's own mount, in no table), lie outside it; a descriptor
// that is not open cannot be told, and is no file of its own. Alike whether
// the kernel is asked about the one mount (statmount) or, as before Linux
// 6.8, the table is read to that mount's line.
void expect_mounts_told_apart() {
  testing_support::TempDir dir;
  file::UniqueFd here(::open(dir.write("here", "x").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(here);
  auto own = pi::file_mount(here.get());
  ASSERT_TRUE(own.ok()) << common::chain_text(own.error());
  EXPECT_EQ(*own, pi::FileMount::own);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  file::UniqueFd read_end(pipe_ends[0]);
  file::UniqueFd write_end(pipe_ends[1]);
  auto piped = pi::file_mount(read_end.get());
  ASSERT_TRUE(piped.ok()) << common::chain_text(piped.error());
  EXPECT_EQ(*piped, pi::FileMount::foreign);

  // A child mounts a tmpfs in a mount namespace of its own (privately, so
  // that nothing of it reaches ours) and passes the mount's root here.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string point = dir / "point";
  std::filesystem::create_directory(point);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int spaces = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(spaces) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr) != 0)
      ::_exit(2);
    int root = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::_exit(root >= 0 && testing_support::send_passing(pair[1], "x", {root}) ? 0 : 3);
  }
  ::close(pair[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    ::close(pair[0]);
    GTEST_SKIP() << "no mount namespace of its own can be made here";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  file::UniqueFd elsewhere(testing_support::receive_passed(pair[0]));
  ::close(pair[0]);
  ASSERT_TRUE(elsewhere);
  auto foreign = pi::file_mount(elsewhere.get());
  ASSERT_TRUE(foreign.ok()) << common::chain_text(foreign.error());
  EXPECT_EQ(*foreign, pi::FileMount::foreign);

  int closed = ::dup(here.get());
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_FALSE(pi::file_mount(closed).ok());
}

TEST(ProcessInfo, AFileLiesOnAMountOfTheCallersOwnOnlyWhereItsNamespaceHoldsIt) {
  for (bool statmount : {true, false}) {
    SCOPED_TRACE(statmount ? "asking about the one mount" : "reading the table");
    if (statmount)
      ::unsetenv("TAMSEL_TEST_NO_STATMOUNT");
    else
      ::setenv("TAMSEL_TEST_NO_STATMOUNT", "1", 1);
    expect_mounts_told_apart();
    ::unsetenv("TAMSEL_TEST_NO_STATMOUNT");
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  }
}

// A file's identity stands for its bytes only on a disk of the machine's
// own: not in memory (tmpfs, a memfd), not in /proc, and not on an image
// file attached as a loop device (which a user may attach through the
// desktop's disk service, and rewrite beneath its file system), though
// that is ext4 on a block device too.
TEST(ProcessInfo, OnlyAFileOnADiskOfTheMachinesOwnIsStoredOnDisk) {
  file::UniqueFd memory(static_cast<int>(::syscall(SYS_memfd_create, "stored", MFD_CLOEXEC)));
  ASSERT_TRUE(memory);
  EXPECT_FALSE(pi::stored_on_disk(memory.get()));
  file::UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(pi::stored_on_disk(status.get()));
  if (std::filesystem::is_directory("/dev/shm")) {
    std::string name = "/dev/shm/tamsel-stored-" + std::to_string(::getpid());
    file::UniqueFd shm(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ::unlink(name.c_str());
    ASSERT_TRUE(shm);
    EXPECT_FALSE(pi::stored_on_disk(shm.get()));
  }
  if (::geteuid() != 0 || ::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/dev/loop-control", F_OK) != 0)
    GTEST_SKIP() << "an image attached as a loop device needs root, mkfs.ext4 and loop devices";
  testing_support::TempDir dir;
  std::string image = dir / "image.ext4";
  std::string folder = dir.mkdir("mounted");
  {
    file::UniqueFd made(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(made);
    ASSERT_EQ(::ftruncate(made.get(), 8 << 20), 0);
  }
  ASSERT_EQ(std::system(("/usr/sbin/mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()), 0);
  // In a mount namespace of its own, which takes the mount (and its loop
  // device, cleared with it) along when the child ends.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    if (std::system(("/usr/bin/mount -o loop " + image + " " + folder + " >/dev/null 2>&1").c_str()) != 0) _exit(3);
    std::string inside = folder + "/program";
    int fd = ::open(inside.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
    if (fd < 0) _exit(3);
    struct statfs about {};
    bool ext4_on_a_block_device = ::fstatfs(fd, &about) == 0 && about.f_type == 0xEF53;
    _exit(!ext4_on_a_block_device ? 3 : pi::stored_on_disk(fd) ? 1 : 0);
  }
  int status_code = 0;
  ASSERT_EQ(::waitpid(child, &status_code, 0), child);
  ASSERT_TRUE(WIFEXITED(status_code));
  if (WEXITSTATUS(status_code) == 3) GTEST_SKIP() << "no image could be mounted here";
  EXPECT_EQ(WEXITSTATUS(status_code), 0) << "a file of a loop device's image counts as stored on disk";
}

}  // namespace
