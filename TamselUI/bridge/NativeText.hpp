#pragma once
// Text comparison as the surfaces' records need it, and the one-letter
// initial the menus draw for a name.

#include <string>
#include <string_view>

namespace tamsel_ui {

// True when the two UTF-8 texts are canonically equivalent Unicode: the same
// text in composed and decomposed form is equal. Bytes that are not valid
// UTF-8 compare as bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// The first character of the text (a base with the combining marks that
// follow it), upper-cased as a whole ("ß" gives "SS"); empty for empty text.
// Bytes that are not valid UTF-8 read as U+FFFD.
std::string upperCasedInitial(std::string_view text);

}  // namespace tamsel_ui
