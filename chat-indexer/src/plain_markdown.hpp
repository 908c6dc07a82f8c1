#pragma once
// Markdown without the parser: the plain text of the Markdown that find
// meets most (paragraphs, ATX headings, list items, fenced code; emphasis,
// code spans and inline links), with the places where a delimiter was
// dropped; anything more is left to the parser (markdown_parser.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chat_indexer {

// The inline delimiters of emphasis and strikethrough.
inline bool is_delimiter(char c) { return c == '*' || c == '_' || c == '~'; }

// Points of an ASCII text where an inline delimiter (*, _, ~) was dropped
// that the Markdown parser may have kept as text: the count stands only when
// it holds either way. Offsets in increasing order.
using DelimiterPoints = std::vector<std::size_t>;

// The plain text of Markdown `text` in `out`, with the points where a
// delimiter was dropped; false when the text holds more than this handles.
// `beyond_ascii`: text beyond ASCII is read too (to be normalized
// afterwards).
bool plain_markdown(std::string_view text, std::string& out, DelimiterPoints& points, bool beyond_ascii = false);

}  // namespace chat_indexer
