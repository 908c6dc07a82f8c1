#pragma once
// Text in double quotes as a debug rendering shows a string: quotes and
// backslashes escaped, line feed, carriage return, tab and NUL as \n, \r, \t
// and \0, other control characters as \u{1B} (an error value's textual form
// on the platform) or \u{1b} (the JSON reader's error texts). The rest,
// non-ASCII bytes included, stays as it is.

#include <string>
#include <string_view>

namespace quoted {

enum class HexDigits { Upper, Lower };

std::string debug_quoted(std::string_view text, HexDigits digits = HexDigits::Upper);

}  // namespace quoted
