// The program over its socket: start and data folder, one instance per
// folder, the protocol's framing and checks, and enrolment tokens in a
// private keyring.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/testing/fixtures.hpp"
#include "meeting-reminder/src/testing/program_test_support.hpp"

namespace meeting_reminder::testing {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Env no_bus() { return {{"HOME", "/nonexistent-home"}}; }

TEST(ReminderStart, ClaimsItsFolderAndASecondStartFindsItRunning) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp / "x/reminder");
  chmod((tmp / "x/reminder").c_str(), 0755);
  Reminder first(tmp.path(), no_bus());
  ASSERT_TRUE(first.wait_until_serving()) << first.err();
  EXPECT_EQ(mode_of(first.folder()), 0700u);
  EXPECT_EQ(mode_of(first.socket_path()), 0600u);

  auto second = testing_support::run({program()}, run_options({{"TAMSEL_MEETING_REMINDER_DIR", first.folder()}}));
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "meeting-reminder: already running\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(first.call(R"("type":"forget","account":"a")"), R"({"type":"forgotten","tokenHash":null})");
  EXPECT_TRUE(first.process().running());
  EXPECT_EQ(first.out(), "");
}

TEST(ReminderStart, TwoStartedTogetherLeaveExactlyOneServing) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b");
  const std::string folder = tmp / "x/reminder";
  Reminder one(tmp / "a", no_bus(), folder);
  Reminder two(tmp / "b", no_bus(), folder);
  // One of them ends at once with "already running"; the other keeps serving.
  // Two minutes only end a hang: the wait is for one of them to end.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (one.process().running() && two.process().running() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(one.process().running() && two.process().running()) << "both still running after two minutes";
  Reminder& ended = one.process().running() ? two : one;
  Reminder& serving = one.process().running() ? one : two;
  EXPECT_EQ(ended.process().wait_exit(1s), 0);
  EXPECT_EQ(ended.err(), "meeting-reminder: already running\n");
  EXPECT_TRUE(serving.process().running());
  EXPECT_TRUE(serving.wait_until_serving());
}

TEST(ReminderStart, ReplacesAStaleSocketFile) {
  testing_support::TempDir tmp;
  const std::string folder = tmp.mkdir("x/reminder");
  {
    // What a crashed instance leaves: a socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (folder + "/service.sock").c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
  }
  Reminder reminder(tmp.path(), no_bus());
  ASSERT_TRUE(reminder.wait_until_serving()) << reminder.err();
  EXPECT_EQ(reminder.err(), "");
}

TEST(ReminderStart, AnEmptyFolderVariableCountsAsUnset) {
  testing_support::TempDir tmp;
  Reminder with_home(tmp.path(), {{"TAMSEL_MEETING_REMINDER_DIR", ""}, {"HOME", tmp / "home"}},
                     tmp / "home/Library/Application Support/tamsel/meeting-reminder");
  EXPECT_TRUE(with_home.wait_until_serving()) << with_home.err();

  auto without_home = testing_support::run({program()}, run_options({{"TAMSEL_MEETING_REMINDER_DIR", ""}}));
  EXPECT_EQ(without_home.exit_code, 1);
  EXPECT_EQ(without_home.err, "meeting-reminder: no home folder to keep the service's files in\n");
  EXPECT_EQ(without_home.out, "");
}

