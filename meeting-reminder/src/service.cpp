#include "meeting-reminder/src/service.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/error/error.hpp"
#include "meeting-reminder/src/saved.hpp"

namespace meeting_reminder {

void say(std::string_view message) {
  std::string line = "meeting-reminder: ";
  line += message;
  line += '\n';
  // One write, so lines of different threads never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

Service Service::open(std::shared_ptr<Secrets> secrets, std::string state_path, std::int64_t now, Say say,
                      RandomSource random) {
  Service service(std::move(secrets), std::move(state_path), std::move(say), std::move(random));
  // Each save writes under a name of its own, so one killed before its
  // rename leaves a file that no later save replaces.
  saved::remove_leftovers(service.state_path_);
  auto loaded = saved::load(service.state_path_);
  if (!loaded) {
    service.say_("state not loaded reason=" + std::string(common::os_error_kind(loaded.error())));
    loaded = saved::Saved{};
  }
  saved::Saved& saved = *loaded;
  for (const auto& [account, origin_text] : saved.enrolled) {
    auto origin = Origin::parse(origin_text);
    if (!origin) continue;
    auto token = service.secrets_->load(account);
    if (!token) {
      service.say_("enrolment dropped account=" + account + " reason=token_missing");
      continue;
    }
    Enrolment enrolment(std::move(*token));
    activate(enrolment, *origin, now);
    service.enrolments_.emplace(account, std::move(enrolment));
  }
  service.shown_ = Shown(std::move(saved.shown));
  return service;
}

void Service::activate(Enrolment& enrolment, const Origin& origin, std::int64_t now) {
  enrolment.pending = false;
  enrolment.origin = origin;
  enrolment.schedule = Schedule();
  enrolment.last_poll_start.reset();
  enrolment.next_poll = now;
  enrolment.failures = 0;
  enrolment.polling = false;
}

protocol::Reply Service::handle(const protocol::Wire& request, std::int64_t now) {
  return std::visit(
      [&](const auto& r) -> protocol::Reply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, protocol::wire::Token>) {
          return token(r.account);
        } else if constexpr (std::is_same_v<R, protocol::wire::Enrolled>) {
          return enrolled(r.account, r.token_hash, r.origin, now);
        } else if constexpr (std::is_same_v<R, protocol::wire::Forget>) {
          return protocol::reply::Forgotten{forget(r.account)};
        } else {
          return claim(r.card, now);
        }
      },
      request);
}

protocol::Reply Service::token(const std::string& account) {
  using protocol::Refusal;
  if (auto found = enrolments_.find(account); found != enrolments_.end())
    return protocol::reply::Token{found->second.token.hash()};
  if (enrolments_.size() >= kMaxAccounts) return protocol::reply::Refused{Refusal::Full};
  auto minted = Token::mint(random_);
  if (!minted) return protocol::reply::Refused{Refusal::Unavailable};
  if (!secrets_->store(account, *minted)) {
    say_("token not kept account=" + account + " reason=secrets_unavailable");
    return protocol::reply::Refused{Refusal::Unavailable};
  }
  auto hash = minted->hash();
  enrolments_.emplace(account, Enrolment(std::move(*minted)));
  return protocol::reply::Token{std::move(hash)};
}

protocol::Reply Service::enrolled(const std::string& account, std::string_view token_hash, const Origin& origin,
                                  std::int64_t now) {
  auto found = enrolments_.find(account);
  if (found == enrolments_.end() || found->second.token.hash() != token_hash)
    return protocol::reply::Refused{protocol::Refusal::StaleToken};
  Enrolment& enrolment = found->second;
  if (enrolment.pending || enrolment.origin != origin) {
    // The host takes "ok" as the enrolment kept across a restart: one that
    // could not be saved is refused and left as it was, so that asking again
    // saves it then.
    Enrolment before = enrolment;
    activate(enrolment, origin, now);
    if (!save()) {
      enrolment = std::move(before);
      return protocol::reply::Refused{protocol::Refusal::Unavailable};
    }
    return protocol::reply::Ok{};
  }
  // The host repeats itself on every start: poll soon, but not again right
  // after a poll that just started.
  const std::int64_t candidate =
      enrolment.last_poll_start ? std::max(*enrolment.last_poll_start + kRepeatedEnrolmentGapMs, now) : now;
  enrolment.next_poll = std::min(enrolment.next_poll, candidate);
  return protocol::reply::Ok{};
}

std::optional<std::string> Service::forget(const std::string& account) {
  auto found = enrolments_.find(account);
  if (found == enrolments_.end()) return std::nullopt;
  auto hash = found->second.token.hash();
  enrolments_.erase(found);
  secrets_->remove(account);
  save();
  return hash;
}

protocol::Reply Service::claim(const std::string& card, std::int64_t now) {
  auto found = claims_.find(card);
  if (found == claims_.end()) return protocol::reply::Refused{protocol::Refusal::UnknownCard};
  CardClaim claim = std::move(found->second);
  claims_.erase(found);
  if (now >= claim.expires) return protocol::reply::Refused{protocol::Refusal::UnknownCard};
  return protocol::reply::Meeting{std::move(claim.meeting)};
}

