#pragma once
// The reminder's time rules: one enrolment's schedule of upcoming meetings and
// how a poll replaces it, the set of reminders already shown, and when a
// meeting is due. Free of any platform interface.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meeting-reminder/src/api.hpp"

namespace meeting_reminder {

inline constexpr std::int64_t kDueBeforeMs = 60'000;
inline constexpr std::int64_t kShownForMs = 1'800'000;

// SHA-256 of profile, 0, event, 0, start as 8 big-endian bytes: 64 hex digits.
std::string reminder_key(const api::Meeting& meeting);

class Shown {
 public:
  Shown() = default;
  explicit Shown(std::map<std::string, std::int64_t> entries) : entries_(std::move(entries)) {}

  void add(const api::Meeting& meeting);
  bool has(const api::Meeting& meeting) const;
  void forget_past(std::int64_t now);
  const std::map<std::string, std::int64_t>& entries() const { return entries_; }

 private:
  std::map<std::string, std::int64_t> entries_;
};

// Not yet shown and not over.
bool eligible(const api::Meeting& meeting, std::int64_t now, const Shown& shown);
bool due(const api::Meeting& meeting, std::int64_t now, const Shown& shown);

class Schedule {
 public:
  using Key = std::pair<std::string, std::string>;  // profile, source

  void apply(std::vector<SourceResult> results);
  std::optional<std::int64_t> next_due_ms(std::int64_t now, const Shown& shown) const;
  const std::map<Key, std::vector<api::Meeting>>& lists() const { return lists_; }

 private:
  std::map<Key, std::vector<api::Meeting>> lists_;
};

}  // namespace meeting_reminder
