// tamsel-meeting-reminder idle for two minutes with eight active enrolments
// (each polled once, next poll ten minutes out, one meeting an hour away):
// the processor time it used meanwhile, its memory and its thread count, read
// from /proc. Private keyring and loopback HTTPS server as in its tests.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "meeting-reminder/src/testing/program_test_support.hpp"

using namespace meeting_reminder::testing;

namespace {

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "?";
}

std::string thread_names(pid_t pid) {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  testing_support::TempDir tmp;
  Keyring keyring(tmp / "session");
  const auto in_an_hour =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  char start[32];
  const std::time_t t = in_an_hour;
  std::strftime(start, sizeof(start), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  const std::string body = nlohmann::json{{"pollAfterSeconds", 600},
                                          {"profiles",
                                           {{{"profileId", "p"},
                                             {"sources", {{{"source", "g"}, {"status", "ok"}}}},
                                             {"events",
                                              {{{"eventId", "e"},
                                                {"source", "g"},
                                                {"start", start},
                                                {"meetingUrl", "https://m/e"},
                                                {"provider", "zoom"}}}}}}}}
                               .dump();
  HttpsServer server(tmp.path(), [&](const HttpRequest&) { return HttpReply{200, {}, body}; });
  Env env = keyring.env();
  env["TAMSEL_MEETING_REMINDER_TEST_PORT"] = std::to_string(server.port());
  env["TAMSEL_MEETING_REMINDER_TEST_CA"] = server.ca_file();
  Reminder reminder(tmp.path(), env);
  if (!reminder.wait_until_serving()) {
    std::fprintf(stderr, "the reminder did not start: %s\n", reminder.err().c_str());
    return 1;
  }
  for (int i = 0; i < 8; ++i) {
    const std::string account = "account-" + std::to_string(i);
    auto reply = nlohmann::json::parse(reminder.call(R"("type":"token","account":")" + account + "\""));
    reminder.call(R"("type":"enrolled","account":")" + account + R"(","tokenHash":")" + reply.value("tokenHash", "") +
                  R"(","api":"https://api.)" + web_domain() + "\"");
  }
  if (!server.wait_for_requests(8, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the eight polls did not arrive: %s\n", reminder.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the poll threads end

  const pid_t pid = reminder.process().pid();
  const double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds(pid) - cpu_before;
  std::printf("tamsel-meeting-reminder idle %d s with 8 enrolments (%zu polls answered)\n", seconds,
              server.requests().size());
  std::printf("  processor time: %.3f s (%.4f%% of one core)\n", cpu, 100.0 * cpu / seconds);
  std::printf("  resident memory: %s now, %s at most\n", status_field(pid, "VmRSS").c_str(),
              status_field(pid, "VmHWM").c_str());
  std::printf("  threads: %s (%s)\n", status_field(pid, "Threads").c_str(), thread_names(pid).c_str());
  return 0;
}
