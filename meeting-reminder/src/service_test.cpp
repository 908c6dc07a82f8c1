#include "meeting-reminder/src/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "common/file/file.hpp"
#include "common/testing/fixtures.hpp"
#include "meeting-reminder/src/protocol.hpp"
#include "meeting-reminder/src/saved.hpp"

namespace meeting_reminder {
namespace {

using namespace protocol;

constexpr std::int64_t kNow = 1'772'359'200'000;  // 2026-03-01T10:00:00Z
constexpr std::int64_t kMinute = 60'000;
const std::string kApi = std::string("https://") + TAMSEL_WEB_DOMAIN;
const std::string kOtherApi = std::string("https://eu.") + TAMSEL_WEB_DOMAIN;

class FakeSecrets : public Secrets {
 public:
  std::map<std::string, Token> items;
  int stores = 0;
  bool available = true;
  std::optional<Token> load(const std::string& account) override {
    auto found = items.find(account);
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  bool store(const std::string& account, const Token& token) override {
    if (!available) return false;
    ++stores;
    items.insert_or_assign(account, token);
    return true;
  }
  void remove(const std::string& account) override { items.erase(account); }
};

api::Meeting meeting(std::string event, std::int64_t start, std::string profile = "p") {
  return api::Meeting{std::move(profile), std::move(event), "t", start, std::nullopt, "https://m", "zoom"};
}

poll::Fetched fetched(std::vector<api::Meeting> meetings, std::uint64_t delay = 600) {
  return poll::Fetched{{SourceResult{"p", "g", std::move(meetings)}}, delay};
}

class ServiceTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::vector<std::string> said;
  std::string state_path = tmp / "state.json";
  Service service = open();