TEST(ReminderStart, AFolderThatCannotBeMadeIsReportedWithItsKind) {
  testing_support::TempDir tmp;
  tmp.write("x", "a file where the folder's parent should be");
  auto r = testing_support::run({program()}, run_options({{"TAMSEL_MEETING_REMINDER_DIR", tmp / "x/reminder"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "meeting-reminder: socket not opened reason=NotADirectory\n");
}

// The service binds through the folder it holds, a short path whatever the
// folder's name; the host connects by that name. A folder whose socket path
// no Unix address can hold is refused at the start; one an address just
// holds is served there.
TEST(ReminderStart, ASocketPathTooLongForAnAddressIsRefusedAtTheStart) {
  testing_support::TempDir tmp;
  const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1;  // the path and its NUL
  const std::string base = tmp / "x/";
  ASSERT_LT(base.size() + std::string("/service.sock").size(), room);
  auto folder_of = [&](std::size_t socket_path_bytes) {
    return base + std::string(socket_path_bytes - base.size() - std::string("/service.sock").size(), 'd');
  };
  auto r = testing_support::run(
      {program()}, run_options({{"TAMSEL_MEETING_REMINDER_DIR", folder_of(room + 1)}, {"HOME", "/nonexistent-home"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "meeting-reminder: socket not opened reason=InvalidInput\n");
  EXPECT_EQ(r.out, "");
  // The refusal made no folder on its way.
  EXPECT_FALSE(std::filesystem::exists(base));

  const std::string longest = folder_of(room);
  Reminder reminder(tmp.path(), no_bus(), longest);
  ASSERT_TRUE(reminder.wait_until_serving()) << reminder.err();
  EXPECT_EQ(reminder.socket_path().size(), room);
  EXPECT_EQ(reminder.call(R"("type":"forget","account":"a")"), R"({"type":"forgotten","tokenHash":null})");
}

// Another user who owns a folder on the data folder's way could move the
// user's folder aside while the service runs and put one of their own, with
// a socket of their own, where the host looks: the host's claims would get a
// meeting and a join link of their choosing. Such a folder is refused at the
// start, naming it; handing folders to another user needs root, as CI runs.
TEST(ReminderStart, AFolderAnotherUserControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  testing_support::TempDir tmp;
  auto made_by = [&](const std::string& relative, uid_t owner, mode_t mode) {
    const std::string p = tmp.mkdir(relative);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  made_by("shared", 0, 01777);
  made_by("shared/theirs", 65534, 0755);
  made_by("shared/their-reminder", 65534, 0777);
  for (const char* relative : {"shared/theirs/reminder", "shared/their-reminder"}) {
    auto r = testing_support::run({program()}, run_options({{"TAMSEL_MEETING_REMINDER_DIR", tmp / relative}}));
    EXPECT_EQ(r.exit_code, 1) << relative;
    const std::string owner = relative == std::string("shared/theirs/reminder") ? "shared/theirs" : relative;
    EXPECT_EQ(r.err, "meeting-reminder: socket not opened: " + (tmp / owner) +
                         " is owned by uid 65534: choose a folder that only this user can change\n");
  }
  struct stat st {};
  EXPECT_NE(::lstat((tmp / "shared/theirs/reminder").c_str(), &st), 0) << "nothing is made in their folder";
  EXPECT_NE(::lstat((tmp / "shared/their-reminder/service.sock").c_str(), &st), 0);
}

// The folder moved aside under a running service, someone else's put in its
// place: the service notices, says so and ends, rather than serve a name the
// host no longer reaches. The same when only its socket is replaced.
TEST(ReminderStart, AFolderOrSocketMovedUnderTheServiceEndsIt) {
  for (const bool whole_folder : {true, false}) {
    SCOPED_TRACE(whole_folder ? "the folder" : "the socket");
    testing_support::TempDir tmp;
    Reminder reminder(tmp.path(), no_bus());
    ASSERT_TRUE(reminder.wait_until_serving()) << reminder.err();
    if (whole_folder) {
      std::filesystem::rename(reminder.folder(), tmp / "aside");
      std::filesystem::create_directories(reminder.folder());
    } else {
      std::filesystem::rename(reminder.socket_path(), reminder.folder() + "/aside.sock");
    }
    // What the other party puts there: a socket of its own.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, reminder.socket_path().c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
    EXPECT_TRUE(reminder.wait_for_err("data folder moved", 60s)) << reminder.err();
    EXPECT_EQ(reminder.process().wait_exit(60s), 0);
  }
}

// A state file that cannot be read, whatever it is, neither holds the start
// nor fills memory: it is reported, and the socket is served with no state.
TEST(ReminderStart, AStateFileThatCannotBeReadIsReportedAndTheSocketServed) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"link", "FilesystemLoop"}, {"fifo", "InvalidInput"}, {"sparse", "FileTooLarge"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    const std::string folder = tmp.mkdir("x/reminder");
    const std::string state = folder + "/state.json";
    if (std::string(c.name) == "link") {
      ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0);
    } else if (std::string(c.name) == "fifo") {
      ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    } else {
      tmp.write("x/reminder/state.json", R"({"enrolled":{"a":"https://x"}})");
      ASSERT_EQ(::truncate(state.c_str(), 4LL << 30), 0);
    }
    Reminder reminder(tmp.path(), no_bus());
    ASSERT_TRUE(reminder.wait_until_serving()) << reminder.err();
    EXPECT_EQ(reminder.call(R"("type":"forget","account":"a")"), R"({"type":"forgotten","tokenHash":null})");
    EXPECT_EQ(reminder.err(), std::string("meeting-reminder: state not loaded reason=") + c.kind + "\n");
  }
}

class ReminderProtocol : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  Reminder reminder{tmp.path(), no_bus()};
  void SetUp() override { ASSERT_TRUE(reminder.wait_until_serving()) << reminder.err(); }
};

TEST_F(ReminderProtocol, RefusesWhatItCannotReadAndIgnoresWhatItDoesNotUse) {
  const std::string card43(43, 'A');
  const std::string good_api = "\"https://" + web_domain() + "\"";
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"protocol":2,"type":"forget","account":"a"})", R"({"type":"refused","reason":"protocol"})"},
      {R"({"protocol":"1","type":"forget","account":"a"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"type":"forget","account":"a"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"protocol":1,"type":"forget","account":"a"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"account":"a"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"forget","type":"forget","account":"a"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"unknown","account":"a"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"forget","account":"a","account":"b"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"forget","account":")" + std::string(129, 'a') + R"("})",
       R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"forget","account":""})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"forget","account":"a.b"})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"forget","account":7})", R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"enrolled","account":"a.b","tokenHash":"x","api":"http://x"})",
       R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"enrolled","account":"a","tokenHash":"x","api":"http://x"})",
       R"({"type":"refused","reason":"api"})"},
      {R"({"protocol":1,"type":"enrolled","account":"a","tokenHash":"x","api":)" + good_api + "}",
       R"({"type":"refused","reason":"stale_token"})"},
      {R"({"protocol":1,"type":"claim","card":")" + std::string(42, 'A') + R"("})",
       R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"claim","card":")" + std::string(42, 'A') + R"(+"})",
       R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"claim","card":")" + std::string(42, 'A') + R"(/"})",
       R"({"type":"refused","reason":"invalid"})"},
      {R"({"protocol":1,"type":"claim","card":")" + card43 + R"("})", R"({"type":"refused","reason":"unknown_card"})"},
      {R"({"protocol":1,"type":"forget","account":"a","api":1,"api":2,"client":"9.1"})",
       R"({"type":"forgotten","tokenHash":null})"},
      {R"([1,"forget","a"])", R"({"type":"refused","reason":"invalid"})"},
      {"not json", R"({"type":"refused","reason":"invalid"})"},
      {"{\"protocol\":1,\"type\":\"forget\",\"account\":\"a\xff\"}", R"({"type":"refused","reason":"invalid"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reminder.request(c.line + "\n"), c.reply) << c.line;
}

