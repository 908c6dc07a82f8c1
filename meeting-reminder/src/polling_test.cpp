// The program polling a loopback HTTPS server for each enrolled account:
// the request it sends, how answers end or keep an enrolment, due reminders
// and what a restart brings back.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "meeting-reminder/src/testing/program_test_support.hpp"

namespace meeting_reminder::testing {
namespace {

// How long a test waits for the reminder, another process, to poll: it is
// started, enrolled and polls at once, but a loaded machine may take seconds
// over that; a wait ends as soon as the request arrives.
constexpr auto kPollWait = std::chrono::seconds(30);

// One profile with one connected source and one event starting at `start`.
std::string reminders_body(std::int64_t start, const std::string& event = "e1") {
  nlohmann::json body = {{"pollAfterSeconds", 600},
                         {"profiles",
                          {{{"profileId", "p"},
                            {"sources", {{{"source", "google"}, {"status", "ok"}}}},
                            {"events",
                             {{{"eventId", event},
                               {"source", "google"},
                               {"title", "Stand-up"},
                               {"start", utc_text(start)},
                               {"meetingUrl", "https://meet.example/abc"},
                               {"provider", "google-meet"}}}}}}}};
  return body.dump();
}

class ReminderPolling : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  Keyring keyring{tmp / "session"};
  HttpsServer server{tmp.path(), [](const HttpRequest&) { return HttpReply{200, {}, reminders_body(0)}; }};
  std::unique_ptr<Reminder> reminder;
  const std::string service = "com.velmora.meeting-reminder.x";
  const std::string api = "https://api." + web_domain();

  void start() {
    Env env = keyring.env();
    env["TAMSEL_MEETING_REMINDER_TEST_PORT"] = std::to_string(server.port());
    env["TAMSEL_MEETING_REMINDER_TEST_CA"] = server.ca_file();
    reminder = std::make_unique<Reminder>(tmp.path(), env);
    ASSERT_TRUE(reminder->wait_until_serving()) << reminder->err();
  }

  void restart() {
    reminder.reset();
    start();
  }

  std::string enrol(const std::string& account) {
    auto reply = nlohmann::json::parse(reminder->call(R"("type":"token","account":")" + account + "\""));
    const std::string hash = reply.value("tokenHash", "");
    EXPECT_EQ(reminder->call(R"("type":"enrolled","account":")" + account + R"(","tokenHash":")" + hash +
                             R"(","api":")" + api + "\""),
              R"({"type":"ok"})");
    return hash;
  }

  nlohmann::json state() { return nlohmann::json::parse(read_file(reminder->folder() + "/state.json")); }
};

TEST_F(ReminderPolling, AsksWithTheBearerTokenAndFollowsNoRedirect) {
  server.set_handler([](const HttpRequest&) { return HttpReply{302, {{"Location", "/api/calendar/elsewhere"}}, ""}; });
  start();
  enrol("a");
  ASSERT_TRUE(server.wait_for_requests(1, kPollWait));
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/calendar/reminders");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer " + *keyring.lookup(service, "a"));
  EXPECT_EQ(request.headers.at("accept"), "application/json");
  EXPECT_EQ(request.headers.at("host"), "api." + web_domain());
  // The redirect is the final answer: a failed poll, backing off a minute.
  EXPECT_FALSE(server.wait_for_requests(2, 1s));
  EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"a", api}}));
}

TEST_F(ReminderPolling, ARefusedTokenEndsTheEnrolmentAndOtherRefusalsDoNot) {
  server.set_handler([](const HttpRequest& r) {
    if (r.headers.at("authorization").find("tmr_") == std::string::npos) return HttpReply{400, {}, ""};
    return HttpReply{401, {}, R"({"error":"expired"})"};
  });
  start();
  enrol("kept");
  ASSERT_TRUE(server.wait_for_requests(1, kPollWait));
  server.set_handler([](const HttpRequest&) { return HttpReply{403, {}, ""}; });
  enrol("forbidden");
  ASSERT_TRUE(server.wait_for_requests(2, kPollWait));
  server.set_handler([](const HttpRequest&) { return HttpReply{401, {}, R"({"error":"invalid_token"})"}; });
  enrol("a");
  ASSERT_TRUE(reminder->wait_for_err("meeting-reminder: enrolment ended account=a reason=token_refused\n"));
  EXPECT_FALSE(keyring.lookup(service, "a"));
  EXPECT_TRUE(keyring.lookup(service, "kept"));
  EXPECT_TRUE(keyring.lookup(service, "forbidden"));
  EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"forbidden", api}, {"kept", api}}));
  EXPECT_EQ(server.requests().size(), 3u);
}