  Service open(RandomSource random = system_random) {
    return Service::open(
        secrets, state_path, kNow, [this](std::string_view m) { said.emplace_back(m); }, std::move(random));
  }
  std::string token(const std::string& account) {
    auto reply = service.token(account);
    if (auto* t = std::get_if<reply::Token>(&reply)) return t->token_hash;
    return "refused " + std::string(refusal_name(std::get<reply::Refused>(reply).reason));
  }
  // A token and an accepted `enrolled`, at `now`.
  std::string enrol(const std::string& account, std::int64_t now = kNow, const std::string& api = kApi) {
    auto hash = token(account);
    EXPECT_TRUE(std::holds_alternative<reply::Ok>(service.enrolled(account, hash, *Origin::parse(api), now)));
    return hash;
  }
  std::string refusal(const Reply& reply) {
    auto* refused = std::get_if<reply::Refused>(&reply);
    return refused ? std::string(refusal_name(refused->reason)) : "not refused";
  }
  saved::Saved on_disk() { return saved::load(state_path).value(); }
};

TEST_F(ServiceTest, TokensAreMintedOncePerAccountAndEightAtMost) {
  const auto hash = token("a");
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash, secrets->items.at("a").hash());
  EXPECT_EQ(token("a"), hash);
  EXPECT_EQ(secrets->stores, 1);
  for (int i = 1; i < 8; ++i) token("a" + std::to_string(i));
  EXPECT_EQ(token("ninth"), "refused full");
  EXPECT_EQ(token("a"), hash);
  // Pending enrolments are never saved.
  EXPECT_TRUE(on_disk().enrolled.empty());
  EXPECT_FALSE(std::filesystem::exists(state_path));
}

TEST_F(ServiceTest, ATokenThatCannotBeKeptOrMadeIsUnavailable) {
  secrets->available = false;
  EXPECT_EQ(token("a"), "refused unavailable");
  EXPECT_EQ(said, (std::vector<std::string>{"token not kept account=a reason=secrets_unavailable"}));
  EXPECT_TRUE(service.enrolments().empty());

  secrets->available = true;
  said.clear();
  service = open([](std::span<std::uint8_t>) { return false; });
  EXPECT_EQ(token("a"), "refused unavailable");
  EXPECT_TRUE(said.empty());
}

TEST_F(ServiceTest, EnrolledNeedsTheCurrentHashExactly) {
  const auto origin = *Origin::parse(kApi);
  EXPECT_EQ(refusal(service.enrolled("a", std::string(64, '0'), origin, kNow)), "stale_token");
  const auto hash = token("a");
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, hash);
  EXPECT_EQ(refusal(service.enrolled("a", upper, origin, kNow)), "stale_token");
  EXPECT_EQ(refusal(service.enrolled("a", hash, origin, kNow)), "not refused");
  EXPECT_EQ(on_disk().enrolled, (std::map<std::string, std::string>{{"a", kApi}}));
  auto mode = [&] {
    struct stat st {};
    stat(state_path.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(ServiceTest, ARepeatedEnrolledPollsAgainAMinuteAfterTheLastStartAtTheEarliest) {
  const auto hash = enrol("a");
  const auto origin = *Origin::parse(kApi);
  ASSERT_EQ(service.jobs(kNow).size(), 1u);
  service.polled("a", hash, fetched({}, 3600), kNow + 1000);
  // 10 s after the poll started: 60 s after that start.
  service.enrolled("a", hash, origin, kNow + 10'000);
  EXPECT_EQ(service.enrolments().at("a").next_poll, kNow + kMinute);
  // Long after: now. And an earlier next poll is kept.
  service.enrolled("a", hash, origin, kNow + 5 * kMinute);
  EXPECT_EQ(service.enrolments().at("a").next_poll, kNow + kMinute);

  // Another origin starts over: empty schedule, poll now, saved.
  ASSERT_EQ(service.jobs(kNow + kMinute).size(), 1u);
  service.polled("a", hash, fetched({meeting("e", kNow + 30 * kMinute)}), kNow + kMinute);
  EXPECT_FALSE(service.enrolments().at("a").schedule.lists().empty());
  EXPECT_TRUE(
      std::holds_alternative<reply::Ok>(service.enrolled("a", hash, *Origin::parse(kOtherApi), kNow + 2 * kMinute)));
  const auto& enrolment = service.enrolments().at("a");
  EXPECT_TRUE(enrolment.schedule.lists().empty());
  EXPECT_EQ(enrolment.next_poll, kNow + 2 * kMinute);
  EXPECT_EQ(enrolment.last_poll_start, std::nullopt);
  EXPECT_EQ(on_disk().enrolled.at("a"), kOtherApi);
  // No card for the old origin's meeting.
  EXPECT_TRUE(service.take_due(kNow + 29 * kMinute).empty());
}

TEST_F(ServiceTest, ForgetRemovesTheSecretAndAnswersTheHash) {
  EXPECT_EQ(service.forget("nobody"), std::nullopt);
  const auto hash = enrol("a");
  token("pending");
  EXPECT_EQ(service.forget("a"), hash);
  EXPECT_FALSE(secrets->items.contains("a"));
  EXPECT_TRUE(on_disk().enrolled.empty());
  EXPECT_TRUE(service.forget("pending"));
  EXPECT_TRUE(secrets->items.empty());
  // A reply shape: "forgotten" whatever happened.
  EXPECT_TRUE(std::holds_alternative<reply::Forgotten>(service.handle(wire::Forget{"x"}, kNow)));
}

TEST_F(ServiceTest, FailedPollsBackOffOneTwoFourEightThenFifteenMinutes) {
  const auto hash = enrol("a");
  std::int64_t now = kNow;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(service.jobs(now).size(), 1u) << i;
    service.polled("a", hash, poll::Failed{}, now);
    waits.push_back((service.enrolments().at("a").next_poll - now) / kMinute);
    now = service.enrolments().at("a").next_poll;
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 15, 15, 15}));

  // A rate-limited poll resets the count, and so does a fetched one.
  ASSERT_EQ(service.jobs(now).size(), 1u);
  service.polled("a", hash, poll::RetryAfter{90}, now);
  EXPECT_EQ(service.enrolments().at("a").next_poll, now + 90'000);
  EXPECT_EQ(service.enrolments().at("a").failures, 0u);
  now += 90'000;
  ASSERT_EQ(service.jobs(now).size(), 1u);
  service.polled("a", hash, poll::Failed{}, now);
  EXPECT_EQ(service.enrolments().at("a").next_poll, now + kMinute);
  now += kMinute;
  ASSERT_EQ(service.jobs(now).size(), 1u);
  service.polled("a", hash, fetched({}, 120), now);
  EXPECT_EQ(service.enrolments().at("a").next_poll, now + 120'000);
  EXPECT_EQ(service.enrolments().at("a").failures, 0u);
}

TEST_F(ServiceTest, OnePollAtATimeAndLateResultsAreDropped) {
  const auto hash = enrol("a");
  auto jobs = service.jobs(kNow);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].account, "a");
  EXPECT_EQ(jobs[0].token.hash(), hash);
  EXPECT_EQ(jobs[0].origin.text(), kApi);
  EXPECT_TRUE(service.jobs(kNow + 100 * kMinute).empty());  // still out
  EXPECT_EQ(service.next_wake_ms(kNow), std::nullopt);

  // Forgotten and enrolled again while the poll was out: its result is stale.
  service.forget("a");
  const auto new_hash = enrol("a", kNow + 1000);
  service.polled("a", hash, poll::TokenRefused{}, kNow + 2000);
  EXPECT_TRUE(service.enrolments().contains("a"));
  EXPECT_TRUE(said.empty());
  auto again = service.jobs(kNow + 2000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].token.hash(), new_hash);
}

