#pragma once
// "state.json": the active enrolments (account → API origin text) and the
// reminders already shown (key → kept until). Written whole and atomically;
// tokens, pending enrolments, schedules and claims are never in it.

#include <cstdint>
#include <map>
#include <string>

#include "common/error/error.hpp"

namespace meeting_reminder::saved {

struct Saved {
  std::map<std::string, std::string> enrolled;
  std::map<std::string, std::int64_t> shown;
};

// A missing, unreadable or malformed file is an empty `Saved`.
Saved load(const std::string& path);

// Through "<path without extension>.partial", flushed, then renamed; the
// failure is the errno of the step that failed.
common::Result<void, int> save(const std::string& path, const Saved& saved);

}  // namespace meeting_reminder::saved