// Whatever another program of the user's plants at the temporary name (a link
// to a file outside the data folder, a FIFO that would hold the writer, a
// folder, one planted again and again) is never written through, waited on or
// in the way; the enrolment survives a restart.
TEST_F(ReminderPolling, WhatIsPlantedAtTheTemporaryNameIsNeitherUsedNorInTheWay) {
  for (const std::string kind : {"fifo", "link", "folder", "folder holding a file", "folder planted again and again"}) {
    SCOPED_TRACE(kind);
    testing_support::TempDir outside;
    const std::string victim = outside.write("victim.txt", "kept as it was");
    start();
    const std::string partial = reminder->folder() + "/state.partial";
    std::filesystem::remove_all(partial);
    std::atomic<bool> stop = false;
    std::thread planter;
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
    } else if (kind == "link") {
      ASSERT_EQ(::symlink(victim.c_str(), partial.c_str()), 0);
    } else if (kind == "folder") {
      ASSERT_TRUE(std::filesystem::create_directory(partial));
    } else if (kind == "folder holding a file") {
      ASSERT_TRUE(std::filesystem::create_directory(partial));
      std::ofstream(partial + "/inside") << "x";
    } else {
      // Removed and made again until the enrolment is answered; bounded in
      // count should the answer never come.
      ASSERT_TRUE(std::filesystem::create_directory(partial));
      planter = std::thread([&] {
        for (int i = 0; i < 1'000'000 && !stop; ++i) {
          ::rmdir(partial.c_str());
          ::mkdir(partial.c_str(), 0700);
        }
      });
    }
    enrol("a");
    stop = true;
    if (planter.joinable()) planter.join();
    EXPECT_EQ(read_file(victim), "kept as it was");
    EXPECT_EQ(std::filesystem::symlink_status(reminder->folder() + "/state.json").type(),
              std::filesystem::file_type::regular);
    EXPECT_EQ(reminder->err().find("state not saved"), std::string::npos) << reminder->err();
    restart();
    EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"a", api}}));
    EXPECT_TRUE(reminder->call(R"("type":"forget","account":"a")").starts_with(R"({"type":"forgotten")"));
    EXPECT_EQ(reminder->err().find("state not loaded"), std::string::npos) << reminder->err();
    reminder.reset();
    std::filesystem::remove_all(partial);
  }
}

// "ok" tells the host that the enrolment outlives a restart: when the state
// cannot be written (here a folder stands at "state.json" itself, which is not
// ours to remove) the host hears "unavailable", and its next try, once the
// state can be written, is saved rather than taken for a repeat.
TEST_F(ReminderPolling, AnEnrolmentThatCannotBeSavedIsRefused) {
  start();
  const std::string state_json = reminder->folder() + "/state.json";
  ASSERT_TRUE(std::filesystem::create_directory(state_json));
  std::ofstream(state_json + "/inside") << "x";
  const std::string hash = nlohmann::json::parse(reminder->call(R"("type":"token","account":"a")"))["tokenHash"];
  const std::string enrolled = R"("type":"enrolled","account":"a","tokenHash":")" + hash + R"(","api":")" + api + "\"";
  EXPECT_EQ(reminder->call(enrolled), R"({"type":"refused","reason":"unavailable"})");
  EXPECT_NE(reminder->err().find("meeting-reminder: state not saved reason=IsADirectory\n"), std::string::npos)
      << reminder->err();
  std::filesystem::remove_all(state_json);
  EXPECT_EQ(reminder->call(enrolled), R"({"type":"ok"})");
  EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"a", api}}));
  // Nothing of the failed tries is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(reminder->folder()))
    EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
  // Polled once it is accepted, and again after a restart.
  ASSERT_TRUE(server.wait_for_requests(1, kPollWait));
  restart();
  EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"a", api}}));
  EXPECT_TRUE(server.wait_for_requests(2, kPollWait));
}

