#include "common/calendar/calendar.hpp"

namespace calendar {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years counted from March, so the leap day ends a year; eras of 400 years.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace calendar
