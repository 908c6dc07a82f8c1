// Reminder cards end to end: the test build of the program polls a loopback
// server for due meetings and shows them; the test plays the screens, the
// pointer, the trackpad and the clock over the program's control channel and
// reads the windows back, its standard error and the opens it recorded.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "common/testing/text_shape.hpp"
#include "meeting-reminder/src/testing/program_test_support.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/testing/control_client.hpp"

namespace meeting_reminder::testing {
namespace {

using nlohmann::json;

struct Event {
  std::string id, title, provider;
  std::int64_t start_offset_ms = 0;  // from the body's start
};

// One profile whose meetings start `start` (each moved by its offset).
std::string reminders_body(std::int64_t start, const std::vector<Event>& events) {
  json list = json::array();
  for (const auto& e : events)
    list.push_back({{"eventId", e.id},
                    {"source", "google"},
                    {"title", e.title},
                    {"start", utc_text(start + e.start_offset_ms)},
                    {"meetingUrl", "https://meet.example/" + e.id},
                    {"provider", e.provider}});
  return json{
      {"pollAfterSeconds", 3600},
      {"profiles", {{{"profileId", "p"}, {"sources", {{{"source", "google"}, {"status", "ok"}}}}, {"events", list}}}}}
      .dump();
}

// The program's control channel: one JSON line each way.
class Control {
 public:
  explicit Control(const std::string& path) : client_(path) {}
  bool connected() const { return client_.connected(); }

  json send(json command) {
    json parsed = client_.send(command);
    EXPECT_TRUE(parsed.value("ok", false)) << command.dump() << " -> " << parsed.dump();
    return parsed;
  }
  json at(const char* command, double x, double y) { return send({{"command", command}, {"x", x}, {"y", y}}); }
  void advance(double seconds) { send({{"command", "advanceClock"}, {"seconds", seconds}}); }
  // The card windows that are shown, slot by slot.
  std::vector<json> cards() {
    std::vector<json> out;
    const json reply = send({{"command", "windows"}});
    for (const auto& w : reply["windows"])
      if (w.contains("card") && w["visible"].get<bool>()) out.push_back(w);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a["card"]["slot"] < b["card"]["slot"]; });
    return out;
  }
  bool wait_for_cards(std::size_t n) {
    return wait_until([&](const std::vector<json>& shown) { return shown.size() == n; });
  }
  bool wait_until(const std::function<bool(const std::vector<json>&)>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done(cards())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  ui::test_driver::ControlClient client_;
};

class ReminderCards : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  Keyring keyring{tmp / "session"};
  std::string body = reminders_body(0, {});
  HttpsServer server{tmp.path(), [this](const HttpRequest&) { return HttpReply{200, {}, body}; }};
  std::unique_ptr<Reminder> reminder;
  std::unique_ptr<Control> control;
  const std::string control_path = tmp / "control.sock";
  const std::string opens_path = tmp / "opens.txt";

