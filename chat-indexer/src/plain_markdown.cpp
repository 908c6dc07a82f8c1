#include "chat-indexer/src/plain_markdown.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "chat-indexer/src/ascii.hpp"

namespace chat_indexer {

namespace {

// ---- Markdown without the parser ---------------------------------------------
//
// Assistant text whose Markdown is only paragraphs, ATX headings and list
// items with emphasis, strikethrough, code spans and inline links is
// turned into its plain text here: code spans and links as the parser
// resolves them, and every delimiter dropped, each drop noted as a point.
// Anything else (other blocks, images, entities, escapes, raw HTML, tables,
// nested brackets) is left to the parser. Text beyond ASCII is read the same
// way and normalized afterwards.

bool ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// A line that can only be paragraph text: no block starts here.
bool paragraph_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= 4) return false;  // indented code, unless it continues a paragraph
  const std::string_view rest = line.substr(i);
  const char c = rest[0];
  auto run = [&rest](char of) { return rest.find_first_not_of(of); };
  auto rule = [&rest](char of) {  // a thematic break: three or more, spaces between
    return rest.find_first_not_of(std::string{of, ' '}) == std::string_view::npos &&
           std::count(rest.begin(), rest.end(), of) >= 3;
  };
  switch (c) {
    case '#':
    case '>':
    case '+':
    case '-':
    case '=':
    case '[': return false;
    case '*': return rest.size() > 1 && rest[1] != ' ' && !rule('*');
    case '_': return !rule('_');
    case '`':
    case '~': return run(c) < 3;
    default:
      if (c >= '0' && c <= '9') {  // an ordered list's marker
        const std::size_t digits = rest.find_first_not_of("0123456789");
        return digits == std::string_view::npos || (rest[digits] != '.' && rest[digits] != ')');
      }
      return true;
  }
}

class InlineMarkdown {
 public:
  InlineMarkdown(std::string& out, DelimiterPoints& points) : out_(out), points_(points) {}

  // One paragraph's text (its lines joined by line feeds).
  bool paragraph(std::string_view p) {
    searched_to_end_ = false;
    last_run_.fill(0);
    for (std::size_t i = 0; i < p.size();) {
      const std::size_t at = next_inline_marker(p, i);
      out_.append(p.data() + i, at - i);
      if (at == p.size()) break;
      i = at;
      const char c = p[i];
      if (c == '`') {
        if (!code_span(p, i)) return false;
      } else if (c == '[') {
        if (!bracket(p, i)) return false;
      } else if (c == '!') {
        if (i + 1 < p.size() && p[i + 1] == '[') return false;  // an image
        out_ += c;
        ++i;
      } else if (c == '\\') {
        // An escaped punctuation character is text (never a delimiter or a
        // marker); before a line feed that does not end the paragraph, a
        // line break; anywhere else the backslash is text.
        const char next = i + 1 < p.size() ? p[i + 1] : '\0';
        if (ascii_punctuation(next)) {
          out_ += next;
          i += 2;
        } else if (next == '\n' && i + 2 < p.size()) {
          out_ += '\n';
          i += 2;
        } else {
          out_ += c;
          ++i;
        }
      } else {
        text(c);
        ++i;
      }
    }
    return true;
  }

