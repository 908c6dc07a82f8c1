#pragma once
// The reminder's clock and the one form of event time it reads: signed 64-bit
// milliseconds since 1970-01-01T00:00:00Z throughout.

#include <cstdint>
#include <optional>
#include <string_view>

namespace meeting_reminder::time {

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, and "Z". A day past the end of
// its month counts on into the next month; the fraction is cut to
// milliseconds, not rounded.
std::optional<std::int64_t> utc_millis(std::string_view text);

// The wall clock; 0 before the epoch.
std::int64_t now_ms();

}  // namespace meeting_reminder::time
