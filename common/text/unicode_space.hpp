#pragma once
// Unicode white space (the White_Space property) on valid UTF-8 text, without
// decoding: every such character has one fixed encoding, and UTF-8 never
// matches an encoding in the middle of another character.

#include <string_view>

namespace unicode_space {

// Length of the white-space character at the start of `s`, 0 if none.
std::size_t leading_length(std::string_view s);

std::string_view trim(std::string_view s);
bool contains(std::string_view s);

}  // namespace unicode_space
