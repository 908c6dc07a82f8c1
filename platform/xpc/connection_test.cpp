#include "platform/xpc/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/testing/fixtures.hpp"

namespace xpc {
namespace {

using namespace std::chrono_literals;

// The tests' examiner: accepting every program, or doing what `mode_file` says.
void examined(Listener& listener, const std::string& mode_file = "") {
  file::UniqueFd program(::open(XPC_TEST_EXAMINER, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(program);
  listener.set_examiner(program.get(),
                        mode_file.empty() ? std::vector<std::string>{} : std::vector<std::string>{mode_file});
}

struct Echo : ExportedObject {
  void invoke(const std::string& selector, ReplyBlock reply) override {
    if (selector == "silent") return;
    reply({true, selector, nullptr});
    reply({false});  // a second answer is dropped
  }
};

struct Outcome {
  std::promise<std::string> done;
  void send(Connection& connection, const std::string& selector) {
    connection.send(
        selector,
        [this](const Reply& reply) {
          done.set_value(reply.size() == 3 && std::get<bool>(reply[0]) ? "reply " + std::get<std::string>(reply[1])
                                                                       : "bad reply");
        },
        [this](const std::string& description) { done.set_value("error " + description); });
  }
  std::string get() {
    auto future = done.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return "nothing";
    return future.get();
  }
};

TEST(XpcConnection, CallsOverlapAndEachGetsItsReplyWithThePeerKnownAtAccept) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  Listener listener(path);
  examined(listener);
  std::promise<std::pair<pid_t, int>> peer;
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    connection->set_exported_object(std::make_shared<Echo>());
    connection->resume();
    peer.set_value({connection->process_identifier(), connection->peer_pidfd()});
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  auto client = Connection::to_service("com.example.echo", path);
  client->resume();
  Outcome silent, first, second;
  silent.send(*client, "silent");
  first.send(*client, "first");
  second.send(*client, "second");
  EXPECT_EQ(first.get(), "reply first");
  EXPECT_EQ(second.get(), "reply second");
  auto [pid, pidfd] = peer.get_future().get();
  EXPECT_EQ(pid, ::getpid());
  EXPECT_GE(pidfd, 0);
}

TEST(XpcConnection, AListenerWithoutAnExaminerDoesNotListen) {
  testing_support::TempDir dir;
  Listener listener(dir / "service.sock");
  auto resumed = listener.resume();
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message(), "no examiner program for the peers' checks");
  struct stat info {};
  EXPECT_NE(::stat((dir / "service.sock").c_str(), &info), 0);
}

TEST(XpcConnection, NoServiceFailsAtOnceAndInvalidates) {
  testing_support::TempDir dir;
  auto client = Connection::to_service("com.example.none", dir / "none.sock");
  std::promise<void> invalidated;
  client->set_invalidation_handler([&] { invalidated.set_value(); });
  client->resume();
  Outcome call;
  call.send(*client, "x");
  EXPECT_EQ(call.get(),
            "error The connection to service named com.example.none was invalidated: failed at lookup: No such file or "
            "directory (os error 2).");
  EXPECT_EQ(invalidated.get_future().wait_for(5s), std::future_status::ready);
}

TEST(XpcConnection, ARefusedOrVanishingPeerFailsWaitingCallsAndInterrupts) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  auto listener = std::make_unique<Listener>(path);
  examined(*listener);
  listener->set_delegate([](const std::shared_ptr<Connection>&) { return false; });
  ASSERT_TRUE(listener->resume().ok());
  auto client = Connection::to_service("com.example.refusing", path);
  std::promise<void> interrupted;
  client->set_interruption_handler([&] { interrupted.set_value(); });
  client->resume();
  Outcome call;
  call.send(*client, "x");
  EXPECT_EQ(call.get().rfind("error The connection to service named com.example.refusing was interrupted", 0), 0u);
  EXPECT_EQ(interrupted.get_future().wait_for(5s), std::future_status::ready);
  Outcome later;
  later.send(*client, "y");
  EXPECT_EQ(later.get().rfind("error ", 0), 0u);
}

TEST(XpcConnection, TheDaemonSideIsInvalidatedWhenTheClientCloses) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  Listener listener(path);
  examined(listener);
  std::promise<void> invalidated;
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    connection->set_exported_object(std::make_shared<Echo>());
    connection->set_invalidation_handler([&] { invalidated.set_value(); });
    connection->resume();
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  auto client = Connection::to_service("com.example.echo", path);
  client->resume();
  Outcome call;
  call.send(*client, "hello");
  EXPECT_EQ(call.get(), "reply hello");
  client.reset();
  EXPECT_EQ(invalidated.get_future().wait_for(5s), std::future_status::ready);
}