TEST_F(ServiceTest, ARefusedTokenEndsTheEnrolment) {
  const auto hash = enrol("a");
  enrol("b");
  ASSERT_EQ(service.jobs(kNow).size(), 2u);
  service.polled("a", hash, poll::TokenRefused{}, kNow);
  EXPECT_EQ(said, (std::vector<std::string>{"enrolment ended account=a reason=token_refused"}));
  EXPECT_FALSE(service.enrolments().contains("a"));
  EXPECT_FALSE(secrets->items.contains("a"));
  EXPECT_EQ(on_disk().enrolled, (std::map<std::string, std::string>{{"b", kApi}}));
}

TEST_F(ServiceTest, DueMeetingsAreTakenOnceAcrossAccountsAndSaved) {
  const auto a = enrol("a"), b = enrol("b");
  service.jobs(kNow);
  const auto soon = meeting("e", kNow + 30'000);
  const auto later = meeting("later", kNow + 10 * kMinute);
  service.polled("a", a, fetched({soon, later}), kNow);
  service.polled("b", b, fetched({soon}), kNow);
  // Both copies due in the same round are shown; the key is shared.
  auto due = service.take_due(kNow);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0], soon);
  EXPECT_EQ(due[1], soon);
  EXPECT_TRUE(service.take_due(kNow + 1000).empty());
  EXPECT_EQ(on_disk().shown, (std::map<std::string, std::int64_t>{{reminder_key(soon), soon.start_ms + 30 * kMinute}}));
  EXPECT_EQ(service.next_wake_ms(kNow), later.start_ms - kMinute);

  // A meeting that started ten minutes ago is still due; half an hour is too late.
  service.jobs(kNow + 10 * kMinute);
  service.polled("a", a, fetched({meeting("late", kNow), meeting("over", kNow - 20 * kMinute)}), kNow + 10 * kMinute);
  due = service.take_due(kNow + 10 * kMinute);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].event, "late");
  // Keys whose meeting is over go at the next save.
  service.jobs(kNow + 40 * kMinute);
  service.polled("a", a, fetched({meeting("next", kNow + 40 * kMinute)}), kNow + 40 * kMinute);
  ASSERT_EQ(service.take_due(kNow + 40 * kMinute).size(), 1u);
  EXPECT_EQ(
      on_disk().shown,
      (std::map<std::string, std::int64_t>{{reminder_key(meeting("next", kNow + 40 * kMinute)), kNow + 70 * kMinute}}));
}

