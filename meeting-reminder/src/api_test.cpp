#include "meeting-reminder/src/api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace meeting_reminder {
namespace {

const std::string kDomain = TAMSEL_WEB_DOMAIN;

TEST(Origin, AcceptsHttpsOnTheWebDomainAndItsSubdomainsOnly) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://" + kDomain, true},
      {"https://api." + kDomain, true},
      {"https://eu-1.api." + kDomain, true},
      {"http://" + kDomain, false},
      {"HTTPS://" + kDomain, false},
      {"https://" + kDomain + "/", false},
      {"https://" + kDomain + ":443", false},
      {"https://" + kDomain + ".", false},
      {"https://evil" + kDomain, false},
      {"https://" + kDomain + ".evil.com", false},
      {"https://API." + kDomain, false},
      {"https://user@" + kDomain, false},
      {"https://." + kDomain, false},
      {"https://a.." + kDomain, false},
      {"https://" + kDomain + "?q", false},
      {kDomain, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Origin::parse(c.text).has_value(), c.ok) << c.text;
  auto origin = Origin::parse("https://api." + kDomain);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->text(), "https://api." + kDomain);
  EXPECT_EQ(origin->reminders_url(), "https://api." + kDomain + "/api/calendar/reminders");
}

HttpResponse response(std::uint16_t status, std::string body = "", std::optional<std::string> retry_after = {}) {
  return HttpResponse{status, std::move(body), std::move(retry_after)};
}

nlohmann::json event(std::string id, std::string source, std::string start = "2026-03-01T09:30:00Z") {
  return {{"eventId", id},
          {"source", source},
          {"title", "Plan"},
          {"start", start},
          {"end", "2026-03-01T10:00:00Z"},
          {"meetingUrl", "https://meet.example/" + id},
          {"provider", "zoom"}};
}

std::string body(nlohmann::json sources, nlohmann::json events, nlohmann::json poll_after = 600) {
  return nlohmann::json{{"pollAfterSeconds", poll_after},
                        {"profiles", {{{"profileId", "p"}, {"sources", sources}, {"events", events}}}}}
      .dump();
}

TEST(ApiRead, StatusesAndWaitingTimes) {
  const struct {
    const char* name;
    std::optional<HttpResponse> response;
    std::optional<std::uint64_t> retry_after;  // set: RetryAfter that long
    std::size_t kind;                          // 0 fetched, 1 retry after, 2 token refused, 3 failed
  } cases[] = {
      {"no response", std::nullopt, {}, 3},
      {"302", response(302), {}, 3},
      {"500", response(500), {}, 3},
      {"404", response(404), {}, 3},
      {"401 invalid_token", response(401, R"({"error":"invalid_token"})"), {}, 2},
      {"401 expired", response(401, R"({"error":"expired"})"), {}, 3},
      {"401 empty", response(401), {}, 3},
      {"401 invalid_token twice", response(401, R"({"error":"invalid_token","error":"invalid_token"})"), {}, 3},
      {"403", response(403, "", "10"), 3600, 1},
      {"429 120", response(429, "", "120"), 120, 1},
      {"429 spaced 30", response(429, "", " 30 "), 60, 1},
      {"429 +90", response(429, "", "+90"), 90, 1},
      {"429 date", response(429, "", "Wed, 21 Oct 2026 07:28:00 GMT"), 3600, 1},
      {"429 none", response(429), 3600, 1},
      {"429 empty", response(429, "", ""), 3600, 1},
      {"429 plus", response(429, "", "+"), 3600, 1},
      {"429 minus", response(429, "", "-"), 3600, 1},
      {"429 negative", response(429, "", "-5"), 3600, 1},
      {"429 huge", response(429, "", "99999"), 3600, 1},
      {"429 overflow", response(429, "", "18446744073709551616"), 3600, 1},
      {"429 max", response(429, "", "18446744073709551615"), 3600, 1},
      {"429 unicode space",
       response(429, "",
                "\xe2\x80\x83"
                "200\xc2\xa0"),
       200, 1},
  };
  for (const auto& c : cases) {
    auto r = api::read(c.response);
    EXPECT_EQ(r.index(), c.kind) << c.name;
    if (c.retry_after) {
      ASSERT_TRUE(std::holds_alternative<poll::RetryAfter>(r)) << c.name;
      EXPECT_EQ(std::get<poll::RetryAfter>(r).seconds, *c.retry_after) << c.name;
    }
  }
}

TEST(ApiRead, PollDelayIsKeptBetweenAMinuteAndAnHour) {
  const struct {
    nlohmann::json poll_after;
    std::optional<std::uint64_t> delay;
  } cases[] = {{0, 60},
               {59, 60},
               {61, 61},
               {600, 600},
               {86400, 3600},
               {1.5, std::nullopt},
               {-1, std::nullopt},
               {"600", std::nullopt}};
  for (const auto& c : cases) {
    auto r = api::read(response(200, body(nlohmann::json::array(), nlohmann::json::array(), c.poll_after)));
    if (!c.delay) {
      EXPECT_TRUE(std::holds_alternative<poll::Failed>(r)) << c.poll_after;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<poll::Fetched>(r)) << c.poll_after;
    EXPECT_EQ(std::get<poll::Fetched>(r).delay_seconds, *c.delay);
  }
}

