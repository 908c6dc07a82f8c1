#pragma once
// Turns the command's output, read in pieces, into text: ill-formed bytes
// become U+FFFD at once, while a character split across two reads is held
// back (at most 3 bytes) and delivered whole with the next piece.

#include <string>
#include <string_view>

namespace tamsel_helper {

std::string decode_utf8_chunk(std::string& pending, std::string_view chunk);

}  // namespace tamsel_helper