 private:
  // The first of ` [ ! * _ ~ \\ at or after `from`, or the end.
  static std::size_t next_inline_marker(std::string_view p, std::size_t from) {
    std::size_t k = from;
#ifdef __SSE2__
    for (; k + 16 <= p.size(); k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data() + k));
      auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('`'), is('[')), _mm_or_si128(is('!'), is('*'))),
                                       _mm_or_si128(_mm_or_si128(is('_'), is('~')), is('\\')));
      if (const int mask = _mm_movemask_epi8(any)) return k + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; k < p.size(); ++k) {
      const char c = p[k];
      if (c == '`' || c == '[' || c == '!' || c == '\\' || is_delimiter(c)) return k;
    }
    return p.size();
  }

  void text(char c) {
    if (is_delimiter(c))
      points_.push_back(out_.size());
    else
      out_ += c;
  }

  // A run of n backticks opens a code span closed by the next run of
  // exactly n; without one the backticks are text. The closer is looked for
  // as cmark-gfm looks for it: each search notes where it saw a run of each
  // length (up to 80; a longer run never opens a span), and once a search
  // has run to the paragraph's end, a run opens a span only when the last
  // note of its length lies after it. A search that finds its closer notes
  // the runs up to it, over the notes of the search that ran to the end:
  // after a run nothing closes, a span can close only at the latest run of
  // its length seen so far ("``` a `b` c `d`" keeps "`d`" as text). No
  // search runs to the end twice, and the others stop at their closer, past
  // which the paragraph goes on, so the searches read it about once.
  bool code_span(std::string_view p, std::size_t& i) {
    const std::size_t open = std::min(p.find_first_not_of('`', i), p.size()), n = open - i;
    std::size_t close = kNone;
    if (n <= kLongestRun && !(searched_to_end_ && last_run_[n] <= open)) {
      for (std::size_t at = p.find('`', open); at != std::string_view::npos;) {
        const std::size_t after = std::min(p.find_first_not_of('`', at), p.size());
        if (after - at <= kLongestRun) last_run_[after - at] = at;
        if (after - at == n) {
          close = at;
          break;
        }
        at = p.find('`', after);
      }
      if (close == kNone) searched_to_end_ = true;
    }
    if (close == kNone) {
      out_.append(n, '`');
      i = open;
      return true;
    }
    std::string_view code = p.substr(open, close - open);
    if (code.find('\n') != std::string_view::npos) return false;
    // One space comes off each end of a code span that has both and is
    // not only spaces.
    if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
        code.find_first_not_of(' ') != std::string_view::npos)
      code = code.substr(1, code.size() - 2);
    out_ += code;
    i = close + n;
    return true;
  }

  // [text](destination) with a plain text and a plain destination becomes
  // its text; brackets not followed by a parenthesis stay text (the text has
  // no link definitions: no line starts with a bracket).
  bool bracket(std::string_view p, std::size_t& i) {
    const std::size_t close = p.find_first_of("[]`\n\\", i + 1);
    if (close == std::string_view::npos || p[close] != ']') return false;
    const std::string_view label = p.substr(i + 1, close - i - 1);
    if (close + 1 < p.size() && (p[close + 1] == '(' || p[close + 1] == '[')) {
      if (p[close + 1] == '[') return false;
      std::size_t end = close + 2;
      auto in_destination = [](char c) {
        return static_cast<unsigned char>(c) > ' ' && c != '(' && c != ')' && c != '<' && c != '`' && c != '[' &&
               c != ']' && c != '\\';
      };
      while (end < p.size() && in_destination(p[end])) ++end;
      if (end >= p.size() || p[end] != ')') return false;
      for (const char c : label) text(c);
      i = end + 1;
      return true;
    }
    out_ += '[';
    for (const char c : label) text(c);
    out_ += ']';
    i = close + 1;
    return true;
  }

  static constexpr std::size_t kNone = std::string_view::npos;
  static constexpr std::size_t kLongestRun = 80;

  std::string& out_;
  DelimiterPoints& points_;
  // Per paragraph: whether a search for a closer ran to its end, and the
  // last place each search noted a run of each length (0: none).
  bool searched_to_end_ = false;
  std::array<std::size_t, kLongestRun + 1> last_run_{};
};

// Whether '&' in `text` may start an entity: '#', letters and digits, then
// ';' (a wider shape than the parser's entities).
bool may_hold_entity(std::string_view text) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    std::size_t j = at + 1;
    while (j < text.size() && j - at <= 33 && (text[j] == '#' || ascii::is_alnum(text[j]))) ++j;
    if (j > at + 1 && j < text.size() && text[j] == ';') return true;
  }
  return false;
}

// Whether `text` holds a byte the Markdown read here leaves to the parser:
// a control byte other than a line feed, < or |, '&' that may start an
// entity, and one beyond ASCII unless `beyond_ascii` (such characters change
// nothing but the flanking of emphasis delimiters, which are all noted
// points anyway).
bool refused_by_plain_markdown(std::string_view text, bool beyond_ascii) {
  std::size_t k = 0;
#ifdef __SSE2__
  __m128i refused = _mm_setzero_si128();
  const __m128i high_allowed = beyond_ascii ? _mm_set1_epi8(-1) : _mm_setzero_si128();
  for (; k + 16 <= text.size(); k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Signed: bytes beyond ASCII compare below a space too.
    const __m128i below_space = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
    const __m128i control = _mm_andnot_si128(_mm_or_si128(is('\n'), _mm_and_si128(high, high_allowed)), below_space);
    refused = _mm_or_si128(refused, _mm_or_si128(control, _mm_or_si128(is('<'), is('|'))));
  }
  if (_mm_movemask_epi8(refused)) return true;
#endif
  for (; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b < 0x20 && b != '\n') || (b >= 0x80 && !beyond_ascii) || b == '<' || b == '|') return true;
  }
  return may_hold_entity(text);
}