// A save killed between making its temporary file and renaming it leaves
// that file behind under a name no later save reuses: the next start clears
// such files, so kills over the months do not pile them up in the folder,
// and leaves alone what no save of ours makes.
TEST_F(ReminderPolling, WhatAKilledSaveLeftIsClearedAtTheNextStart) {
  testing_support::TempDir outside;
  const std::string victim = outside.write("victim.txt", "kept as it was");
  start();
  enrol("a");
  reminder.reset();
  const std::string folder = tmp / "x/reminder";
  const std::vector<std::string> leftovers = {"state.partial.Xk3q9Z", "state.partial.000000", "state.partial.aB9zZa"};
  for (const auto& name : leftovers) std::ofstream(folder + "/" + name) << R"({"enrolled":{"a":"https://api.)";
  const std::vector<std::string> not_ours = {"state.partial.Lnk123", "state.partial.Dir123", "state.partial.Xk3q9Zz",
                                             "other.partial.Xk3q9Z", "state.partial.Xk-q9Z"};
  ASSERT_EQ(::symlink(victim.c_str(), (folder + "/state.partial.Lnk123").c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(folder + "/state.partial.Dir123"));
  std::ofstream(folder + "/state.partial.Dir123/inside") << "x";
  for (const auto& name : {"state.partial.Xk3q9Zz", "other.partial.Xk3q9Z", "state.partial.Xk-q9Z"})
    std::ofstream(folder + "/" + name) << "x";

  start();
  ASSERT_EQ(reminder->folder(), folder);
  // The socket listens before the saved state is opened (and its leftovers
  // cleared); a reply comes only once the service runs.
  EXPECT_EQ(reminder->call(R"("type":"forget","account":"none")"), R"({"type":"forgotten","tokenHash":null})");
  EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"a", api}}));
  for (const auto& name : leftovers)
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + name))) << name;
  for (const auto& name : not_ours)
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + name))) << name;
  EXPECT_EQ(read_file(victim), "kept as it was");
  enrol("b");
  EXPECT_EQ(state()["enrolled"], (nlohmann::json{{"a", api}, {"b", api}}));
}

TEST_F(ReminderPolling, ADueMeetingIsRemindedOnceAndARestartRemembersIt) {
  const std::int64_t start_ms = wall_ms() + 30'000;
  server.set_handler([start_ms](const HttpRequest&) { return HttpReply{200, {}, reminders_body(start_ms)}; });
  start();
  enrol("a");
  const std::string pending_hash =
      nlohmann::json::parse(reminder->call(R"("type":"token","account":"pending")"))["tokenHash"];
  ASSERT_TRUE(reminder->wait_for_err("meeting-reminder: reminder due profile=p\n"));
  const auto shown = state()["shown"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.begin().value(), start_ms / 1000 * 1000 + 1'800'000);
  // Asked again, the same meeting is not due again.
  EXPECT_EQ(reminder->call(R"("type":"forget","account":"nobody")"), R"({"type":"forgotten","tokenHash":null})");

  restart();
  // The active enrolment comes back with its secret and polls at once; the
  // pending one is gone.
  ASSERT_TRUE(server.wait_for_requests(2, kPollWait));
  EXPECT_EQ(server.requests()[1].headers.at("authorization"), "Bearer " + *keyring.lookup(service, "a"));
  EXPECT_EQ(reminder->call(R"("type":"enrolled","account":"pending","tokenHash":")" + pending_hash + R"(","api":")" +
                           api + "\""),
            R"({"type":"refused","reason":"stale_token"})");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reminder->err().find("reminder due"), std::string::npos) << reminder->err();
  EXPECT_EQ(state()["shown"], shown);
  EXPECT_EQ(reminder->out(), "");
}

TEST_F(ReminderPolling, AnUnreadableResponseShowsNothing) {
  const std::int64_t start_ms = wall_ms() + 30'000;
  const std::string good = reminders_body(start_ms);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      // A readable body, padded past the limit with white space.
      {"a body of 1,048,577 bytes", good + std::string(1'048'577 - good.size(), ' ')},
      {"an event with a repeated key",
       [&] {
         std::string b = good;
         b.replace(b.find("\"provider\""), 0, R"("eventId":"again",)");
         return b;
       }()},
  };
  for (const auto& c : cases) {
    server.set_handler([body = c.body](const HttpRequest&) { return HttpReply{200, {}, body}; });
    // Counted before the start: the poll that enrolling starts may arrive
    // before the enrolment's own answer does.
    const auto before = server.requests().size();
    start();
    enrol("a");
    ASSERT_TRUE(server.wait_for_requests(before + 1, kPollWait)) << c.name;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reminder->err().find("reminder due"), std::string::npos) << c.name;
    reminder.reset();
  }
}

}  // namespace
}  // namespace meeting_reminder::testing
