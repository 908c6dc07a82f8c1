#pragma once
// Markdown to its plain text through cmark-gfm: the long way find takes
// with every assistant message the reader without the parser leaves.

#include <string>
#include <string_view>

namespace chat_indexer {

// CommonMark (with tables, strikethrough and task lists) to its plain text.
std::string markdown_plain_text(std::string_view markdown);

// The same read with the parser given the text as it is, at the parser's
// own cost (the square of the text on some shapes): the reading that the
// bounded one above keeps to, for the tests that compare the two.
std::string markdown_plain_text_unbounded(std::string_view markdown);

// False when the parser's bracket searches on `markdown` would cost more
// than a budget linear in it even with its unclosed openers as text:
// markdown_plain_text then reads the links and images of its costliest
// paragraphs as written.
bool markdown_reads_brackets_as_written(std::string_view markdown);

}  // namespace chat_indexer