// A line (its indentation taken off) that opens an ATX heading: its content,
// or an empty view for a heading without any. A closing run of '#' is left
// to the parser (`refuse`).
std::optional<std::string_view> atx_heading(std::string_view rest, bool& refuse) {
  const std::size_t hashes = std::min(rest.find_first_not_of('#'), rest.size());
  if (hashes == 0 || hashes > 6 || (hashes < rest.size() && rest[hashes] != ' ')) return std::nullopt;
  std::string_view content = rest.substr(hashes);
  const std::size_t first = content.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string_view();
  content = content.substr(first, content.find_last_not_of(' ') + 1 - first);
  if (content.back() == '#') refuse = true;
  return content;
}

// A line (its indentation taken off) that opens a list item: the start of
// its content within `rest`, and for an ordered item its number. An item
// without content or whose content starts with indented code is left to
// the parser (`refuse`).
std::optional<std::size_t> list_item(std::string_view rest, bool& refuse, std::uint64_t& number) {
  std::size_t marker = 1;
  number = 0;
  if (rest.empty()) return std::nullopt;
  if (rest[0] >= '0' && rest[0] <= '9') {
    marker = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (marker > 9 || marker == rest.size() || (rest[marker] != '.' && rest[marker] != ')')) return std::nullopt;
    for (std::size_t d = 0; d < marker; ++d) number = number * 10 + static_cast<std::uint64_t>(rest[d] - '0');
    ++marker;
  } else if (rest[0] != '-' && rest[0] != '+' && rest[0] != '*') {
    return std::nullopt;
  }
  if (marker >= rest.size() || rest[marker] != ' ') return std::nullopt;
  const std::size_t content = rest.find_first_not_of(' ', marker);
  if (content == std::string_view::npos || content > marker + 4) refuse = true;
  return content;
}

// A fence's character and length. A plain pair rather than an optional
// one: GCC 12 at -O2 takes the optional's members for uninitialised where
// the fence is tested.
struct Fence {
  char mark = 0;  // 0: no fence
  std::size_t length = 0;
  explicit operator bool() const { return mark != 0; }
};

// An opening code fence at the start of a line: three or more backticks
// (no backtick in the info string after them) or tildes; its character and
// length.
Fence opening_fence(std::string_view line) {
  if (line.empty() || (line[0] != '`' && line[0] != '~')) return {};
  const std::size_t run = std::min(line.find_first_not_of(line[0]), line.size());
  if (run < 3 || (line[0] == '`' && line.find('`', run) != std::string_view::npos)) return {};
  return {line[0], run};
}

// A line that closes a fence of `fence` characters, `length` or more: up to
// three spaces, the run, then only spaces and tabs.
bool closing_fence(std::string_view line, char fence, std::size_t length) {
  const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
  if (indent > 3) return false;
  const std::size_t end = std::min(line.find_first_not_of(fence, indent), line.size());
  return end - indent >= length && line.find_first_not_of(" \t", end) == std::string_view::npos;
}

// Whether a '<' in `text` could start a tag that cleaning removes or
// replaces (its name compared without case, and as a prefix, so that the
// answer errs towards yes).
bool may_hold_cleaned_tag(std::string_view text) {
  static constexpr std::string_view kNames[] = {"user_message",      "pasted",
                                                "eventinstructions", "eventreceivedat",
                                                "emailmetadata",     "useremailcontent",
                                                "useremail_content", "thinking",
                                                "copy_block",        "prompt_suggestion_block",
                                                "questions",         "memorize",
                                                "suggested_actions", "feedback_request",
                                                "artifact",          "action_context",
                                                "system_message"};
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    for (const std::string_view name : kNames) {
      if (rest.size() >= name.size() &&
          std::equal(name.begin(), name.end(), rest.begin(), [](char n, char r) { return n == ascii::lower(r); }))
        return true;
    }
  }
  return false;
}

}  // namespace

