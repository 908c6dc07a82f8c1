#pragma once
// Base64 in the standard alphabet with '=' fill. Decoding is strict: no
// character outside the alphabet is skipped (white space and line breaks
// included), the fill is required and only canonical encodings are accepted,
// so text from outside cannot smuggle bytes past a check.

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);
// Nothing when `text` is not a canonical standard encoding.
std::optional<std::string> decode_strict(std::string_view text);

}  // namespace base64
