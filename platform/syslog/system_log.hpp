#pragma once
// The system log stand-in: what NSLog("%@", message) does on the platform.
// Each call writes one line to standard error with the message exactly as
// given: a percent sign is text, not a format, and colour escapes pass through,
// so a test reads the very bytes the platform would have logged. Unlike
// common/log, nothing here renders structure or escapes control characters.

#include <string_view>

namespace system_log {

// One line: the message and a line feed, in a single write so that lines from
// different threads never interleave.
void write(std::string_view message);
// A line built from a printf format, for the lines whose format is fixed text
// of ours (NSLog with a format of its own); what it inserts is not formatted again.
void writef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace system_log
