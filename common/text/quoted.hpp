#pragma once
// Text in double quotes as an error value's textual form shows a string:
// quotes and backslashes escaped, line feed, carriage return, tab and NUL as
// \n, \r, \t and \0, other control characters as \u{1B}. The rest, non-ASCII
// bytes included, stays as it is.

#include <string>
#include <string_view>

namespace quoted {

std::string debug_quoted(std::string_view text);

}  // namespace quoted
