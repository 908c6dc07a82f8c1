#pragma once
// The enrolment service: the reminder's one owner of state. Per account the
// token, the API origin, the poll timing and the schedule; beside them the
// reminders already shown and the pending card claims. It decides which polls
// to start and which meetings are due, applies poll results and answers the
// host's requests; `run` is its loop on the thread "service", fed by one inbox.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel/channel.hpp"
#include "meeting-reminder/src/api.hpp"
#include "meeting-reminder/src/protocol.hpp"
#include "meeting-reminder/src/schedule.hpp"
#include "meeting-reminder/src/token.hpp"

namespace meeting_reminder {

// One diagnostic line; `say` writes "meeting-reminder: " and the message to
// standard error in one write.
using Say = std::function<void(std::string_view message)>;
void say(std::string_view message);

// Where the tokens live, keyed by account.
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual std::optional<Token> load(const std::string& account) = 0;
  virtual bool store(const std::string& account, const Token& token) = 0;
  virtual void remove(const std::string& account) = 0;
};

struct Enrolment {
  explicit Enrolment(Token t) : token(std::move(t)) {}
  Token token;
  bool pending = true;  // until the first accepted `enrolled`; never polled or saved
  std::optional<Origin> origin;
  Schedule schedule;
  std::optional<std::int64_t> last_poll_start;
  std::int64_t next_poll = 0;
  std::uint32_t failures = 0;
  bool polling = false;
};

struct CardClaim {
  api::Meeting meeting;
  std::int64_t expires = 0;
};

struct PollJob {
  std::string account;
  Token token;
  Origin origin;
};

namespace inbox {
struct Request {
  protocol::Wire wire;
  std::shared_ptr<channels::Channel<protocol::Reply>> reply;
};
struct Polled {
  std::string account;
  std::string token_hash;
  PollResult result;
};
struct Joining {
  std::string card;
  api::Meeting meeting;
};
}  // namespace inbox

using InboxMessage = std::variant<inbox::Request, inbox::Polled, inbox::Joining>;
using Inbox = channels::Channel<InboxMessage>;

inline constexpr std::size_t kMaxAccounts = 8;
inline constexpr std::size_t kMaxClaims = 8;
inline constexpr std::int64_t kClaimLifetimeMs = 120'000;
inline constexpr std::int64_t kRepeatedEnrolmentGapMs = 60'000;
inline constexpr std::int64_t kLongestWaitMs = 30'000;

class Service {
 public:
  static Service open(std::shared_ptr<Secrets> secrets, std::string state_path, std::int64_t now,
                      Say say = meeting_reminder::say, RandomSource random = system_random);

  protocol::Reply handle(const protocol::Wire& request, std::int64_t now);
  protocol::Reply token(const std::string& account);
  protocol::Reply enrolled(const std::string& account, std::string_view token_hash, const Origin& origin,
                           std::int64_t now);
  // The removed token's hash, or nothing when the account was not enrolled.
  std::optional<std::string> forget(const std::string& account);
  protocol::Reply claim(const std::string& card, std::int64_t now);
  void joining(const std::string& card, const api::Meeting& meeting, std::int64_t now);

  std::vector<PollJob> jobs(std::int64_t now);
  void polled(const std::string& account, std::string_view token_hash, PollResult result, std::int64_t now);
  std::vector<api::Meeting> take_due(std::int64_t now);
  std::optional<std::int64_t> next_wake_ms(std::int64_t now) const;
  // Whether "state.json" now holds the state; a failure is said.
  bool save();

  const std::map<std::string, Enrolment>& enrolments() const { return enrolments_; }
  const std::map<std::string, CardClaim>& claims() const { return claims_; }
  const Shown& shown() const { return shown_; }

 private:
  Service(std::shared_ptr<Secrets> secrets, std::string state_path, Say say, RandomSource random)
      : secrets_(std::move(secrets)),
        state_path_(std::move(state_path)),
        say_(std::move(say)),
        random_(std::move(random)) {}

  static void activate(Enrolment& enrolment, const Origin& origin, std::int64_t now);

  std::shared_ptr<Secrets> secrets_;
  std::string state_path_;
  Say say_;
  RandomSource random_;
  std::map<std::string, Enrolment> enrolments_;
  Shown shown_;
  std::map<std::string, CardClaim> claims_;
};

namespace service {

// The loop's hands: starting a detached poll, handing a due meeting to the
// card thread, and the clock.
struct Hands {
  std::function<void(PollJob)> start_poll;
  std::function<void(const api::Meeting&)> show;
  std::function<std::int64_t()> now;
  Say say = meeting_reminder::say;
};

// Returns only when the inbox is closed.
void run(Service& service, Inbox& inbox, const Hands& hands);

// What a request line (or none) is answered with, the service asked through
// the inbox within `deadline`; nothing when the inbox is closed.
std::optional<protocol::Reply> answer(const std::optional<std::string>& line, Inbox& inbox,
                                      std::chrono::milliseconds deadline);

}  // namespace service

}  // namespace meeting_reminder
