#pragma once
// UTF-16 text, as the platform's text system counts it (selection ranges,
// lengths of text fields). Built on the one UTF-8 decoder.

#include <string>
#include <string_view>

namespace utf16 {

// Invalid UTF-8 becomes U+FFFD first, as utf8::decode_lossy does.
std::u16string from_utf8(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view s);

}  // namespace utf16