TEST_F(ServiceTest, AReminderIsShownOnceEvenWhenTheStateCannotBeSaved) {
  const auto hash = enrol("a");
  std::filesystem::remove(state_path);
  std::filesystem::create_directory(state_path);  // renaming over a folder fails
  service.jobs(kNow);
  service.polled("a", hash, fetched({meeting("e", kNow)}), kNow);
  EXPECT_EQ(service.take_due(kNow).size(), 1u);
  EXPECT_EQ(said, (std::vector<std::string>{"state not saved reason=IsADirectory"}));
  EXPECT_TRUE(service.take_due(kNow + 1000).empty());
}

// "ok" tells the host its enrolment outlives a restart: one that cannot be
// saved is refused and left as it was, so that the host's next try saves it.
TEST_F(ServiceTest, AnEnrolmentThatCannotBeSavedIsRefusedAndLeftAsItWas) {
  const auto hash = token("a");
  const auto origin = *Origin::parse(kApi);
  std::filesystem::create_directory(state_path);
  tmp.write("state.json/inside", "x");  // renaming over a folder that holds something fails
  EXPECT_EQ(refusal(service.enrolled("a", hash, origin, kNow)), "unavailable");
  EXPECT_EQ(said, (std::vector<std::string>{"state not saved reason=IsADirectory"}));
  EXPECT_TRUE(service.enrolments().at("a").pending);
  EXPECT_TRUE(service.jobs(kNow).empty());
  // Asked again, it is saved then: not answered "ok" as a repeat.
  std::filesystem::remove_all(state_path);
  EXPECT_EQ(refusal(service.enrolled("a", hash, origin, kNow + 1000)), "not refused");
  EXPECT_EQ(on_disk().enrolled, (std::map<std::string, std::string>{{"a", kApi}}));

  // Moving to another origin that cannot be saved keeps the old one, its
  // schedule and its poll timing.
  ASSERT_EQ(service.jobs(kNow + 1000).size(), 1u);
  service.polled("a", hash, fetched({meeting("e", kNow + 30 * kMinute)}), kNow + 2000);
  std::filesystem::remove(state_path);
  std::filesystem::create_directory(state_path);
  tmp.write("state.json/inside", "x");
  EXPECT_EQ(refusal(service.enrolled("a", hash, *Origin::parse(kOtherApi), kNow + 3000)), "unavailable");
  const auto& kept = service.enrolments().at("a");
  EXPECT_EQ(kept.origin, origin);
  EXPECT_FALSE(kept.schedule.lists().empty());
  EXPECT_EQ(kept.last_poll_start, kNow + 1000);
  EXPECT_EQ(kept.next_poll, kNow + 2000 + 600'000);
  // The temporary files of the failed saves are gone.
  std::filesystem::remove_all(state_path);
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
}

TEST_F(ServiceTest, ClaimsLastTwoMinutesAndServeOnce) {
  const auto m = meeting("e", kNow);
  const std::string card(43, 'c');
  service.joining(card, m, kNow);
  EXPECT_EQ(refusal(service.claim(std::string(43, 'x'), kNow)), "unknown_card");
  auto reply = service.claim(card, kNow + 119'999);
  ASSERT_TRUE(std::holds_alternative<reply::Meeting>(reply));
  EXPECT_EQ(std::get<reply::Meeting>(reply).meeting, m);
  EXPECT_EQ(refusal(service.claim(card, kNow + 1000)), "unknown_card");

  service.joining(card, m, kNow);
  EXPECT_EQ(refusal(service.claim(card, kNow + 120'000)), "unknown_card");
}

TEST_F(ServiceTest, ANinthClaimEvictsTheOldest) {
  const auto m = meeting("e", kNow);
  auto code = [](int i) { return std::string(42, 'a') + static_cast<char>('A' + i); };
  for (int i = 0; i < 9; ++i) service.joining(code(i), m, kNow + i * 1000);
  EXPECT_EQ(service.claims().size(), 8u);
  EXPECT_FALSE(service.claims().contains(code(0)));
  EXPECT_TRUE(service.claims().contains(code(8)));
  // On equal expiry, the smallest code goes; expired ones go first of all.
  Service fresh = open();
  for (int i = 8; i >= 0; --i) fresh.joining(code(i), m, kNow);
  EXPECT_TRUE(fresh.claims().contains(code(0)));
  EXPECT_FALSE(fresh.claims().contains(code(1)));
  fresh.joining(code(20), m, kNow + 120'000);
  EXPECT_EQ(fresh.claims().size(), 1u);
}

TEST_F(ServiceTest, OpenBringsBackActiveEnrolmentsWithTheirSecrets) {
  enrol("a");
  enrol("gone");
  token("pending");
  {
    saved::Saved saved = on_disk();
    saved.enrolled["bad-origin"] = "http://example.com";
    ASSERT_TRUE(saved::save(state_path, saved).ok());
  }
  secrets->items.insert_or_assign("bad-origin", *Token::mint());
  secrets->remove("gone");
  said.clear();
  Service reopened = open();
  EXPECT_EQ(said, (std::vector<std::string>{"enrolment dropped account=gone reason=token_missing"}));
  ASSERT_EQ(reopened.enrolments().size(), 1u);
  const auto& a = reopened.enrolments().at("a");
  EXPECT_FALSE(a.pending);
  EXPECT_EQ(a.next_poll, kNow);
  EXPECT_EQ(reopened.jobs(kNow).size(), 1u);
  EXPECT_FALSE(reopened.enrolments().contains("pending"));
}

// Meetings come from calendars anyone who can invite the user writes into:
// however many were shown, what is saved loads again, with every enrolment.
TEST_F(ServiceTest, WhatIsSavedLoadsWhateverTheFeedsSent) {
  const struct {
    const char* name;
    int per_account;
  } cases[] = {
      {"a few shown", 3},
      {"9,000 shown for each of two accounts", 9000},
      {"20,000 shown for each of two accounts", 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_path);
    secrets->items.clear();
    Service fresh = open();
    for (const std::string account : {"a", "b"}) {
      ASSERT_TRUE(std::holds_alternative<reply::Token>(fresh.token(account)));
      const auto hash = secrets->items.at(account).hash();
      ASSERT_TRUE(std::holds_alternative<reply::Ok>(fresh.enrolled(account, hash, *Origin::parse(kApi), kNow)));
      std::vector<api::Meeting> meetings;
      // All begun within the last 17 minutes, so all due: the later ones are
      // kept longer.
      for (int i = 0; i < c.per_account; ++i)
        meetings.push_back(meeting("e" + std::to_string(i), kNow - i * 50, "profile-" + account));
      fresh.jobs(kNow);
      fresh.polled(account, hash, fetched(std::move(meetings)), kNow);
    }
    const auto shown = fresh.take_due(kNow);
    ASSERT_EQ(shown.size(), 2u * static_cast<std::size_t>(c.per_account));

    ASSERT_LE(std::filesystem::file_size(state_path), saved::kMaxStateFile);
    const auto loaded = saved::load(state_path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->enrolled, (std::map<std::string, std::string>{{"a", kApi}, {"b", kApi}}));
    // Those left out are the ones that end first.
    const auto& all = fresh.shown().entries();
    std::int64_t least_kept = std::numeric_limits<std::int64_t>::max();
    for (const auto& [key, until] : loaded->shown) {
      ASSERT_EQ(all.at(key), until);
      least_kept = std::min(least_kept, until);
    }
    for (const auto& [key, until] : all) {
      if (!loaded->shown.contains(key)) { EXPECT_LE(until, least_kept); }
    }
    if (c.per_account == 3) { EXPECT_EQ(loaded->shown, all); }

    said.clear();
    Service reopened = open();
    EXPECT_EQ(said, std::vector<std::string>{});
    EXPECT_EQ(reopened.enrolments().size(), 2u);
    EXPECT_EQ(reopened.shown().entries(), loaded->shown);
  }
}

// The enrolments at the most the protocol lets in (eight accounts, names of
// 128 characters, origins as long as a request line allows) and a flood of
// shown meetings: every enrolment is saved, and comes back.
TEST_F(ServiceTest, EnrolmentsAtTheirLargestSurviveAFloodAndARestart) {
  std::map<std::string, std::string> expected;
  std::string host;
  while (host.size() < 3600) host += "a123456789-b123456789.";
  for (char c = 'a'; c < 'a' + static_cast<char>(kMaxAccounts); ++c) {
    const std::string account = std::string(1, c) + std::string(127, '_');
    ASSERT_TRUE(protocol::valid_account(account));
    const std::string api = "https://" + std::string(1, c) + host + TAMSEL_WEB_DOMAIN;
    enrol(account, kNow, api);
    expected.emplace(account, api);
  }
  const std::string flooded = expected.begin()->first;
  const auto hash = secrets->items.at(flooded).hash();
  std::vector<api::Meeting> meetings;
  for (int i = 0; i < 40000; ++i) meetings.push_back(meeting("e" + std::to_string(i), kNow - i * 20));
  service.jobs(kNow);
  service.polled(flooded, hash, fetched(std::move(meetings)), kNow);
  ASSERT_EQ(service.take_due(kNow).size(), 40000u);

  ASSERT_LE(std::filesystem::file_size(state_path), saved::kMaxStateFile);
  EXPECT_EQ(on_disk().enrolled, expected);
  said.clear();
  Service reopened = open();
  EXPECT_EQ(said, std::vector<std::string>{});
  for (const auto& [account, api] : expected) {
    const auto found = reopened.enrolments().find(account);
    ASSERT_NE(found, reopened.enrolments().end()) << account;
    EXPECT_EQ(found->second.origin->text(), api);
    EXPECT_TRUE(std::holds_alternative<reply::Ok>(
        reopened.enrolled(account, secrets->items.at(account).hash(), *Origin::parse(api), kNow)));
  }
}

TEST_F(ServiceTest, MalformedStateFilesLoadAsNothing) {
  const struct {
    const char* text;
    std::size_t enrolled;
  } cases[] = {
      {"{}", 0},
      {"", 0},
      {"[]", 0},
      {R"({"enrolled":{"a":1}})", 0},
      {R"({"enrolled":{},"enrolled":{}})", 0},
      {R"({"enrolled":{"a":"https://x"},"shown":{"k":1.5}})", 0},
      {R"({"enrolled":{"a":"https://x"},"other":[1]})", 1},
  };
  for (const auto& c : cases) {
    std::ofstream(state_path) << c.text;
    ASSERT_TRUE(saved::load(state_path).ok()) << c.text;
    EXPECT_EQ(saved::load(state_path)->enrolled.size(), c.enrolled) << c.text;
  }
  std::filesystem::remove(state_path);
  ASSERT_TRUE(saved::load(state_path).ok()) << "a missing file is a first start";
  EXPECT_TRUE(saved::load(state_path)->enrolled.empty());
  said.clear();
  open();
  EXPECT_TRUE(said.empty());
}

// A state file that is there but cannot be read is said once, by its kind;
// the service starts empty and its next save replaces the entry.
TEST_F(ServiceTest, StateFilesThatCannotBeReadAreReportedAndStartEmpty) {
  enrol("a");
  const std::string saved_text = file::read_all(state_path).value();
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* kind;
  } cases[] = {
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", state_path); }, "FilesystemLoop"},
      {"a link to a good state file",
       [&] {
         tmp.write("elsewhere.json", saved_text);
         std::filesystem::create_symlink(tmp / "elsewhere.json", state_path);
       },
       "FilesystemLoop"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(state_path.c_str(), 0600), 0); }, "InvalidInput"},
      {"a 4 GB sparse file",
       [&] {
         std::ofstream(state_path) << saved_text;
         ASSERT_EQ(::truncate(state_path.c_str(), 4LL << 30), 0);
       },
       "FileTooLarge"},
      {"a folder", [&] { std::filesystem::create_directory(state_path); }, "IsADirectory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_path);
    c.arrange();
    said.clear();
    Service reopened = open();
    EXPECT_EQ(said, (std::vector<std::string>{std::string("state not loaded reason=") + c.kind}));
    EXPECT_TRUE(reopened.enrolments().empty());
    EXPECT_TRUE(reopened.jobs(kNow).empty());
    std::filesystem::remove_all(state_path);
  }
}

TEST(ServiceRun, AnswersRequestsAndEndsWhenTheInboxCloses) {
  testing_support::TempDir tmp;
  auto secrets = std::make_shared<FakeSecrets>();
  Service service = Service::open(secrets, tmp / "state.json", kNow, [](std::string_view) {});
  Inbox inbox;
  std::vector<PollJob> polls;
  std::vector<std::string> shown, said;
  std::int64_t now = kNow;
  service::Hands hands{
      .start_poll = [&](PollJob job) { polls.push_back(std::move(job)); },
      .show = [&](const api::Meeting& m) { shown.push_back(m.event); },
      .now = [&] { return now; },
      .say = [&](std::string_view m) { said.emplace_back(m); },
  };
  auto reply = std::make_shared<channels::Channel<Reply>>();
  inbox.send(inbox::Request{wire::Token{"a"}, reply});
  inbox.close();  // what was sent is still handled
  service::run(service, inbox, hands);
  auto answered = reply->try_receive();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(std::holds_alternative<reply::Token>(*answered));
  EXPECT_TRUE(polls.empty());

  // An active enrolment is polled, and its due meeting is shown and said.
  Inbox second;
  const auto hash = std::get<reply::Token>(*answered).token_hash;
  ASSERT_TRUE(std::holds_alternative<reply::Ok>(service.enrolled("a", hash, *Origin::parse(kApi), kNow)));
  second.send(inbox::Polled{"a", hash, fetched({meeting("e", kNow + 30'000)})});
  second.close();
  service::run(service, second, hands);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(shown, (std::vector<std::string>{"e"}));
  EXPECT_EQ(said, (std::vector<std::string>{"reminder due profile=p"}));
}

}  // namespace
}  // namespace meeting_reminder

namespace meeting_reminder {
namespace {

TEST(ServiceAnswer, HandsCheckedRequestsToTheServiceWithinItsDeadline) {
  using namespace std::chrono_literals;
  Inbox inbox;
  auto refusal = [](const std::optional<Reply>& r) {
    return r ? std::string(refusal_name(std::get<reply::Refused>(*r).reason)) : "none";
  };
  EXPECT_EQ(refusal(service::answer(std::nullopt, inbox, 50ms)), "invalid");
  EXPECT_EQ(refusal(service::answer(R"({"protocol":3})", inbox, 50ms)), "protocol");
  EXPECT_EQ(inbox.try_receive().has_value(), false);

  // Nobody answers in time: unavailable, and a late reply finds the channel closed.
  EXPECT_EQ(refusal(service::answer(R"({"protocol":1,"type":"token","account":"a"})", inbox, 50ms)), "unavailable");
  auto late = inbox.try_receive();
  ASSERT_TRUE(late);
  EXPECT_FALSE(std::get<inbox::Request>(*late).reply->send(reply::Ok{}));

  std::thread service([&] {
    auto message = inbox.receive();
    std::get<inbox::Request>(*message).reply->send(reply::Forgotten{});
  });
  auto answered = service::answer(R"({"protocol":1,"type":"forget","account":"a"})", inbox, 5s);
  service.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(std::holds_alternative<reply::Forgotten>(*answered));

  inbox.close();
  EXPECT_FALSE(service::answer(R"({"protocol":1,"type":"forget","account":"a"})", inbox, 50ms));
}

}  // namespace
}  // namespace meeting_reminder
