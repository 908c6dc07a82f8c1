#pragma once
// Markdown to its plain text through cmark-gfm: the long way find takes
// with every assistant message the reader without the parser leaves.

#include <string>
#include <string_view>

namespace chat_indexer {

// CommonMark (with tables, strikethrough and task lists) to its plain text.
std::string markdown_plain_text(std::string_view markdown);

}  // namespace chat_indexer