TEST_F(ReminderProtocol, FramesOneLineAConnection) {
  const std::string forget = R"({"protocol":1,"type":"forget","account":"a"})";
  const std::string forgotten = R"({"type":"forgotten","tokenHash":null})";
  // In many small pieces within the deadline.
  std::vector<std::string> pieces;
  for (char c : forget + "\n") pieces.emplace_back(1, c);
  EXPECT_EQ(exchange(reminder.socket_path(), pieces, 2ms), forgotten);
  // Two lines: only the first is answered, and the connection then ends.
  EXPECT_EQ(exchange(reminder.socket_path(), {forget + "\n" + R"({"protocol":2})" + "\n"}), forgotten);

  // A line of exactly 4096 bytes is served and one byte more is refused,
  // whether its line feed comes in the read that passes the bound or later.
  auto line_of = [](std::size_t size) {
    std::string line = R"({"protocol":1,"type":"forget","account":"a","pad":")";
    line += std::string(size - line.size() - 2, 'p') + "\"}";
    return line;
  };
  const std::string refused = R"({"type":"refused","reason":"invalid"})";
  const std::string line4096 = line_of(4096);
  EXPECT_EQ(exchange(reminder.socket_path(), {line4096 + "\n"}), forgotten);
  EXPECT_EQ(exchange(reminder.socket_path(), {line4096.substr(0, 4000), line4096.substr(4000) + "\n"}, 50ms),
            forgotten);
  EXPECT_EQ(exchange(reminder.socket_path(), {line_of(4097) + "\n"}), refused);
  const std::string line5000 = line_of(4999);
  EXPECT_EQ(exchange(reminder.socket_path(), {line5000.substr(0, 4000), line5000.substr(4000) + "\n"}, 50ms), refused);
  std::string padded = line5000;
  // Without it, refused as soon as more than 4096 bytes are in: the line feed
  // follows only once the program has read every byte before it, so a
  // program that went on waiting would answer the whole line instead.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, reminder.socket_path().c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::send(fd, padded.data(), padded.size(), MSG_NOSIGNAL), static_cast<ssize_t>(padded.size()));
  // What the program has not read yet; two minutes only end a hang.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  int unread = 0;
  while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(unread, 0) << "the program never read the line";
  [[maybe_unused]] auto sent = ::send(fd, "\n", 1, MSG_NOSIGNAL);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  EXPECT_EQ(reply, R"({"type":"refused","reason":"invalid"})");
}