  // Meetings starting 20 s from now: due at once.
  void with_meetings(const std::vector<Event>& events) { body = reminders_body(wall_ms() + 20'000, events); }

  void start(std::optional<std::string> executable = std::nullopt) {
    launch(std::move(executable));
    auto token = json::parse(reminder->call(R"("type":"token","account":"a")"));
    ASSERT_EQ(reminder->call(R"("type":"enrolled","account":"a","tokenHash":")" + token.value("tokenHash", "") +
                             R"(","api":"https://api.)" + web_domain() + "\""),
              R"({"type":"ok"})");
  }

  // The program and its control channel, nothing enrolled by the test yet.
  void launch(std::optional<std::string> executable = std::nullopt) {
    Env env = keyring.env();
    env["TAMSEL_MEETING_REMINDER_TEST_PORT"] = std::to_string(server.port());
    env["TAMSEL_MEETING_REMINDER_TEST_CA"] = server.ca_file();
    env["TAMSEL_MEETING_REMINDER_TEST_CONTROL"] = control_path;
    env["TAMSEL_MEETING_REMINDER_TEST_OPENS"] = opens_path;
    reminder = std::make_unique<Reminder>(tmp.path(), env, std::nullopt, executable);
    ASSERT_TRUE(reminder->wait_until_serving()) << reminder->err();
    control = std::make_unique<Control>(control_path);
    ASSERT_TRUE(control->connected());
  }

  // A point of a card (its panel's flipped coordinates) on the screen.
  static std::pair<double, double> on(const json& card, double x, double y) {
    const auto& f = card["frame"];
    return {f[0].get<double>() + x, f[1].get<double>() + f[3].get<double>() - y};
  }
  void click(const json& card, double x, double y) {
    auto [sx, sy] = on(card, x, y);
    control->at("press", sx, sy);
    control->at("release", sx, sy);
  }
  int count(const std::string& text) {
    const std::string err = reminder->err();
    int n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  std::string opens() { return read_file(opens_path); }
  // The rendered card's colour at a point, as RRGGBB.
  std::uint32_t colour_at(const json& card, double x, double y) {
    const std::string png = tmp / "card.png";
    control->send({{"command", "renderWindow"}, {"index", card["order"]}, {"path", png}, {"scale", 2}});
    auto bitmap = ui::decodeImageFile(png);
    EXPECT_TRUE(bitmap);
    if (!bitmap) return 0;
    const auto p = bitmap->pixel(static_cast<int>(x * 2), static_cast<int>(y * 2));
    const auto a = p >> 24;
    if (a == 0) return 0;
    auto channel = [&](int shift) {
      return static_cast<std::uint32_t>(std::lround(((p >> shift) & 0xFF) * 255.0 / a));
    };
    return channel(16) << 16 | channel(8) << 8 | channel(0);
  }
  // The detail line of a card as drawn at scale 2, row by row.
  std::vector<std::vector<std::uint32_t>> detail_line(const json& card) {
    const std::string png = tmp / "detail.png";
    control->send({{"command", "renderWindow"}, {"index", card["order"]}, {"path", png}, {"scale", 2}});
    auto bitmap = ui::decodeImageFile(png);
    std::vector<std::vector<std::uint32_t>> rows;
    if (!bitmap) return rows;
    for (int y = 106; y < 135; ++y) {
      auto& row = rows.emplace_back();
      for (int x = 138; x < 686; ++x) row.push_back(bitmap->pixel(x, y));
    }
    return rows;
  }
};

TEST_F(ReminderCards, ADueMeetingShowsOneCardAtTheLowerRight) {
  with_meetings({{"e1", "Stand-up", "google-meet"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->advance(1);  // the slide-in ends
  auto card = control->cards().front();
  EXPECT_EQ(card["frame"], (json{1440 - 380, 26, 380, 153}));
  EXPECT_EQ(card["level"], 3);
  EXPECT_EQ(card["collectionBehavior"], 265);
  EXPECT_EQ(card["sharingType"], 0);
  EXPECT_EQ(card["styleMask"], 128);
  EXPECT_EQ(card["card"]["image"], (json{760, 306}));
  EXPECT_EQ(card["card"]["offset"], 0.0);
  EXPECT_TRUE(testing_support::has_shape(card["title"].get<std::string>(),
                                         "Upcoming meeting: \u2068Stand-up\u2069\u2002##:##",
                                         {{'#', testing_support::kDigits}}))
      << card["title"];
  EXPECT_EQ(control->send({{"command", "windows"}})["activationPolicy"], 1);
  EXPECT_TRUE(control->send({{"command", "applicationExists"}})["exists"]);

  EXPECT_EQ(colour_at(card, 200, 120), 0x1A1A1Au);
  EXPECT_EQ(colour_at(card, 73, 94), 0xFFFFFFu);
  // Over the join button: it darkens and the close button appears.
  auto [jx, jy] = on(card, 73, 94);
  control->at("movePointer", jx, jy);
  card = control->cards().front();
  EXPECT_EQ(card["card"]["hover"], "join");
  EXPECT_EQ(colour_at(card, 73, 94), 0xE6E6E6u);
  EXPECT_EQ(colour_at(card, 355, 13), 0xFFFFFFu);
  // The close button's hit area reaches past the card's edge.
  auto [cx, cy] = on(card, 363, 13);
  control->at("movePointer", cx, cy);
  EXPECT_EQ(control->cards().front()["card"]["hover"], "close");
  // Off the card: no close button.
  control->at("movePointer", 10, 800);
  card = control->cards().front();
  EXPECT_EQ(card["card"]["hover"], "none");
  EXPECT_NE(colour_at(card, 355, 13), 0xFFFFFFu);
}

// Anyone who can invite the user writes the title: no directional override,
// embedding, isolate or mark in it reorders the start time drawn after it.
TEST_F(ReminderCards, NothingInATitleReordersTheTime) {
  with_meetings({{"plain", "Standup", "zoom"},
                 {"override", "Standup \u202E", "zoom"},
                 {"isolates", "Standup \u2069\u2067\u200F\u2066\u2068", "zoom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(3)) << reminder->err();
  control->advance(1);  // the slide-in ends
  auto cards = control->cards();
  const auto expected = cards[0]["card"]["detail"].get<std::string>();
  ASSERT_TRUE(testing_support::has_shape(expected, "\u2068Standup\u2069\u2002##:##", {{'#', testing_support::kDigits}}))
      << expected;
  const auto drawn = detail_line(cards[0]);
  ASSERT_FALSE(drawn.empty());
  for (std::size_t i = 1; i < cards.size(); ++i) {
    EXPECT_EQ(cards[i]["card"]["detail"], expected);
    EXPECT_TRUE(detail_line(cards[i]) == drawn) << cards[i]["card"]["detail"];
  }
}

// Right-to-left letters at a title's end keep to the title: the start time is
// still drawn after it, at the line's end. Two cards of that title a minute
// apart differ in the time's last digit, so nothing may be drawn to the right
// of where they differ.
TEST_F(ReminderCards, RightToLeftLettersEndingATitleLeaveTheTimeAtTheEnd) {
  const struct {
    const char* name;
    const char* title;
  } cases[] = {
      {"Hebrew", "Standup \u05E9\u05DC\u05D5\u05DD"},
      {"Arabic", "Standup \u0645\u0631\u062D\u0628\u0627"},
      {"Hebrew after a colon", "Plan: \u05E4\u05D2\u05D9\u05E9\u05D4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Due at once: one starts in 20 s, the other started 40 s ago.
    with_meetings({{std::string("soon-") + c.name, c.title, "zoom"},
                   {std::string("started-") + c.name, c.title, "zoom", -60'000}});
    start();
    ASSERT_TRUE(control->wait_for_cards(2)) << reminder->err();
    control->advance(1);  // the slide-in ends
    const auto cards = control->cards();
    const auto a = detail_line(cards[0]), b = detail_line(cards[1]);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_NE(cards[0]["card"]["detail"], cards[1]["card"]["detail"]);
    const std::size_t width = a.front().size();
    // The background is the colour at the box's far end, row by row.
    auto ink = [&](const std::vector<std::vector<std::uint32_t>>& line, std::size_t x) {
      for (const auto& row : line)
        if (row[x] != row.back()) return true;
      return false;
    };
    std::optional<std::size_t> last_difference;
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t y = 0; y < a.size(); ++y)
        if (a[y][x] != b[y][x]) last_difference = x;
    ASSERT_TRUE(last_difference);
    std::size_t inked_after = 0;
    for (std::size_t x = *last_difference + 1; x < width; ++x)
      if (ink(a, x) || ink(b, x)) ++inked_after;
    // At most the edge of the last digit's glyph, where both digits agree.
    EXPECT_LE(inked_after, 4u) << cards[0]["card"]["detail"] << " / " << cards[1]["card"]["detail"];
    reminder.reset();
    control.reset();
  }
}

TEST_F(ReminderCards, WithoutADueReminderThereIsNoApplicationObject) {
  body = reminders_body(wall_ms() + 3'600'000, {{"later", "Later", "zoom"}});
  start();
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  control->advance(60);
  EXPECT_FALSE(control->send({{"command", "applicationExists"}})["exists"]);
}

// Anyone who can invite the user writes meetings into their calendars. Two
// accounts each sent 9,000 due meetings (each answer within the response
// bound) leave a state that the next start loads: both enrolments answer on
// their unchanged tokens, and the cards show what is due then.
TEST_F(ReminderCards, EnrolmentsSurviveARestartWhateverTheFeedsSent) {
  const std::string service = "com.velmora.meeting-reminder.x";
  const std::string api = "https://api." + web_domain();
  constexpr int kPerAccount = 9000;
  // Each account's answer, by its bearer token; the shortest events the
  // endpoint accepts, so that 9,000 fit in one answer.
  auto flood = [](const std::string& account, std::int64_t start) {
    std::string events;
    for (int i = 0; i < kPerAccount; ++i) {
      if (i) events += ',';
      events += R"({"eventId":")" + account + std::to_string(i) + R"(","source":"g","start":")" + utc_text(start) +
                R"(","meetingUrl":"https://m.example","provider":"zoom"})";
    }
    return R"({"pollAfterSeconds":3600,"profiles":[{"profileId":"p","sources":[{"source":"g","status":"ok"}],)"
           R"("events":[)" +
           events + "]}]}";
  };
  std::mutex mutex;
  std::map<std::string, std::string> bodies;  // account → answer
  server.set_handler([&](const HttpRequest& request) {
    for (const std::string account : {"a", "b"}) {
      if (request.headers.at("authorization") != "Bearer " + keyring.lookup(service, account).value_or("-")) continue;
      std::lock_guard lock(mutex);
      return HttpReply{200, {}, bodies[account]};
    }
    return HttpReply{401, {}, R"({"error":"invalid_token"})"};
  });
  const std::int64_t start_ms = wall_ms() + 20'000;
  for (const std::string account : {"a", "b"}) {
    bodies[account] = flood(account, start_ms);
    ASSERT_LT(bodies[account].size(), std::size_t{1} << 20);
  }

  launch();
  std::map<std::string, std::string> hashes;
  for (const std::string account : {"a", "b"}) {
    hashes[account] = json::parse(reminder->call(R"("type":"token","account":")" + account + "\""))["tokenHash"];
    ASSERT_EQ(reminder->call(R"("type":"enrolled","account":")" + account + R"(","tokenHash":")" + hashes[account] +
                             R"(","api":")" + api + "\""),
              R"({"type":"ok"})");
  }
  // Every meeting of both is shown (and so saved as shown) before the
  // restart. 18,000 reminders take a while on a loaded machine: the limits
  // only end a hung test.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (count("meeting-reminder: reminder due profile=p\n") < 2 * kPerAccount &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(count("meeting-reminder: reminder due profile=p\n"), 2 * kPerAccount);
  bool three = false;
  while (!three && std::chrono::steady_clock::now() < deadline) three = control->wait_for_cards(3);
  ASSERT_TRUE(three) << reminder->err().substr(0, 2000);
  const std::string state_path = reminder->folder() + "/state.json";
  EXPECT_LE(std::filesystem::file_size(state_path), std::size_t{1} << 20);

  // The calendars are cleaned; one new meeting each is due after the restart.
  for (const std::string account : {"a", "b"}) {
    std::lock_guard lock(mutex);
    bodies[account] = reminders_body(wall_ms() + 20'000, {{account + "-new", "After " + account, "zoom"}});
  }
  control.reset();
  reminder.reset();
  launch();
  for (const std::string account : {"a", "b"})
    EXPECT_EQ(reminder->call(R"("type":"enrolled","account":")" + account + R"(","tokenHash":")" + hashes[account] +
                             R"(","api":")" + api + "\""),
              R"({"type":"ok"})")
        << account;
  EXPECT_EQ(reminder->err().find("state not loaded"), std::string::npos) << reminder->err();
  bool two = false;
  for (const auto due = std::chrono::steady_clock::now() + 60s; !two && std::chrono::steady_clock::now() < due;)
    two = control->wait_for_cards(2);
  ASSERT_TRUE(two) << reminder->err();
  std::set<std::string> titles;
  for (const auto& card : control->cards()) titles.insert(card["card"]["detail"].get<std::string>().substr(3, 7));
  EXPECT_EQ(titles, (std::set<std::string>{"After a", "After b"}));
  EXPECT_EQ(json::parse(read_file(state_path))["enrolled"], (json{{"a", api}, {"b", api}}));
}

TEST_F(ReminderCards, FourDueShowThreeAndTheFourthTakesTheFreeSlot) {
  with_meetings({{"e1", "One", "zoom"}, {"e2", "Two", "zoom"}, {"e3", "Three", "teams"}, {"e4", "Four", "lumenroom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(3)) << reminder->err();
  auto cards = control->cards();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cards[i]["frame"][1], 26 + 124 * i);
  // Slot 0 in front, each later one directly below the one before.
  EXPECT_LT(cards[0]["order"], cards[1]["order"]);
  EXPECT_LT(cards[1]["order"], cards[2]["order"]);
  control->advance(1);
  click(cards[1], 355, 21);
  EXPECT_TRUE(reminder->wait_for_err("meeting-reminder: card closed reason=dismissed\n"));
  control->advance(1);  // the leaving card's slide ends
  // The title, after the isolate's opening U+2068.
  auto detail = [](const json& card) { return card["card"]["detail"].get<std::string>().substr(3); };
  ASSERT_TRUE(control->wait_until(
      [&](const std::vector<json>& shown) { return shown.size() == 3 && detail(shown[2]).substr(0, 4) == "Four"; }));
  cards = control->cards();
  EXPECT_EQ(detail(cards[0]).substr(0, 3), "One");
  EXPECT_EQ(detail(cards[1]).substr(0, 5), "Three");
  EXPECT_EQ(cards[1]["frame"][1], 150);
  EXPECT_EQ(cards[2]["frame"][1], 274);

  // Thirty minutes after the start, the next tick takes them all away.
  control->advance(1800);
  EXPECT_EQ(count("reason=over"), 0);
  control->advance(30);
  control->advance(1);
  control->advance(1);
  EXPECT_TRUE(control->wait_for_cards(0));
  EXPECT_EQ(count("card closed reason=over\n"), 3);
}

TEST_F(ReminderCards, AWaitingCardThatExpiredIsNeverShown) {
  with_meetings({{"e1", "One", "zoom"}, {"e2", "Two", "zoom"}, {"e3", "Three", "zoom"}, {"e4", "Four", "zoom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(3)) << reminder->err();
  control->advance(1850);
  control->advance(1);
  control->advance(1);
  EXPECT_TRUE(control->wait_for_cards(0));
  EXPECT_EQ(count("card closed reason=over\n"), 3);
  const json reply = control->send({{"command", "windows"}});
  for (const auto& w : reply["windows"]) EXPECT_NE(w["title"], "Upcoming meeting: Four");
}

// The program copied into an application bundle whose executable records
// its arguments.
class ReminderJoin : public ReminderCards {
 protected:
  std::string app_copy(const std::string& executable_name, bool create_executable) {
    const std::string macos = tmp.mkdir("Fake.app/Contents/MacOS");
    tmp.write(
        "Fake.app/Contents/Info.plist",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleExecutable</key><string>)" +
            executable_name + "</string></dict></plist>");
    if (create_executable) {
      auto fake = tmp.write("Fake.app/Contents/MacOS/" + executable_name,
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.args\"\n");
      ::chmod(fake.c_str(), 0755);
    }
    const std::string copy = macos + "/tamsel-meeting-reminder";
    std::filesystem::copy_file(program(), copy);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }
};

TEST_F(ReminderJoin, JoiningOpensTheLinkInTheHostAppWhichClaimsTheMeeting) {
  with_meetings({{"e1", "Stand-up", "zoom"}});
  start(app_copy("Fake", true));
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->advance(1);
  auto card = control->cards().front();
  click(card, 80, 94);
  ASSERT_TRUE(reminder->wait_for_err("meeting-reminder: card closed reason=joined\n")) << reminder->err();
  std::string args;
  for (int i = 0; i < 12000 && args.empty(); ++i, std::this_thread::sleep_for(10ms))
    args = read_file(tmp / "Fake.app/Contents/MacOS/Fake.args");
  const std::string link = "tamsel://meeting-reminder/join?card=";
  ASSERT_TRUE(
      testing_support::has_shape(args, link + std::string(43, '#') + "\n", {{'#', testing_support::kBase64Url}}))
      << args;
  const std::string code = args.substr(link.size(), 43);
  auto claimed = json::parse(reminder->call(R"("type":"claim","card":")" + code + "\""));
  EXPECT_EQ(claimed["type"], "meeting");
  EXPECT_EQ(claimed["meeting"]["url"], "https://meet.example/e1");
  EXPECT_EQ(reminder->call(R"("type":"claim","card":")" + code + "\""),
            R"({"type":"refused","reason":"unknown_card"})");
  EXPECT_EQ(opens(), "");
}

TEST_F(ReminderJoin, AHostAppThatCannotStartSendsTheMeetingToTheBrowser) {
  with_meetings({{"e1", "Stand-up", "zoom"}});
  start(app_copy("Missing", false));
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->advance(1);
  click(control->cards().front(), 80, 94);
  ASSERT_TRUE(reminder->wait_for_err("reason=joined\n"));
  EXPECT_NE(reminder->err().find("meeting-reminder: meeting joined without the app reason=app_refused\n"),
            std::string::npos);
  EXPECT_EQ(opens(), "https://meet.example/e1\n");
}

TEST_F(ReminderCards, OutsideABundleTheLinkGoesToTheSchemesHandler) {
  with_meetings({{"e1", "Stand-up", "zoom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->advance(1);
  auto card = control->cards().front();
  // A press on the button released outside it, and a press on the body
  // released on the button, do nothing.
  auto [bx, by] = on(card, 80, 94);
  auto [ox, oy] = on(card, 200, 50);
  control->at("press", bx, by);
  control->at("release", ox, oy);
  control->at("press", ox, oy);
  control->at("release", bx, by);
  EXPECT_EQ(count("card closed"), 0);
  EXPECT_EQ(control->cards().size(), 1u);
  click(card, 80, 94);
  ASSERT_TRUE(reminder->wait_for_err("reason=joined\n"));
  EXPECT_TRUE(testing_support::has_shape(opens(), "tamsel://meeting-reminder/join?card=" + std::string(43, '#') + "\n",
                                         {{'#', testing_support::kBase64Url}}))
      << opens();
}

// Trackpad swipes over a card, as the table of the cards' rules says.
TEST_F(ReminderCards, SwipesDismissSpringBackOrLeaveTheCard) {
  with_meetings({{"e1", "Stand-up", "zoom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->advance(1);
  const auto card = control->cards().front();
  auto [x, y] = on(card, 200, 60);
  double t = 100;
  struct Step {
    const char* phase;
    double dx, dy, dt;
    const char* momentum = "none";
  };
  auto swipe = [&](const std::vector<Step>& steps) {
    control->send({{"command", "scroll"}, {"x", x}, {"y", y}, {"phase", "began"}, {"natural", true}, {"time", t}});
    for (const auto& s : steps) {
      t += s.dt;
      control->send({{"command", "scroll"},
                     {"x", x},
                     {"y", y},
                     {"dx", s.dx},
                     {"dy", s.dy},
                     {"phase", s.phase},
                     {"momentumPhase", s.momentum},
                     {"natural", true},
                     {"time", t}});
    }
  };
  auto offset = [&] { return control->cards().front()["card"]["offset"].get<double>(); };

  // 100 points slowly: springs back.
  swipe({{"changed", 25, 0, 0.1}, {"changed", 25, 0, 0.1}, {"changed", 25, 0, 0.1}, {"changed", 25, 0, 0.1}});
  EXPECT_NEAR(offset(), 100, 1e-9);
  control->send({{"command", "scroll"}, {"x", x}, {"y", y}, {"phase", "ended"}, {"natural", true}, {"time", t}});
  control->advance(1);
  EXPECT_NEAR(offset(), 0, 0.5);
  EXPECT_EQ(count("card closed"), 0);

  // Mostly vertical: the card stays put.
  swipe({{"changed", 3, 20, 0.02}, {"changed", 40, 0, 0.02}, {"ended", 0, 0, 0.01}});
  EXPECT_EQ(offset(), 0);

  // A new swipe ends one still running without dismissing it.
  swipe({{"changed", 60, 0, 0.2}});
  EXPECT_NEAR(offset(), 60, 1e-9);
  swipe({{"ended", 0, 0, 0.2}});
  control->advance(1);
  EXPECT_NEAR(offset(), 0, 0.5);

  // Leftward, far: resisted, at most 340 points, never dismissed.
  swipe({{"changed", -500, 0, 0.02}, {"changed", -5000, 0, 0.02}});
  EXPECT_LT(offset(), -300);
  EXPECT_GT(offset(), -340);
  control->send({{"command", "scroll"}, {"x", x}, {"y", y}, {"phase", "ended"}, {"natural", true}, {"time", t + 0.01}});
  control->advance(1);
  EXPECT_NEAR(offset(), 0, 0.5);

  // Momentum after the fingers lift changes nothing.
  control->send({{"command", "scroll"},
                 {"x", x},
                 {"y", y},
                 {"dx", 200},
                 {"phase", "none"},
                 {"momentumPhase", "changed"},
                 {"natural", true},
                 {"time", t + 0.02}});
  EXPECT_EQ(offset(), 0);
  EXPECT_EQ(count("card closed"), 0);

  // A quick flick: 20 points at 600 points per second.
  swipe({{"changed", 6, 0, 0.01}, {"changed", 6, 0, 0.01}, {"changed", 8, 0, 1.0 / 75}, {"ended", 0, 0, 0}});
  EXPECT_TRUE(reminder->wait_for_err("meeting-reminder: card closed reason=swiped\n"));
}

TEST_F(ReminderCards, ASwipeOfAThirdOfTheTravelDismisses) {
  with_meetings({{"e1", "Stand-up", "zoom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->advance(1);
  auto [x, y] = on(control->cards().front(), 200, 60);
  // Against the fingers' direction (not natural): -dx moves right.
  control->send({{"command", "scroll"}, {"x", x}, {"y", y}, {"phase", "began"}, {"time", 10}});
  for (int i = 1; i <= 6; ++i)
    control->send(
        {{"command", "scroll"}, {"x", x}, {"y", y}, {"dx", -19}, {"phase", "changed"}, {"time", 10 + 0.05 * i}});
  control->send({{"command", "scroll"}, {"x", x}, {"y", y}, {"phase", "ended"}, {"time", 10.5}});
  EXPECT_TRUE(reminder->wait_for_err("meeting-reminder: card closed reason=swiped\n"));
}

TEST_F(ReminderCards, ChangedScreensMoveAndRepaintTheCards) {
  with_meetings({{"e1", "Stand-up", "zoom"}});
  start();
  ASSERT_TRUE(control->wait_for_cards(1)) << reminder->err();
  control->send({{"command", "setScreens"},
                 {"screens", {{{"frame", {0, 0, 1440, 900}}, {"visibleFrame", {0, 40, 1440, 835}}, {"scale", 1}}}}});
  auto card = control->cards().front();
  EXPECT_EQ(card["frame"], (json{1060, 66, 380, 153}));
  EXPECT_EQ(card["card"]["image"], (json{380, 153}));
  control->send({{"command", "setScreens"},
                 {"screens",
                  {{{"frame", {0, 0, 1920, 1080}}, {"visibleFrame", {0, 0, 1920, 1050}}, {"scale", 2}},
                   {{"frame", {1920, 0, 800, 600}}, {"visibleFrame", {1920, 0, 800, 600}}, {"scale", 1}}}}});
  card = control->cards().front();
  EXPECT_EQ(card["frame"], (json{1540, 26, 380, 153}));
  EXPECT_EQ(card["card"]["image"], (json{760, 306}));
}

}  // namespace
}  // namespace meeting_reminder::testing
