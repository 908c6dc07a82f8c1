#pragma once
// Dates of the proleptic Gregorian calendar counted in days from 1970-01-01,
// without a time zone or the C library's range limits.

#include <cstdint>

namespace calendar {

// Days from 1970-01-01 to year-month-day (month 1 to 12); negative before it.
// A day past the end of its month counts on into the next month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace calendar