// The plain text of Markdown `text` in `out` (white space aside, which
// counting treats as runs), with the points where a delimiter was dropped;
// false when the text holds more than this handles. Blocks: paragraphs, ATX
// headings, list items whose content is a paragraph, and fenced code.
//
// The open list items are followed as the parser follows them, by their
// content columns: a line keeps open the items whose column it reaches, and
// stands that far right of the innermost of them (its relative indent).
// From there a line of up to three spaces opens a heading or an item (an
// ordered one numbered other than 1 not where it would continue a
// paragraph: that is left to the parser), closing the items it does not
// reach; any other line continues the open paragraph (lazily or not, items
// left as they are) or opens one in the innermost item it reaches. Four
// spaces or more continue the open paragraph; where none is open they would
// open indented code, which is left to the parser.
//
// Fenced code opened at the start of a line is read too: such a line is left
// of every item's content, so it closes them all and opens its block at the
// top, which ends at the closing fence or the text's end. Its lines are text
// as they are, so that the bytes refused elsewhere are read there (but for
// NUL and carriage returns, which the parser changes), provided no tag that
// cleaning would touch stands anywhere in the text.
bool plain_markdown(std::string_view text, std::string& out, DelimiterPoints& points, bool beyond_ascii) {
  out.clear();
  points.clear();
  // Refused bytes are looked for line by line, outside fenced code, only
  // when the text holds some and a fence.
  bool by_line = false;
  if (refused_by_plain_markdown(text, beyond_ascii)) {
    const bool fenced = text.starts_with("```") || text.starts_with("~~~") ||
                        text.find("\n```") != std::string_view::npos || text.find("\n~~~") != std::string_view::npos;
    if (!fenced || may_hold_cleaned_tag(text)) return false;
    by_line = true;
  }
  Fence fence;                                  // the open fenced code
  thread_local std::vector<std::size_t> items;  // content columns of the open list items, outermost first
  items.clear();
  InlineMarkdown inline_markdown(out, points);
  std::size_t paragraph = std::string_view::npos;  // start of the open paragraph
  auto close = [&](std::size_t end) {
    if (paragraph == std::string_view::npos) return true;
    const bool read = inline_markdown.paragraph(text.substr(paragraph, end - paragraph));
    out += '\n';
    paragraph = std::string_view::npos;
    return read;
  };
  for (std::size_t next = 0; next < text.size();) {
    const std::size_t start = next;
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    next = nl + 1;
    if (fence) {
      if (closing_fence(line, fence.mark, fence.length)) {
        fence = {};
      } else {
        if (by_line && (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos ||
                        (!beyond_ascii && !ascii::is_ascii(line))))
          return false;
        out += line;
      }
      out += '\n';
      continue;
    }
    if (by_line && refused_by_plain_markdown(line, beyond_ascii)) return false;
    if ((fence = opening_fence(line))) {
      if (!close(start)) return false;
      items.clear();
      out += '\n';
      continue;
    }
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    const std::string_view rest = line.substr(indent);
    if (rest.empty()) {
      if (!close(start)) return false;
      continue;
    }
    const std::size_t reached =
        static_cast<std::size_t>(std::upper_bound(items.begin(), items.end(), indent) - items.begin());
    const std::size_t relative = indent - (reached ? items[reached - 1] : 0);
    const bool open = paragraph != std::string_view::npos;
    if (relative >= 4) {
      if (!open || !paragraph_line(rest)) return false;
      continue;
    }
    bool refuse = false;
    std::uint64_t number = 0;
    if (auto heading = atx_heading(rest, refuse)) {
      if (refuse || !close(start) || !inline_markdown.paragraph(*heading)) return false;
      out += '\n';
      items.resize(reached);
    } else if (auto item = list_item(rest, refuse, number)) {
      const bool ordered = rest[0] >= '0' && rest[0] <= '9';
      // Where every open item is reached, the open paragraph is what the line
      // would interrupt.
      if (ordered && number != 1 && open && reached == items.size()) return false;
      if (refuse || !close(start) || !paragraph_line(rest.substr(*item))) return false;
      items.resize(reached);
      items.push_back(indent + *item);
      paragraph = start + indent + *item;
    } else if (open) {
      if (!paragraph_line(rest)) return false;
    } else {
      if (!paragraph_line(rest)) return false;
      items.resize(reached);
      paragraph = start;
    }
  }
  return close(text.size());
}

}  // namespace chat_indexer
