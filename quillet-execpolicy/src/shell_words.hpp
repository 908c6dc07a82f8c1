#pragma once
// Splits a text into words the way a POSIX shell does before expansion:
// blanks separate words, single quotes keep everything literally, double
// quotes keep everything but `\` before `$`, `` ` ``, `"`, `\` and a line
// feed, and an unquoted `\` keeps the next character. A `#` that starts a
// word comments out the rest of its line. Nothing is expanded: `$HOME`, `*`
// and `~` stay as written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace execpolicy {

// Nothing when the text is not complete shell syntax: an unclosed quotation
// or a `\` at the very end.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace execpolicy
