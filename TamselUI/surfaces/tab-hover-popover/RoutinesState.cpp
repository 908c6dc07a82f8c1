#include "TamselUI/surfaces/tab-hover-popover/RoutinesState.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tamsel_ui {

namespace {

constexpr double kMinute = 60'000;
constexpr double kHour = 3'600'000;
constexpr double kDay = 86'400'000;

// A whole count as an integer, or nothing when it is out of range: a double
// beyond the range must never reach the conversion.
std::optional<std::int64_t> wholeCount(double n) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(n >= -kLimit && n < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::string phrase(double count, const char* singular, const char* plural) {
  auto n = wholeCount(count);
  if (!n) return {};
  return "In " + std::to_string(*n) + " " + (*n == 1 ? singular : plural);
}

}  // namespace

void RoutinesState::holdPreview(bool hovered) {
  bridge_->command("ui", "holdUpcomingRoutinesPreview", NativeObject{{"hovered", hovered}});
}

void RoutinesState::open(const NativeTabHoverPresentationRoutinesRunsItem& run) {
  bridge_->command("ui", "openUpcomingRoutine", NativeObject{{"kind", run.kind}, {"id", run.id}});
}

std::string RoutinesState::countdown(double at, double openedAt) {
  const double d = at - openedAt;
  if (!std::isfinite(d)) return {};
  if (d <= 0) return "Due now";
  if (d < kHour) return phrase(std::ceil(d / kMinute), "min", "min");
  if (d <= kDay) return phrase(std::ceil(d / kHour), "hour", "hours");
  // Weeks, months and years count whole days, not the raw difference.
  const double days = std::max(1.0, std::round(d / kDay));
  if (days <= 13) return phrase(days, "day", "days");
  if (days <= 59) return phrase(std::round(days / 7), "weeks", "weeks");
  const double months = std::round(days / 30);
  if (months <= 11) return phrase(months, "months", "months");
  return phrase(std::round(days / 365), "year", "years");
}

}  // namespace tamsel_ui
