// A client of the stay-awake daemon for the tests, over the daemon's socket
// without the addon: it runs the actions named on its command line in order
// and prints one line for each.
//
//   lidhelper-test-client SOCKET ACTION...
//
//   disable | restore | heartbeat | version   one call: "<action> ok [text]"
//                                             or "<action> failed <text>"
//   fork                                      leaves a child holding the
//                                             connection: "child <pid>"
//   close                                     ends the connection, stays alive
//   hold:N                                    opens N more connections, each
//                                             answered once: "held N" (or
//                                             "hold failed <text>")
//   drop                                      ends those N connections
//   unread:N                                  a connection of its own that
//                                             sends N version calls and
//                                             reads no reply: "unread sent N",
//                                             or "unread dropped after K" when
//                                             the daemon ends it first (the
//                                             calls of K sent whole); it
//                                             stays open
//   flood:N[:ACTION]                          a connection of its own that
//                                             keeps 64 calls (version, or
//                                             the action named) waiting and
//                                             reads their replies, N in all:
//                                             "flooding" after the first ten,
//                                             then "flood done N" (or "flood
//                                             ended after K")
//   sleep:MS                                  sleeps MS milliseconds
//   line                                      waits for one line on standard input
//   wait                                      waits until standard input ends
//   exit                                      ends the process at once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/lid_helper/protocol.hpp"
#include "platform/xpc/connection.hpp"

namespace {

using namespace lid_helper;

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

std::string replyText(const xpc::Reply& reply) {
  std::string text;
  for (const xpc::ReplyValue& value : reply) {
    if (const bool* flag = std::get_if<bool>(&value)) text += *flag ? " true" : " false";
    if (const std::string* s = std::get_if<std::string>(&value)) text += " " + *s;
    if (std::holds_alternative<std::nullptr_t>(value)) text += " nil";
  }
  return text;
}

void call(xpc::Connection& connection, const std::string& action, const char* selector) {
  // Shared with the handlers: a reply after the wait below has given up
  // still finds its promise alive.
  auto done = std::make_shared<std::promise<std::string>>();
  connection.send(
      selector, [done, action](const xpc::Reply& reply) { done->set_value(action + " ok" + replyText(reply)); },
      [done, action](const std::string& description) { done->set_value(action + " failed " + description); });
  auto future = done->get_future();
  say(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : action + " silent");
}

// A raw connection to the daemon, past its first line; -1 when refused.
int rawConnection(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::string first;
  char byte;
  while (::read(fd, &byte, 1) == 1 && byte != '\n') first += byte;
  if (first != xpc::kAcceptedLine) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Calls as fast as the daemon answers them, reading every reply.
void flood(const std::string& socketPath, long count, const char* selector) {
  int fd = rawConnection(socketPath);
  if (fd < 0) return say("flood refused");
  constexpr long kWindow = 64;
  long sent = 0;
  long answered = 0;
  std::string buffer;
  char chunk[4096];
  while (answered < count) {
    std::string batch;
    while (sent < count && sent - answered < kWindow)
      batch += xpc::encode(xpc::Request{static_cast<std::uint64_t>(++sent), selector});
    if (!batch.empty() && !sendAll(fd, batch)) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      buffer.erase(0, newline + 1);
      if (++answered == 10) say("flooding");
    }
  }
  ::close(fd);
  say(answered == count ? "flood done " + std::to_string(count) : "flood ended after " + std::to_string(answered));
}

// A raw connection that sends `count` calls without reading a reply (only
// the daemon's first line), as a client with a library preloaded may.
// Returns its descriptor, left open.
int sendUnread(const std::string& socketPath, long count) {
  int fd = rawConnection(socketPath);
  if (fd < 0) {
    say("unread refused");
    return fd;
  }
  long sent = 0;
  while (sent < count) {
    std::string batch;
    long upto = std::min(count, sent + 1000);
    for (long id = sent + 1; id <= upto; ++id)
      batch += xpc::encode(xpc::Request{static_cast<std::uint64_t>(id), LidHelperProtocol::version});
    if (!sendAll(fd, batch)) {
      say("unread dropped after " + std::to_string(sent));
      return fd;
    }
    sent = upto;
  }
  say("unread sent " + std::to_string(sent));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  auto connection = xpc::Connection::to_service(LidHelperConstants::machServiceName, argv[1]);
  connection->resume();
  std::vector<std::shared_ptr<xpc::Connection>> held;
  for (int i = 2; i < argc; ++i) {
    std::string action = argv[i];
    if (action == "disable") call(*connection, action, LidHelperProtocol::disableLidSleep);
    if (action == "restore") call(*connection, action, LidHelperProtocol::restoreLidSleep);
    if (action == "heartbeat") call(*connection, action, LidHelperProtocol::heartbeat);
    if (action == "version") call(*connection, action, LidHelperProtocol::version);
    if (action == "fork") {
      pid_t child = ::fork();
      if (child == 0) {
        // Holds the inherited socket until the test kills it.
        for (;;) ::pause();
      }
      say("child " + std::to_string(child));
    }
    if (action == "close") {
      connection.reset();
      say("closed");
    }
    if (action.rfind("hold:", 0) == 0) {
      // One after another: the daemon checks a few of a user's connections
      // at a time and refuses what queues beyond that.
      int count = std::stoi(action.substr(5));
      std::string failure;
      for (int n = 0; n < count && failure.empty(); ++n) {
        auto extra = xpc::Connection::to_service(LidHelperConstants::machServiceName, argv[1]);
        extra->resume();
        auto answer = std::make_shared<std::promise<std::string>>();
        extra->send(
            LidHelperProtocol::version, [answer](const xpc::Reply&) { answer->set_value(""); },
            [answer](const std::string& description) { answer->set_value(description); });
        auto future = answer->get_future();
        failure = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : "silent";
        held.push_back(std::move(extra));
      }
      say(failure.empty() ? "held " + std::to_string(count) : "hold failed " + failure);
    }
    if (action == "drop") {
      held.clear();
      say("dropped");
    }
    if (action.rfind("flood:", 0) == 0) {
      std::string what = action.substr(6);
      auto colon = what.find(':');
      const char* selector = LidHelperProtocol::version;
      if (colon != std::string::npos && what.substr(colon + 1) == "disable")
        selector = LidHelperProtocol::disableLidSleep;
      flood(argv[1], std::stol(what.substr(0, colon)), selector);
    }
    if (action.rfind("unread:", 0) == 0) (void)sendUnread(argv[1], std::stol(action.substr(7)));
    if (action.rfind("sleep:", 0) == 0) ::usleep(static_cast<useconds_t>(std::stoi(action.substr(6)) * 1000));
    if (action == "line") {
      char byte = 0;
      while (::read(STDIN_FILENO, &byte, 1) > 0 && byte != '\n') {}
    }
    if (action == "wait") {
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {}
    }
    if (action == "exit") ::_exit(0);
  }
  return 0;
}