TEST(ApiRead, SourcesTakeTheirEventsInOrder) {
  auto capital = event("e3", "g");
  capital["meetingUrl"] = "HTTPS://meet.example/e3";
  auto bad_end = event("e4", "g");
  bad_end["end"] = "soon";
  auto no_title = event("e5", "g");
  no_title.erase("title");
  no_title.erase("end");
  auto long_title = event("e6", "g");
  long_title["title"] = std::string(299, 'a') + "\xc3\xa9\xc3\xa9";  // 301 scalars, 303 bytes
  auto bad_start = event("e7", "g", "2026-03-01T09:30:00");
  const auto events = nlohmann::json::array({event("e1", "g"), event("o1", "calendar-two"), event("e2", "g"), capital,
                                             bad_end, no_title, long_title, bad_start, event("x1", "nobody")});
  const auto sources = nlohmann::json::array({{{"source", "g"}, {"status", "ok"}},
                                              {{"source", "g"}, {"status", "ok"}},
                                              {{"source", "calendar-two"}, {"status", "not_connected"}},
                                              {{"source", "ical"}, {"status", "error"}}});
  auto r = api::read(response(200, body(sources, events)));
  ASSERT_TRUE(std::holds_alternative<poll::Fetched>(r));
  const auto& fetched = std::get<poll::Fetched>(r);
  ASSERT_EQ(fetched.sources.size(), 4u);

  const auto& first = fetched.sources[0];
  EXPECT_EQ(first.profile, "p");
  EXPECT_EQ(first.source, "g");
  const auto& meetings = std::get<std::vector<api::Meeting>>(first.state);
  ASSERT_EQ(meetings.size(), 5u);
  EXPECT_EQ(meetings[0],
            (api::Meeting{"p", "e1", "Plan", 1'772'357'400'000, 1'772'359'200'000, "https://meet.example/e1", "zoom"}));
  EXPECT_EQ(meetings[1].event, "e2");
  EXPECT_EQ(meetings[2].event, "e4");
  EXPECT_EQ(meetings[2].end_ms, std::nullopt);
  EXPECT_EQ(meetings[3].title, std::nullopt);
  EXPECT_EQ(meetings[3].end_ms, std::nullopt);
  EXPECT_EQ(meetings[4].title, std::string(299, 'a') + "\xc3\xa9");

  // The second source of the same name finds every event taken.
  EXPECT_TRUE(std::get<std::vector<api::Meeting>>(fetched.sources[1].state).empty());
  EXPECT_TRUE(std::holds_alternative<SourceResult::NotConnected>(fetched.sources[2].state));
  EXPECT_TRUE(std::holds_alternative<SourceResult::Other>(fetched.sources[3].state));
}

TEST(ApiRead, OneUnreadablePartFailsTheWholeResponse) {
  const auto ok = nlohmann::json::array({{{"source", "g"}, {"status", "ok"}}});
  auto without = [](const char* key) {
    auto e = event("e1", "g");
    e.erase(key);
    return nlohmann::json::array({e});
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto e = event("e1", "g");
    e[key] = value;
    return nlohmann::json::array({e});
  };
  std::string repeated = body(ok, nlohmann::json::array({event("e1", "g")}));
  repeated.replace(repeated.find("\"eventId\""), 0, R"("eventId":"again",)");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no meetingUrl", body(ok, without("meetingUrl"))},
      {"no provider", body(ok, without("provider"))},
      {"no start", body(ok, without("start"))},
      {"numeric title", body(ok, with("title", 5))},
      {"null start", body(ok, with("start", nullptr))},
      {"repeated event key", repeated},
      {"no profiles", R"({"pollAfterSeconds":60})"},
      {"profiles not a list", R"({"pollAfterSeconds":60,"profiles":{}})"},
      {"not json", "<html>"},
      {"a profile without events", R"({"pollAfterSeconds":60,"profiles":[{"profileId":"p","sources":[]}]})"},
      {"a source without status", body(nlohmann::json::array({{{"source", "g"}}}), nlohmann::json::array())},
      {"trailing text", body(ok, nlohmann::json::array()) + "x"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(std::holds_alternative<poll::Failed>(api::read(response(200, c.text)))) << c.name;

  // Unknown keys, repeated or not, are no reason to fail.
  std::string extra = body(ok, nlohmann::json::array({event("e1", "g")}));
  extra.replace(extra.find("\"eventId\""), 0, R"("color":1,"color":2,)");
  EXPECT_TRUE(std::holds_alternative<poll::Fetched>(api::read(response(200, extra))));
}

}  // namespace
}  // namespace meeting_reminder
