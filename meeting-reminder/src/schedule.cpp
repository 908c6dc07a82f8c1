#include "meeting-reminder/src/schedule.hpp"

#include "platform/security/crypto.hpp"

namespace meeting_reminder {

std::string reminder_key(const api::Meeting& meeting) {
  std::string bytes = meeting.profile;
  bytes += '\0';
  bytes += meeting.event;
  bytes += '\0';
  const auto start = static_cast<std::uint64_t>(meeting.start_ms);
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((start >> shift) & 0xFF);
  return platform::security::hex(platform::security::sha256(bytes));
}

void Shown::add(const api::Meeting& meeting) { entries_[reminder_key(meeting)] = meeting.start_ms + kShownForMs; }

bool Shown::has(const api::Meeting& meeting) const { return entries_.contains(reminder_key(meeting)); }

void Shown::forget_past(std::int64_t now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second <= now; });
}

bool eligible(const api::Meeting& meeting, std::int64_t now, const Shown& shown) {
  return now < meeting.start_ms + kShownForMs && !shown.has(meeting);
}

bool due(const api::Meeting& meeting, std::int64_t now, const Shown& shown) {
  return now >= meeting.start_ms - kDueBeforeMs && eligible(meeting, now, shown);
}

void Schedule::apply(std::vector<SourceResult> results) {
  auto old = std::move(lists_);
  std::map<Key, std::vector<api::Meeting>> next;
  for (auto& result : results) {
    Key key{result.profile, result.source};
    if (auto* meetings = std::get_if<std::vector<api::Meeting>>(&result.state)) {
      next[key] = std::move(*meetings);
    } else if (std::holds_alternative<SourceResult::Other>(result.state)) {
      // An unknown status keeps what the source had before this poll.
      if (auto kept = old.extract(key)) next[key] = std::move(kept.mapped());
    }
  }
  lists_ = std::move(next);
}

std::optional<std::int64_t> Schedule::next_due_ms(std::int64_t now, const Shown& shown) const {
  std::optional<std::int64_t> earliest;
  for (const auto& [key, meetings] : lists_)
    for (const auto& m : meetings)
      if (eligible(m, now, shown) && (!earliest || m.start_ms - kDueBeforeMs < *earliest))
        earliest = m.start_ms - kDueBeforeMs;
  return earliest;
}

}  // namespace meeting_reminder