void Service::joining(const std::string& card, const api::Meeting& meeting, std::int64_t now) {
  std::erase_if(claims_, [now](const auto& entry) { return entry.second.expires <= now; });
  while (claims_.size() >= kMaxClaims) {
    // The map is in card order, so the first of equal expiries is the smallest code.
    auto oldest = std::min_element(claims_.begin(), claims_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    claims_.erase(oldest);
  }
  claims_[card] = CardClaim{meeting, now + kClaimLifetimeMs};
}

std::vector<PollJob> Service::jobs(std::int64_t now) {
  std::vector<PollJob> out;
  for (auto& [account, enrolment] : enrolments_) {
    if (enrolment.pending || enrolment.polling || enrolment.next_poll > now) continue;
    enrolment.polling = true;
    enrolment.last_poll_start = now;
    out.push_back(PollJob{account, enrolment.token, *enrolment.origin});
  }
  return out;
}

void Service::polled(const std::string& account, std::string_view token_hash, PollResult result, std::int64_t now) {
  auto found = enrolments_.find(account);
  // A result for a forgotten or re-minted token is stale.
  if (found == enrolments_.end() || found->second.pending || found->second.token.hash() != token_hash) return;
  Enrolment& enrolment = found->second;
  enrolment.polling = false;
  if (std::holds_alternative<poll::TokenRefused>(result)) {
    say_("enrolment ended account=" + account + " reason=token_refused");
    forget(account);
    return;
  }
  if (auto* retry = std::get_if<poll::RetryAfter>(&result)) {
    enrolment.failures = 0;
    enrolment.next_poll = now + static_cast<std::int64_t>(retry->seconds) * 1000;
  } else if (std::holds_alternative<poll::Failed>(result)) {
    enrolment.failures += 1;  // wraps, as a 32-bit counter does
    const std::uint32_t n = enrolment.failures == 0 ? 0 : enrolment.failures - 1;
    const std::int64_t minutes = std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(n, 4), 15);
    enrolment.next_poll = now + minutes * 60'000;
  } else {
    auto& fetched = std::get<poll::Fetched>(result);
    enrolment.schedule.apply(std::move(fetched.sources));
    enrolment.failures = 0;
    enrolment.next_poll = now + static_cast<std::int64_t>(fetched.delay_seconds) * 1000;
  }
}

std::vector<api::Meeting> Service::take_due(std::int64_t now) {
  std::vector<api::Meeting> due_now;
  for (const auto& [account, enrolment] : enrolments_) {
    if (enrolment.pending) continue;
    for (const auto& [key, meetings] : enrolment.schedule.lists())
      for (const auto& m : meetings)
        if (due(m, now, shown_)) due_now.push_back(m);
  }
  if (due_now.empty()) return due_now;
  shown_.forget_past(now);
  for (const auto& m : due_now) shown_.add(m);
  save();
  return due_now;
}

std::optional<std::int64_t> Service::next_wake_ms(std::int64_t now) const {
  std::optional<std::int64_t> wake;
  auto consider = [&wake](std::int64_t t) {
    if (!wake || t < *wake) wake = t;
  };
  for (const auto& [account, enrolment] : enrolments_) {
    if (enrolment.pending) continue;
    if (!enrolment.polling) consider(enrolment.next_poll);
    if (auto next = enrolment.schedule.next_due_ms(now, shown_)) consider(*next);
  }
  return wake;
}

bool Service::save() {
  saved::Saved saved;
  for (const auto& [account, enrolment] : enrolments_)
    if (!enrolment.pending) saved.enrolled.emplace(account, enrolment.origin->text());
  saved.shown = shown_.entries();
  if (auto r = saved::save(state_path_, saved); !r) {
    say_("state not saved reason=" + std::string(common::os_error_kind(r.error())));
    return false;
  }
  return true;
}

namespace service {

void run(Service& service, Inbox& inbox, const Hands& hands) {
  while (true) {
    std::int64_t now = hands.now();
    for (auto& job : service.jobs(now)) hands.start_poll(std::move(job));
    for (const auto& meeting : service.take_due(now)) {
      hands.say("reminder due profile=" + meeting.profile);
      hands.show(meeting);
    }
    std::int64_t wait = kLongestWaitMs;
    if (auto wake = service.next_wake_ms(now)) wait = std::clamp<std::int64_t>(*wake - now, 0, kLongestWaitMs);
    auto received = inbox.receive_for(std::chrono::milliseconds(wait));
    if (received.wait == Inbox::Wait::Closed) return;
    if (received.wait == Inbox::Wait::TimedOut) continue;
    now = hands.now();
    std::visit(
        [&](auto& message) {
          using M = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<M, inbox::Request>) {
            // A requester that stopped waiting closed its channel; the send fails quietly.
            message.reply->send(service.handle(message.wire, now));
          } else if constexpr (std::is_same_v<M, inbox::Polled>) {
            service.polled(message.account, message.token_hash, std::move(message.result), now);
          } else {
            service.joining(message.card, message.meeting, now);
          }
        },
        *received.item);
  }
}

std::optional<protocol::Reply> answer(const std::optional<std::string>& line, Inbox& inbox,
                                      std::chrono::milliseconds deadline) {
  using protocol::Refusal;
  if (!line) return protocol::reply::Refused{Refusal::Invalid};
  auto parsed = protocol::parse(*line);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return protocol::reply::Refused{*refusal};
  auto reply = std::make_shared<channels::Channel<protocol::Reply>>();
  if (!inbox.send(inbox::Request{std::get<protocol::Wire>(std::move(parsed)), reply})) return std::nullopt;
  auto received = reply->receive_for(deadline);
  // A late reply is dropped; what it did stands.
  reply->abort();
  if (received.wait != channels::Channel<protocol::Reply>::Wait::Item)
    return protocol::reply::Refused{Refusal::Unavailable};
  return std::move(*received.item);
}

}  // namespace service

}  // namespace meeting_reminder