// A client that stops mid-line is answered at the program's read deadline
// rather than held; the reply is waited for, two minutes only ending a hang.
TEST_F(ReminderProtocol, ASilentClientIsRefusedAfterFiveSeconds) {
  EXPECT_EQ(exchange(reminder.socket_path(), {R"({"protocol":1)"}, 0ms, 120s),
            R"({"type":"refused","reason":"invalid"})");
}

TEST(ReminderTokens, WithoutASecretServiceNoTokenIsMade) {
  testing_support::TempDir tmp;
  Reminder reminder(tmp.path(), no_bus());
  ASSERT_TRUE(reminder.wait_until_serving());
  EXPECT_EQ(reminder.call(R"("type":"token","account":"a")"), R"({"type":"refused","reason":"unavailable"})");
  EXPECT_TRUE(reminder.wait_for_err("meeting-reminder: token not kept account=a reason=secrets_unavailable\n"));
}

class ReminderKeyring : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  Keyring keyring{tmp / "session"};
  Reminder reminder{tmp.path(), keyring.env()};
  const std::string service = "com.velmora.meeting-reminder.x";
  void SetUp() override { ASSERT_TRUE(reminder.wait_until_serving()) << reminder.err(); }
  std::string token_hash(const std::string& account) {
    auto reply = reminder.call(R"("type":"token","account":")" + account + "\"");
    const std::string prefix = R"({"type":"token","tokenHash":")";
    if (!reply.starts_with(prefix) || reply.size() != prefix.size() + 64 + 2) return "<" + reply + ">";
    return reply.substr(prefix.size(), 64);
  }
};

TEST_F(ReminderKeyring, TokensLiveInTheKeyringAndCrossTheSocketAsTheirHash) {
  const std::string hash = token_hash("a");
  auto secret = keyring.lookup(service, "a");
  ASSERT_TRUE(secret) << reminder.err();
  EXPECT_EQ(secret->size(), 47u);
  EXPECT_EQ(sha256_hex(*secret), hash);
  // Asked again: the same token, nothing new stored.
  EXPECT_EQ(token_hash("a"), hash);
  EXPECT_EQ(keyring.lookup(service, "a"), secret);

  // The hash in upper case is not the hash.
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reminder.call(R"("type":"enrolled","account":"a","tokenHash":")" + upper + R"(","api":"https://)" +
                          web_domain() + "\""),
            R"({"type":"refused","reason":"stale_token"})");

  EXPECT_EQ(reminder.call(R"("type":"forget","account":"a")"), R"({"type":"forgotten","tokenHash":")" + hash + "\"}");
  EXPECT_FALSE(keyring.lookup(service, "a"));
  EXPECT_EQ(reminder.out(), "");
}

TEST_F(ReminderKeyring, EightAccountsHoldTokensAndANinthIsRefused) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 8; ++i) hashes.push_back(token_hash("account-" + std::to_string(i)));
  EXPECT_EQ(reminder.call(R"("type":"token","account":"account-8")"), R"({"type":"refused","reason":"full"})");
  EXPECT_EQ(token_hash("account-3"), hashes[3]);
  EXPECT_FALSE(keyring.lookup(service, "account-8"));
}

}  // namespace
}  // namespace meeting_reminder::testing
