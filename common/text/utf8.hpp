#pragma once
// The one UTF-8 decoder. Validity follows the Unicode standard (no overlong
// forms, no surrogates, nothing above U+10FFFF); lossy decoding replaces each
// maximal invalid subpart with U+FFFD, as the standard recommends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// Length of the valid sequence starting at s[0], 0 if s[0] does not start
// one. `complete` is false when the bytes so far are a valid but unfinished
// prefix at the end of `s`.
std::size_t sequence_length(std::string_view s, bool* incomplete = nullptr);

bool valid(std::string_view s);
// Length of the maximal ill-formed subpart at s[0] (which must not start a
// valid sequence): the lead byte plus the continuation bytes it still allowed.
std::size_t ill_formed_length(std::string_view s);
// Bytes from the start that form whole valid characters.
std::size_t valid_prefix(std::string_view s);
std::string decode_lossy(std::string_view s);

// One code point appended in its UTF-8 form.
void append(std::string& out, char32_t code_point);
// The code points of the text, ill-formed bytes read as U+FFFD.
std::vector<char32_t> code_points(std::string_view s);

}  // namespace utf8
