#pragma once
// The inline HTML openers of Markdown that search the rest of their text for
// a closer (a comment, a processing instruction, a declaration, a CDATA
// section), and a stand-in text in which chosen ones open nothing. cmark-gfm
// searches afresh from every such opener to its closer or to the end of the
// paragraph: a line of "a <?" repeated costs the square of its length. An
// opener that no closer follows can only be text, so the callers that parse
// Markdown hand the parser a text where it is plainly text, and put its '<'
// back in what the parser gives.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace inline_html {

enum class Kind { comment, processing_instruction, declaration, cdata };

struct Opener {
  std::size_t at = 0;  // offset of its '<'
  Kind kind = Kind::comment;
  // Offset of the first closer of its kind after it ("-->", "?>", ">",
  // "]]>"), or npos.
  std::size_t closer = std::string_view::npos;
};

// The openers of `text` in order, but those whose '<' a backslash escapes
// (which open nothing anywhere: text when escaped, code in a code span).
// Time linear in the text.
std::vector<Opener> openers(std::string_view text);

// What a parser's searches for these openers' closers read at most: each from
// its opener to its closer, or to the end of the text.
std::size_t search_cost(const std::vector<Opener>& openers, std::size_t text_size);

struct StandIn {
  std::string text;
  // The character (UTF-8) that stands for the replaced '<'s: punctuation as
  // '<' is, so that the emphasis around it reads the same, and special to
  // nothing in Markdown; empty when no opener was replaced.
  std::string mark;
  // Empty unless `text` held every candidate mark: then `escape`, a second
  // one, is written before each of the text's own copies of the two and
  // before each numeric character reference that names either, so that a
  // mark alone is always a stand-in and `escape` followed by a character is
  // that character.
  std::string escape;
};

// `text` with the '<' of each of `replaced` (openers of `text`) written as a
// mark that neither `text` holds nor one of its numeric character references
// names (should it hold all of the few candidates, the first, with the
// text's own copies escaped).
StandIn replace(std::string_view text, const std::vector<Opener>& replaced);

// Every mark of `stand_in` in `parsed` (text the parser made of its text)
// back to `original`: '<', or whichever character the replaced offsets
// held; an escaped character back to itself.
void restore(std::string& parsed, const StandIn& stand_in, char original = '<');

// The same, each mark back to what `original` gives for its offset in
// `parsed`.
void restore(std::string& parsed, const StandIn& stand_in, const std::function<char(std::size_t)>& original);

// The same over a text the parser gave in pieces (its text nodes), each
// restored in turn: `escaped`, false before the first, carries an escape
// one piece left last over to the next.
void restore(std::string& parsed, const StandIn& stand_in, bool& escaped, char original = '<');
void restore(std::string& parsed, const StandIn& stand_in, bool& escaped,
             const std::function<char(std::size_t)>& original);

}  // namespace inline_html
