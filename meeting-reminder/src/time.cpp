#include "meeting-reminder/src/time.hpp"

#include <chrono>
#include <limits>

#include "common/calendar/calendar.hpp"

namespace meeting_reminder::time {

namespace {

bool digits(std::string_view s, std::size_t count, int& out) {
  if (s.size() != count) return false;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Splits at `sep` into at most `limit` parts, the last taking the rest.
std::size_t split(std::string_view s, char sep, std::string_view* parts, std::size_t limit) {
  std::size_t n = 0;
  while (n + 1 < limit) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts[n++] = s.substr(0, at);
    s.remove_prefix(at + 1);
  }
  parts[n++] = s;
  return n;
}

}  // namespace

std::optional<std::int64_t> utc_millis(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t), clock_part = text.substr(t + 1);

  std::string_view d[3];
  if (split(date, '-', d, 3) != 3) return std::nullopt;
  int year, month, day;
  if (!digits(d[0], 4, year) || !digits(d[1], 2, month) || !digits(d[2], 2, day)) return std::nullopt;

  std::string_view fraction = "0";
  if (auto dot = clock_part.find('.'); dot != std::string_view::npos) {
    fraction = clock_part.substr(dot + 1);
    clock_part = clock_part.substr(0, dot);
  }
  std::string_view c[3];
  if (split(clock_part, ':', c, 3) != 3) return std::nullopt;
  int hours, minutes, seconds;
  if (!digits(c[0], 2, hours) || !digits(c[1], 2, minutes) || !digits(c[2], 2, seconds)) return std::nullopt;

  if (fraction.empty()) return std::nullopt;
  int millis = 0;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    char ch = fraction[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    if (i < 3) millis = millis * 10 + (ch - '0');
  }
  for (std::size_t i = fraction.size(); i < 3; ++i) millis *= 10;

  if (month < 1 || month > 12 || day < 1 || day > 31 || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  // Counting from the first of the month lets a day past the month's end run on.
  const std::int64_t days = calendar::days_from_civil(year, static_cast<unsigned>(month), 1) + (day - 1);
  return days * 86'400'000 + hours * 3'600'000LL + minutes * 60'000LL + seconds * 1000LL + millis;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

}  // namespace meeting_reminder::time
