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
//   sleep:MS                                  sleeps MS milliseconds
//   line                                      waits for one line on standard input
//   wait                                      waits until standard input ends
//   exit                                      ends the process at once

#include <unistd.h>

#include <cstdio>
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
  std::promise<std::string> done;
  connection.send(
      selector, [&](const xpc::Reply& reply) { done.set_value(action + " ok" + replyText(reply)); },
      [&](const std::string& description) { done.set_value(action + " failed " + description); });
  auto future = done.get_future();
  say(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : action + " silent");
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