// A raw client: connects, and reads lines from the daemon.
struct RawPeer {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  explicit RawPeer(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawPeer() { ::close(fd); }
  // The next line, or "" at the end of the connection.
  std::string line() const {
    std::string text;
    char byte;
    while (::read(fd, &byte, 1) == 1) {
      if (byte == '\n') return text;
      text += byte;
    }
    return "";
  }
  void ask() const {
    std::string request = encode(Request{1, "hello"});
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
};

struct Refusals {
  std::promise<std::pair<pid_t, std::string>> first;
  std::once_flag once;
  Listener::RefusalHandler handler() {
    return [this](pid_t pid, uid_t, const std::string& why) {
      std::call_once(once, [&] { first.set_value({pid, why}); });
    };
  }
  std::pair<pid_t, std::string> get() {
    auto future = first.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return {0, "nothing"};
    return future.get();
  }
};

TEST(XpcConnection, OnlyTheCheckedProcessIsServedNotAChildHoldingTheSocket) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  Listener listener(path);
  examined(listener);
  Refusals refusals;
  listener.set_refusal_handler(refusals.handler());
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    connection->set_exported_object(std::make_shared<Echo>());
    connection->resume();
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  RawPeer peer(path);
  ASSERT_EQ(peer.line(), kAcceptedLine);
  peer.ask();
  std::string reply = encode(ReplyMessage{1, {true, std::string("hello"), nullptr}});
  reply.pop_back();
  EXPECT_EQ(peer.line(), reply);
  // A child inherits the connection and asks: the kernel names it as the sender.
  pid_t child = ::fork();
  if (child == 0) {
    peer.ask();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto [pid, why] = refusals.get();
  EXPECT_EQ(pid, child);
  EXPECT_EQ(why, "a message came from pid " + std::to_string(child) + ", not the checked process");
  EXPECT_EQ(peer.line(), "");  // ended unanswered
}

TEST(XpcConnection, APeerThatSpeaksBeforeItIsAcceptedIsRefused) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  Listener listener(path);
  examined(listener);
  Refusals refusals;
  listener.set_refusal_handler(refusals.handler());
  std::promise<void> spoke;
  auto spoken = spoke.get_future().share();
  std::promise<bool> pinned_this_program;
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    auto mine = platform::process_info::identity_of(self);
    ::close(self);
    pinned_this_program.set_value(mine.ok() && connection->examination().accepted &&
                                  connection->executable_identity() == *mine);
    spoken.wait();  // what it wrote while it was being checked was written by unchecked code
    connection->set_exported_object(std::make_shared<Echo>());
    connection->resume();
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  RawPeer peer(path);
  peer.ask();
  spoke.set_value();
  auto [pid, why] = refusals.get();
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(why, "it spoke before it was accepted");
  EXPECT_EQ(peer.line(), "");
  // The delegate was given the examination of the very executable this process runs.
  EXPECT_TRUE(pinned_this_program.get_future().get());
}

TEST(XpcConnection, ChecksRunOffTheAcceptThreadAndEachUserWaitsOnlyBehindItsOwn) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  Listener listener(path);
  examined(listener);
  Refusals refusals;
  listener.set_refusal_handler(refusals.handler());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> held{0};
  std::atomic<int> asked{0};
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    // The first two checks of this user hang until the end of the test.
    if (asked++ < 2) {
      ++held;
      released.wait();
      return false;
    }
    connection->set_exported_object(std::make_shared<Echo>());
    connection->resume();
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  std::vector<std::unique_ptr<RawPeer>> stuck;
  for (int i = 0; i < 2; ++i) stuck.push_back(std::make_unique<RawPeer>(path));
  while (held < 2) std::this_thread::sleep_for(1ms);
  // Sixteen more wait behind them; the next is refused at once, not queued.
  for (std::size_t i = 0; i < 16; ++i) stuck.push_back(std::make_unique<RawPeer>(path));
  RawPeer turned_away(path);
  EXPECT_EQ(turned_away.line(), "");
  auto [pid, why] = refusals.get();
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(why, "too many connections of its user wait to be checked");
  // Another user is checked meanwhile, and served.
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    pid_t other = ::fork();
    if (other == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      RawPeer peer(path);
      ::_exit(peer.line() == kAcceptedLine ? 0 : 1);
    }
    int status = -1;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  release.set_value();
  // Once the held checks end, the waiting ones are checked and served.
  EXPECT_EQ(stuck.back()->line(), kAcceptedLine);
}

// The check's bound covers its examiner: one that never answers costs its
// peer the check, and the next peer is served by another. The delegate
// hears what the examiner's check said.
TEST(XpcConnection, AnExaminerThatNeverAnswersIsGivenUpAtTheBoundAndTheNextPeerIsServed) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  std::string mode = dir.write("mode", "hang");
  Listener listener(path);
  examined(listener, mode);
  listener.set_check_bound(1s);
  Refusals refusals;
  listener.set_refusal_handler(refusals.handler());
  std::mutex mutex;
  std::vector<std::string> verdicts;
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    {
      std::lock_guard lock(mutex);
      verdicts.push_back(connection->examination().accepted ? "accepted" : connection->examination().why);
    }
    if (!connection->examination().accepted) return false;
    connection->set_exported_object(std::make_shared<Echo>());
    connection->resume();
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  {
    RawPeer hung(path);
    EXPECT_EQ(hung.line(), "");
    auto [pid, why] = refusals.get();
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(why, "its check took more than 1 seconds");
  }
  dir.write("mode", "refuse");
  {
    RawPeer refused(path);
    EXPECT_EQ(refused.line(), "");
  }
  dir.write("mode", "accept");
  RawPeer served(path);
  EXPECT_EQ(served.line(), kAcceptedLine);
  std::lock_guard lock(mutex);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"refused by the test", "accepted"}));
}

// A user that connects and leaves at every step of the check and of the
// service, thousands of times, must not lock itself out: each slot comes back.
TEST(XpcConnection, ConnectionsEndedAtEveryStepGiveTheirUserSlotsBack) {
  testing_support::TempDir dir;
  std::string path = dir / "service.sock";
  Listener listener(path);
  examined(listener);
  std::atomic<int> asked{0};
  std::atomic<bool> churning{true};
  listener.set_delegate([&](const std::shared_ptr<Connection>& connection) {
    // Every third check refuses, as one of a program the daemon will not serve.
    if (asked++ % 3 == 2 && churning) return false;
    connection->set_exported_object(std::make_shared<Echo>());
    connection->resume();
    return true;
  });
  ASSERT_TRUE(listener.resume().ok());
  std::string request = encode(Request{1, "hello"});
  // The daemon may have closed first: a refused peer's call is lost, not an error.
  auto ask = [&](const RawPeer& peer) { (void)::send(peer.fd, request.data(), request.size(), MSG_NOSIGNAL); };
  for (int i = 0; i < 6000; ++i) {
    RawPeer peer(path);
    switch (i % 4) {
      case 0: break;               // gone before it is checked
      case 1: peer.line(); break;  // gone once told it is served (or refused)
      case 2: ask(peer); break;    // gone with a call unanswered
      case 3:
        ask(peer);
        peer.line();
        peer.line();
        break;
    }
  }
  churning = false;
  // All the user may hold, at once, each served. The last ends are seen on
  // the daemon's own threads, so a try that meets one not yet seen is made
  // again; a slot lost for good fails every try.
  bool all = false;
  for (int attempt = 0; attempt < 200 && !all; ++attempt) {
    std::vector<std::unique_ptr<RawPeer>> held;
    all = true;
    for (std::size_t i = 0; i < kMaxConnectionsPerUser && all; ++i) {
      held.push_back(std::make_unique<RawPeer>(path));
      all = held.back()->line() == kAcceptedLine;
    }
    if (!all) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all);
}

TEST(XpcMessage, RepliesAndRequestsRoundTripAndStrangersAreRefused) {
  auto request = decode_request(encode(Request{7, "versionWithReply:"}));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id, 7u);
  EXPECT_EQ(request->selector, "versionWithReply:");
  auto reply = decode_reply(encode(ReplyMessage{8, {false, std::string("pmset \"exited\"\n"), nullptr}}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->reply, (Reply{false, std::string("pmset \"exited\"\n"), nullptr}));
  for (const char* line : {"", "{}", "[1]", R"({"id":-1,"selector":"x"})", R"({"id":1,"selector":2})"})
    EXPECT_FALSE(decode_request(line).has_value()) << line;
  for (const char* line : {R"({"id":1})", R"({"id":1,"reply":[1]})", R"({"id":"1","reply":[]})"})
    EXPECT_FALSE(decode_reply(line).has_value()) << line;
}

}  // namespace
}  // namespace xpc
