#include "chat-indexer/src/markdown_parser.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/inline_html.hpp"

namespace chat_indexer {

namespace {

// cmark-gfm's allocations for one message, from blocks of this thread that
// are all handed back at once when the message is read: the parser, its
// document and every node cost a bump of a pointer, and none is freed one
// by one. Only for messages of up to kArenaMessageBytes, whose allocations
// stay a small multiple of their size; a larger one takes the ordinary
// allocator.
constexpr std::size_t kArenaMessageBytes = 256 * 1024;

class ParseArena {
 public:
  static cmark_mem* mem() {
    static cmark_mem m{&ParseArena::allocate_zeroed, &ParseArena::reallocate, &ParseArena::release};
    return &m;
  }

  // Every allocation since the last reset is gone; the first block is kept.
  static void reset() {
    auto& a = local();
    if (a.blocks_.size() > 1) a.blocks_.resize(1);
    a.at_ = 0;
  }

 private:
  static constexpr std::size_t kBlockBytes = 256 * 1024;
  static constexpr std::size_t kHeader = 16;  // each allocation's size, keeping 16-byte alignment

  struct Block {
    std::unique_ptr<std::max_align_t[]> bytes;
    std::size_t size;
  };

  static ParseArena& local() {
    thread_local ParseArena arena;
    return arena;
  }

  char* allocate(std::size_t n) {
    const std::size_t need = kHeader + ((n + 15) & ~std::size_t{15});
    if (blocks_.empty() || at_ + need > blocks_.back().size) {
      const std::size_t size = std::max(kBlockBytes, need);
      blocks_.push_back(
          Block{std::make_unique_for_overwrite<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1), size});
      at_ = 0;
    }
    char* start = reinterpret_cast<char*>(blocks_.back().bytes.get()) + at_;
    at_ += need;
    std::memcpy(start, &n, sizeof n);
    return start + kHeader;
  }

  static void* allocate_zeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / 2 / size) return nullptr;  // cmark-gfm aborts on none
    char* p = local().allocate(count * size);
    std::memset(p, 0, count * size);
    return p;
  }

  static void* reallocate(void* old, std::size_t n) {
    if (!old) return local().allocate(n);
    std::size_t had;
    std::memcpy(&had, static_cast<char*>(old) - kHeader, sizeof had);
    if (n <= had) return old;
    char* p = local().allocate(n);
    std::memcpy(p, old, had);
    return p;
  }

  static void release(void*) {}

  std::vector<Block> blocks_;
  std::size_t at_ = 0;
};

cmark_syntax_extension* extension_named(const char* name) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return cmark_find_syntax_extension(name);
}

// cmark-gfm fills every row of a table that is shorter than its header with
// empty cells: a header of N columns over N rows of one cell each made N
// squared cells of a text of about 4N bytes. The empty cells hold no text
// (they only add white space to what find reads), so none is made past the
// cells a row can hold: a row that holds k pipes has at most k + 1. Run
// before the table extension on every line that would continue a table, this
// narrows the table to that many columns for the row the table extension
// makes next. The table's own width is kept in its user data, for the rows
// after.
cmark_node* narrow_table_to_row(cmark_syntax_extension*, int, cmark_parser* parser, cmark_node* container,
                                unsigned char* input, int len) {
  std::uint16_t columns = cmark_gfm_extensions_get_table_columns(container);
  if (columns == 0) return nullptr;  // not a table
  if (void* kept = cmark_node_get_user_data(container)) {
    columns = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(kept));
  } else {
    cmark_node_set_user_data(container, reinterpret_cast<void*>(static_cast<std::uintptr_t>(columns)));
  }
  const int from = std::min(std::max(cmark_parser_get_first_nonspace(parser), 0), len);
  const auto* row = reinterpret_cast<const char*>(input) + from;
  const auto pipes = std::count(row, row + (len - from), '|');
  cmark_gfm_extensions_set_table_columns(
      container, static_cast<std::uint16_t>(std::min<std::ptrdiff_t>(columns, static_cast<std::ptrdiff_t>(pipes) + 1)));
  return nullptr;  // the table extension makes the row
}

cmark_syntax_extension* table_row_bound() {
  static cmark_syntax_extension* const extension = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("table-row-bound");
    cmark_syntax_extension_set_open_block_func(e, narrow_table_to_row);
    return e;
  }();
  return extension;
}

cmark_parser* new_parser(cmark_mem* mem) {
  // The bound on a table's rows comes before the table extension, which
  // makes them.
  static cmark_syntax_extension* const extensions[] = {table_row_bound(), extension_named("table"),
                                                       extension_named("strikethrough"), extension_named("tasklist")};
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, mem);
  for (auto* ext : extensions)
    if (ext) cmark_parser_attach_syntax_extension(parser, ext);
  return parser;
}

// Whether an HTML opener at `at` may start an HTML block: only white space
// and container markers (block quotes, list items) stand before it on its
// line. Asked in order of the text, each line is read about once.
class BlockStarts {
 public:
  explicit BlockStarts(std::string_view text) : text_(text) {}

  bool may_open_block(std::size_t at) {
    if (at >= line_end_) {
      const std::size_t before = text_.find_last_of("\r\n", at);
      std::size_t i = before == std::string_view::npos ? 0 : before + 1;
      line_end_ = text_.find_first_of("\r\n", at);
      content_ = content_start(i);
    }
    return at == content_;
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }

  std::size_t content_start(std::size_t i) const {
    const std::size_t end = std::min(line_end_, text_.size());
    for (;;) {
      while (i < end && blank(text_[i])) ++i;
      if (i < end && text_[i] == '>') {
        ++i;
        continue;
      }
      if (i + 1 < end && (text_[i] == '-' || text_[i] == '+' || text_[i] == '*') && blank(text_[i + 1])) {
        ++i;
        continue;
      }
      std::size_t digits = 0;
      while (i + digits < end && digits < 10 && text_[i + digits] >= '0' && text_[i + digits] <= '9') ++digits;
      if (digits > 0 && digits < 10 && i + digits + 1 < end && (text_[i + digits] == '.' || text_[i + digits] == ')') &&
          blank(text_[i + digits + 1])) {
        i += digits + 1;
        continue;
      }
      return i;
    }
  }

  std::string_view text_;
  std::size_t line_end_ = 0;
  std::size_t content_ = std::string_view::npos;
};

// cmark-gfm searches from every HTML opener that wants a closer (comment,
// processing instruction, declaration, CDATA) to that closer or to the end of
// its paragraph, afresh each time: a message of "a <![CDATA[" repeated cost
// the square of its length. Past a budget linear in the message, the parser
// is given a stand-in (nothing when within it). First the openers that no
// closer follows become plain text, which they are anyway (but for those
// that may start an HTML block, which runs to the end of its container). If
// the rest still costs more, the text was made to: then only the last opener
// of each kind before each closer stays, so that the searches read stretches
// apart, and one that a closer beyond its paragraph left open, or one that
// opens an HTML block, reads as text.
std::optional<inline_html::StandIn> bounded_html_searches(std::string_view markdown) {
  if (markdown.find('<') == std::string_view::npos) return std::nullopt;
  const std::vector<inline_html::Opener> all = inline_html::openers(markdown);
  const std::size_t budget = 16 * markdown.size() + (std::size_t{1} << 20);
  if (inline_html::search_cost(all, markdown.size()) <= budget) return std::nullopt;
  std::vector<inline_html::Opener> replaced, kept;
  BlockStarts lines(markdown);
  for (const auto& o : all)
    (o.closer == std::string_view::npos && !lines.may_open_block(o.at) ? replaced : kept).push_back(o);
  if (inline_html::search_cost(kept, markdown.size()) > budget) {
    replaced.clear();
    std::size_t next_of_kind[4] = {std::string_view::npos, std::string_view::npos, std::string_view::npos,
                                   std::string_view::npos};
    for (auto o = all.rbegin(); o != all.rend(); ++o) {
      std::size_t& next = next_of_kind[static_cast<std::size_t>(o->kind)];
      if (o->closer == std::string_view::npos || next < o->closer) replaced.push_back(*o);
      next = o->at;
    }
    std::reverse(replaced.begin(), replaced.end());
  }
  return inline_html::replace(markdown, replaced);
}

// cmark-gfm gives every link that a reference definition resolves its own
// copy of the definition's destination and title: "[a]: " and a long
// destination, then "[a]" many times, cost the destination's length for
// each use, the square of the message. What that may cost is bounded before
// parsing, by one pass: a use ends at a ']', so there are at most as many as
// the message holds, and a definition runs from its "]:" at most to the next
// blank line (a destination never spans a line; a title may, but not a
// blank one; the marks of the containers it stands in only make the written
// text longer than what the parser reads), every byte of it at most three
// in the parser's copy (a NUL is read as U+FFFD; an entity is never longer
// than what it stands for by more). Past a budget linear in the message,
// the parser is given the text with the colon of every "]:" a stand-in: no
// definition is made, so no reference resolves, and each definition and
// use reads as the text it is written as.
std::optional<inline_html::StandIn> bounded_reference_links(std::string_view markdown) {
  const std::size_t n = markdown.size();
  if (markdown.find("]:") == std::string_view::npos) return std::nullopt;
  std::size_t uses = 0, longest = 0;
  // The first "]:" since the last blank line: the one farthest from the next.
  std::size_t first = std::string_view::npos;
  std::vector<inline_html::Opener> colons;
  bool blank = true;  // the line so far holds only spaces and tabs
  for (std::size_t i = 0; i < n; ++i) {
    const char c = markdown[i];
    if (c == '\n' || c == '\r') {
      if (blank && first != std::string_view::npos) {
        longest = std::max(longest, i - first);
        first = std::string_view::npos;
      }
      if (c == '\r' && i + 1 < n && markdown[i + 1] == '\n') ++i;
      blank = true;
      continue;
    }
    if (c != ' ' && c != '\t') blank = false;
    if (c != ']') continue;
    ++uses;
    if (i + 1 < n && markdown[i + 1] == ':') {
      colons.push_back({i + 1});
      if (first == std::string_view::npos) first = i;
    }
  }
  if (first != std::string_view::npos) longest = std::max(longest, n - first);
  const std::size_t budget = 16 * n + (std::size_t{1} << 20);
  if (uses * 3 * longest <= budget) return std::nullopt;
  return inline_html::replace(markdown, colons);
}

// cmark-gfm keeps the link and image openers of a paragraph on a stack that
// each ']' pops. On closing a link it walks down past every image opener
// below (to deactivate the link openers under them), and on closing a link
// or image whose text holds no emphasis delimiter, down every delimiter the
// paragraph still holds open: "![[]()" or "*[a](b)" repeated cost the square
// of their length. The same stack, read once: what those walks cost at
// most, the openers no ']' pops, which are text, and every opener of the
// paragraphs whose walks cost more than a budget linear in the paragraph.
struct BracketScan {
  std::size_t cost = 0;
  std::vector<inline_html::Opener> unclosed, costly;  // offsets of their '['
};

// What those walks may cost in a text of `size` bytes before the parser is
// handed a stand-in: linear in the text, and more than a paragraph of many
// links among emphasis as people write it ("**a** [b](c) " 4,000 times)
// costs.
std::size_t walk_budget(std::size_t size) { return 64 * size + (std::size_t{1} << 14); }

// Whether a link's tail may run on past the line break at `at`: only onto a
// line of the same paragraph that starts no block and no container, so that
// the parser reads the same characters there.
bool tail_continues(std::string_view text, std::size_t at) {
  std::size_t j = at + 1;
  if (text[at] == '\r' && j < text.size() && text[j] == '\n') ++j;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == text.size()) return false;
  const char c = text[j];
  return (c < '0' || c > '9') && std::string_view("\r\n>#-*+_=~`|<").find(c) == std::string_view::npos;
}

// A ']' that closes an opener and a '(' right after it start an inline link
// when the rest reads as one: blanks, a destination ("<...>", or a run
// without blanks whose parentheses balance), after blanks an optional title
// in '"', '\'' or "(...)", blanks and ')'. Where it ends (past the ')'), or
// npos when the '(' at `at` is text, or kUnsure when the tail would run
// onto a line that may not continue its paragraph (or whose marks the
// parser takes off), where this reading cannot tell.
constexpr std::size_t kUnsure = std::string_view::npos - 1;

std::size_t link_tail_end(std::string_view text, std::size_t at) {
  constexpr std::size_t kText = std::string_view::npos;
  const std::size_t n = text.size();
  auto punct = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; };
  auto blanks = [&](std::size_t i) {
    for (; i < n; ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') {
        if (!tail_continues(text, i)) return kUnsure;
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      } else if (c != ' ' && c != '\t' && c != '\v' && c != '\f') {
        break;
      }
    }
    return i;
  };
  if (at >= n || text[at] != '(') return kText;
  std::size_t i = blanks(at + 1);
  if (i >= n) return i == kUnsure ? kUnsure : kText;
  if (text[i] == '<') {
    for (++i;; ++i) {
      if (i >= n || text[i] == '\n' || text[i] == '\r' || text[i] == '<') return kText;
      if (text[i] == '>') break;
      if (text[i] == '\\') ++i;
    }
    ++i;
  } else {
    std::size_t depth = 0;
    for (; i < n; ++i) {
      const char c = text[i];
      if (c == '\\' && i + 1 < n && punct(text[i + 1])) {
        ++i;
      } else if (c == '(') {
        if (++depth > 32) return kText;
      } else if (c == ')') {
        if (depth == 0) break;
        --depth;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        break;
      }
    }
    if (i >= n || depth != 0) return kText;
  }
  const std::size_t url_end = i;
  i = blanks(url_end);
  if (i >= n) return i == kUnsure ? kUnsure : kText;
  if (i != url_end && (text[i] == '"' || text[i] == '\'' || text[i] == '(')) {
    const char close = text[i] == '(' ? ')' : text[i];
    std::size_t j = i + 1;
    for (; j < n && text[j] != close; ++j) {
      const char c = text[j];
      if (c == '\\' && j + 1 < n && punct(text[j + 1])) {
        ++j;
      } else if ((c == '\r' || c == '\n') && !tail_continues(text, j)) {
        return kUnsure;
      } else if (c == '\0' || (close == ')' && c == '(')) {
        j = n;
        break;
      } else if (c == '\r' && j + 1 < n && text[j + 1] == '\n') {
        ++j;
      }
    }
    if (j < n) i = blanks(j + 1);
  }
  if (i >= n) return i == kUnsure ? kUnsure : kText;
  return text[i] == ')' ? i + 1 : kText;
}

BracketScan scan_brackets(std::string_view text) {
  BracketScan out;
  // An opener's '[', whether it opens an image, and how many delimiters the
  // paragraph held open before it.
  struct Open {
    std::size_t at;
    bool image;
    std::size_t pending;
  };
  std::vector<Open> stack;
  // The link openers below this depth are inactive: a link formed above
  // them, and their ']' is text.
  std::size_t active_from = 0;
  // A reference definition lets a "[label]" make a link this reading does
  // not see: then every paragraph is read as one that hides brackets.
  const bool references = text.find("]:") != std::string_view::npos;
  std::vector<inline_html::Opener> openers;  // the paragraph's
  std::size_t images = 0, pending = 0, start = 0, cost = 0;
  // Every image opener and delimiter run the paragraph has held so far: at
  // most what the parser still holds open, whichever ']' it popped.
  std::size_t images_seen = 0, pending_seen = 0;
  // A code span or a tag may hide a bracket from the parser, which would
  // then pop one this reading leaves open: in a paragraph that holds either,
  // none is taken for unclosed. Nor is a ']' after one taken to pop: the
  // parser may hold open every opener this reading closed ("![`]`" repeated
  // before "[]()" repeated), so each ']' is charged the whole paragraph's.
  bool plain = !references;
  auto end_paragraph = [&](std::size_t end) {
    // Only a paragraph whose walks cost more than its share has its
    // unclosed openers replaced: the others cost little as they are.
    if (cost > walk_budget(end - start)) {
      if (plain)
        for (const Open& o : stack) out.unclosed.push_back({o.at});
      out.costly.insert(out.costly.end(), openers.begin(), openers.end());
    }
    out.cost += cost;
    stack.clear();
    openers.clear();
    images = pending = cost = images_seen = pending_seen = active_from = 0;
    plain = !references;
    start = end;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < n && text[i + 1] != '\n' && text[i + 1] != '\r') ++i;
    } else if (c == '`' || c == '<') {
      plain = false;
    } else if (c == '*' || c == '_' || c == '~') {
      while (i + 1 < n && text[i + 1] == c) ++i;
      ++pending, ++pending_seen;
    } else if (c == '[' || (c == '!' && i + 1 < n && text[i + 1] == '[')) {
      if (c == '!') ++i, ++images, ++images_seen;
      stack.push_back({i, c == '!', pending});
      openers.push_back({i});
    } else if (c == ']' && (!stack.empty() || !plain)) {
      if (!plain) cost += images_seen + pending_seen;
      if (stack.empty()) continue;
      const Open top = stack.back();
      stack.pop_back();
      if (top.image) --images;
      if (!plain) {
        pending = top.pending;
        continue;
      }
      if (!top.image) cost += images;
      // No delimiter opened since the opener: the walk to them goes down
      // the whole paragraph's.
      if (pending == top.pending) cost += pending;
      const bool inactive = !top.image && stack.size() < active_from;
      active_from = std::min(active_from, stack.size());
      if (inactive) continue;
      // A link's destination and title are neither text nor brackets; a
      // code span or tag mark there is still taken as one may be.
      const std::size_t end = link_tail_end(text, i + 1);
      if (end == kUnsure) plain = false;
      if (end == kUnsure || end == std::string_view::npos) continue;
      if (text.substr(i + 1, end - i - 1).find_first_of("`<") != std::string_view::npos) plain = false;
      // The delimiters opened in the link's text are closed or dropped.
      pending = top.pending;
      if (!top.image) active_from = stack.size();
      i = end - 1;
    } else if (c == '\n' || c == '\r') {
      std::size_t j = i + 1;
      if (c == '\r' && j < n && text[j] == '\n') ++j;
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j == n || text[j] == '\n' || text[j] == '\r') end_paragraph(j);
    }
  }
  end_paragraph(n);
  std::sort(out.unclosed.begin(), out.unclosed.end(),
            [](const inline_html::Opener& a, const inline_html::Opener& b) { return a.at < b.at; });
  return out;
}

// Past the budget, the parser is given a stand-in for the '[' of every
// opener no ']' pops (text anyway); if the walks still cost more, the text
// was made to: then every '[' of the paragraphs that cost more than their
// share is a stand-in too (the second made of the text of the first), and
// their links and images read as the text they are written as.
struct Brackets {
  std::optional<inline_html::StandIn> unclosed, costly;
};

Brackets bounded_bracket_searches(std::string_view markdown) {
  Brackets out;
  if (markdown.find(']') == std::string_view::npos) return out;
  BracketScan scan = scan_brackets(markdown);
  const std::size_t budget = walk_budget(markdown.size()) + (std::size_t{1} << 24);
  if (scan.cost <= budget) return out;
  if (!scan.unclosed.empty()) {
    out.unclosed = inline_html::replace(markdown, scan.unclosed);
    scan = scan_brackets(out.unclosed->text);
    if (scan.cost <= budget) return out;
  }
  out.costly = inline_html::replace(out.unclosed ? std::string_view(out.unclosed->text) : markdown, scan.costly);
  return out;
}

// cmark-gfm appends each cell of a table row to the end of a list it walks
// from its head every time: a row of N cells costs N squared steps, read
// again for each line that may continue the table, so that a header and
// delimiter row of 20,000 columns took about a second. A line with more pipes
// than any table a person writes, where the table extension would read it as
// a row, is handed to the parser with its pipes (but escaped ones, which
// divide no cells) as a stand-in, so that it makes no row, and each comes
// back as the line break that ends a cell, so that its cells read as they
// would in a table. Everywhere else (code, code spans, paragraphs of text)
// its pipes are text and reach find as written.
constexpr std::size_t kRowPipes = 256;

// Where each line starts, as the parser counts lines (a line ends at "\n",
// "\r" or "\r\n"); one more entry, the text's end, closes the last.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\r' || text[i] == '\n') starts.push_back(i + 1);
  }
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

// The blanks the table extension skips around cells, vertical tab and form
// feed among them.
bool is_row_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// A line past its containers' marks (quotes, list items, indentation), and
// how many quote marks it opened with.
std::string_view past_containers(std::string_view line, std::size_t* quotes = nullptr) {
  std::size_t i = 0, marks = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '>') {
      ++i;
      ++marks;
      continue;
    }
    if (i + 1 < line.size() && (line[i] == '*' || line[i] == '+' || line[i] == '-') &&
        (line[i + 1] == ' ' || line[i + 1] == '\t')) {
      ++i;
      continue;
    }
    std::size_t digits = 0;
    while (i + digits < line.size() && line[i + digits] >= '0' && line[i + digits] <= '9') ++digits;
    if (digits > 0 && digits < 10 && i + digits + 1 < line.size() &&
        (line[i + digits] == '.' || line[i + digits] == ')') &&
        (line[i + digits + 1] == ' ' || line[i + digits + 1] == '\t')) {
      i += digits + 1;
      continue;
    }
    break;
  }
  if (quotes) *quotes = marks;
  line.remove_prefix(i);
  while (!line.empty() && is_row_blank(line.back())) line.remove_suffix(1);
  return line;
}

// The table extension reads a pipe right after a backslash as part of its
// cell, however many backslashes stand before it (not by their parity, as
// the inline parser reads escapes).
bool escaped_pipe(std::string_view text, std::size_t at) { return at > 0 && text[at - 1] == '\\'; }

// The cells a row of a table would hold: its unescaped pipes divide them,
// one at either end opens or closes the row.
std::size_t row_cells(std::string_view row) {
  std::size_t pipes = 0;
  for (std::size_t at = 0; at < row.size(); ++at)
    if (row[at] == '|' && !escaped_pipe(row, at)) ++pipes;
  std::size_t cells = pipes + 1;
  if (!row.empty() && row.front() == '|') --cells;
  if (row.size() > 1 && row.back() == '|' && !escaped_pipe(row, row.size() - 1) && cells > 1) --cells;
  return cells;
}

// Whether a line (past its containers' marks) may be the delimiter row of a
// table: cells divided by pipes (one at either end optional), each of them
// dashes with an optional colon at either end and blanks around, and none
// empty. Any other line makes no table, and the lines above and below it
// stay text.
bool may_be_delimiter_row(std::string_view row) {
  while (!row.empty() && is_row_blank(row.front())) row.remove_prefix(1);
  while (!row.empty() && is_row_blank(row.back())) row.remove_suffix(1);
  if (!row.empty() && row.front() == '|') row.remove_prefix(1);
  if (!row.empty() && row.back() == '|') row.remove_suffix(1);
  if (row.empty()) return false;
  while (true) {
    const std::size_t bar = row.find('|');
    std::string_view cell = row.substr(0, bar);
    while (!cell.empty() && is_row_blank(cell.front())) cell.remove_prefix(1);
    while (!cell.empty() && is_row_blank(cell.back())) cell.remove_suffix(1);
    if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
    if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
    if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return false;
    if (bar == std::string_view::npos) return true;
    row.remove_prefix(bar + 1);
  }
}

// A line's blanks (spaces and tabs, as the block parser counts columns) from
// byte `at` at column `column`: where they end, and at which column.
std::pair<std::size_t, std::size_t> skip_blanks(std::string_view line, std::size_t at, std::size_t column) {
  for (; at < line.size() && (line[at] == ' ' || line[at] == '\t'); ++at)
    column += line[at] == '\t' ? 4 - column % 4 : 1;
  return {at, column};
}

// Past `depth` quote marks (each after at most three columns of indentation,
// with one space after it): the byte and column where the quotes' content
// starts; nullopt when the line does not carry them all.
std::optional<std::pair<std::size_t, std::size_t>> past_quotes(std::string_view line, std::size_t depth) {
  std::size_t at = 0, column = 0;
  for (std::size_t q = 0; q < depth; ++q) {
    const auto [mark, mark_column] = skip_blanks(line, at, column);
    if (mark >= line.size() || line[mark] != '>' || mark_column - column > 3) return std::nullopt;
    at = mark + 1;
    column = mark_column + 1;
    if (at < line.size() && line[at] == ' ') ++at, ++column;
  }
  return std::pair{at, column};
}

// How a line that the paragraph without tables holds stands to a table
// above it: it continues the table as its next row, or ends it as a line
// that continues a quote or a list item lazily (without its marks or
// indentation), or one indented as code, or as a list item's start; none of
// those ends a paragraph. `item_indent` is the columns of the list item that
// holds the table, past its quotes (kNoItem when the table's nearest
// container is a quote or the document).
enum class RowLine { continues, lazy, code, item };

constexpr std::size_t kNoItem = std::string_view::npos;

RowLine row_line(std::string_view line, std::size_t depth, std::size_t item_indent) {
  const auto quoted = past_quotes(line, depth);
  if (!quoted) return RowLine::lazy;
  auto [content, base] = *quoted;
  const auto [first, column] = skip_blanks(line, content, base);
  if (item_indent != kNoItem) {
    if (column - base < item_indent) return RowLine::lazy;
    base += item_indent;
  }
  if (column - base >= 4) return RowLine::code;
  const std::string_view rest = line.substr(first);
  auto marker_ends = [&](std::size_t at) {
    return at == rest.size() || rest[at] == ' ' || rest[at] == '\t' || rest[at] == '\r' || rest[at] == '\n';
  };
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*') && marker_ends(1)) return RowLine::item;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  const bool ordered = digits > 0 && digits <= 9 && digits < rest.size() &&
                       (rest[digits] == '.' || rest[digits] == ')') && marker_ends(digits + 1);
  return ordered ? RowLine::item : RowLine::continues;
}

bool is_wide(std::string_view line) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) > kRowPipes;
}

// The lines (by index from 0) of the tables whose header or delimiter row
// is wide: the parser without tables (which reads pipes as text, so costs
// time linear in the text) shows the blocks; a table is made of a line of a
// paragraph (or of what a dashed line made a heading), the header, and the
// delimiter row below it of as many cells, then the lines of the paragraph
// that follow up to one that ends the table, which may head the next. The
// header's cells are checked as the extension does, so that a heading
// underlined with dashes or a delimiter row of another width leaves its
// lines as text. Such a table reaches the parser as text (its header
// standing in for cells would cost the square of its width): these lines
// are then read as the cells the table extension would make of them. Every
// other wide line is left to where the parser puts it.
std::vector<bool> wide_table_lines(std::string_view markdown, const std::vector<std::size_t>& starts) {
  const std::size_t lines = starts.size() - 1;
  std::vector<bool> out(lines, false);
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  auto line_at = [&](std::size_t l) { return markdown.substr(starts[l], starts[l + 1] - starts[l]); };
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (ev != CMARK_EVENT_ENTER || (type != CMARK_NODE_PARAGRAPH && type != CMARK_NODE_HEADING)) continue;
    std::size_t depth = 0;
    cmark_node* item = nullptr;  // the nearest container, when it is a list item
    bool nearest = true;
    for (cmark_node* up = cmark_node_parent(node); up; up = cmark_node_parent(up)) {
      const cmark_node_type up_type = cmark_node_get_type(up);
      if (up_type == CMARK_NODE_BLOCK_QUOTE) ++depth;
      if (nearest && up_type == CMARK_NODE_ITEM) item = up;
      if (up_type == CMARK_NODE_BLOCK_QUOTE || up_type == CMARK_NODE_ITEM) nearest = false;
    }
    // The item's indentation, from where its first block starts past the
    // item's quotes (the parser gives that start in bytes).
    std::size_t item_indent = kNoItem;
    if (cmark_node* child = item ? cmark_node_first_child(item) : nullptr) {
      const auto at_line = static_cast<std::size_t>(std::max(cmark_node_get_start_line(child), 1)) - 1;
      const auto at_byte = static_cast<std::size_t>(std::max(cmark_node_get_start_column(child), 1)) - 1;
      const std::string_view text = line_at(std::min(at_line, lines - 1));
      if (const auto quoted = past_quotes(text, depth); quoted && at_byte >= quoted->first && at_byte <= text.size()) {
        std::size_t column = quoted->second;
        for (std::size_t b = quoted->first; b < at_byte; ++b) column += text[b] == '\t' ? 4 - column % 4 : 1;
        item_indent = column - quoted->second;
      }
    }
    const auto first = static_cast<std::size_t>(std::max(cmark_node_get_start_line(node), 1)) - 1;
    const auto last = std::min(static_cast<std::size_t>(std::max(cmark_node_get_end_line(node), 1)) - 1, lines - 1);
    std::size_t ended = lines;  // the line that ended the last table
    for (std::size_t l = first + 1; l <= last; ++l) {
      const std::string_view delimiter = past_containers(line_at(l));
      if (row_line(line_at(l), depth, item_indent) != RowLine::continues ||
          (l - 1 == ended && row_line(line_at(l - 1), depth, item_indent) == RowLine::code) ||
          !may_be_delimiter_row(delimiter) || row_cells(delimiter) != row_cells(past_containers(line_at(l - 1))))
        continue;
      std::size_t end = l + 1;
      while (end <= last && row_line(line_at(end), depth, item_indent) == RowLine::continues) ++end;
      if (is_wide(line_at(l - 1)) || is_wide(line_at(l)))
        for (std::size_t row = l - 1; row < end; ++row) out[row] = true;
      // The line that ended the table may head the next; one that went on
      // lazily starts a paragraph outside the table's containers.
      if (end <= last && row_line(line_at(end), depth, item_indent) == RowLine::lazy) {
        depth = 0;
        item_indent = kNoItem;
      }
      l = ended = end;
    }
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  return out;
}

// The stand-ins for wide lines: `cells` for the lines of tables with a wide
// header (their marks are the line breaks that end cells), `pipes` for every
// other wide line (their marks are cell breaks in a table's cell, pipes
// anywhere else).
struct WideLines {
  std::optional<inline_html::StandIn> cells, pipes;
};

WideLines bounded_table_rows(std::string_view markdown) {
  if (std::count(markdown.begin(), markdown.end(), '|') <= static_cast<std::ptrdiff_t>(kRowPipes)) return {};
  const std::vector<std::size_t> starts = line_starts(markdown);
  std::vector<std::size_t> wide;
  for (std::size_t l = 0; l + 1 < starts.size(); ++l)
    if (is_wide(markdown.substr(starts[l], starts[l + 1] - starts[l]))) wide.push_back(l);
  if (wide.empty()) return {};
  const std::vector<bool> in_table = wide_table_lines(markdown, starts);
  WideLines out;
  // The table extension takes the backslash before an escaped pipe out of
  // its cell before the cell's text is read (so that `a\\|b` reads `a|b`);
  // in the stand-in for a table, which makes no cells, it is taken out here.
  std::string text;
  text.reserve(markdown.size());
  std::vector<inline_html::Opener> pipes;
  std::size_t copied = 0, table_pipes = 0;
  for (std::size_t l = 0; l + 1 < starts.size(); ++l)
    if (in_table[l]) table_pipes += std::count(markdown.begin() + starts[l], markdown.begin() + starts[l + 1], '|');
  pipes.reserve(table_pipes);
  for (std::size_t l = 0; l + 1 < starts.size(); ++l) {
    if (!in_table[l]) continue;
    const std::size_t line = starts[l], end = starts[l + 1];
    text.append(markdown.substr(copied, line - copied));
    for (std::size_t at = line; at < end; ++at) {
      if (markdown[at] == '\\' && at + 1 < end && markdown[at + 1] == '|') continue;
      if (markdown[at] == '|' && !escaped_pipe(markdown, at)) pipes.push_back({text.size()});
      text.push_back(markdown[at]);
    }
    copied = end;
  }
  if (!pipes.empty()) {
    text.append(markdown.substr(copied));
    out.cells = inline_html::replace(text, pipes);
    markdown = out.cells->text;
  }
  // The other wide lines keep their escaped pipes, which the table
  // extension reads in a cell and the inline parser elsewhere; the lines
  // are where they were (a stand-in changes no line break).
  const std::vector<std::size_t> now = pipes.empty() ? starts : line_starts(markdown);
  pipes.clear();
  for (const std::size_t l : wide) {
    if (in_table[l]) continue;
    for (std::size_t at = now[l]; at < now[l + 1]; ++at)
      if (markdown[at] == '|' && !escaped_pipe(markdown, at)) pipes.push_back({at});
  }
  if (!pipes.empty()) out.pipes = inline_html::replace(markdown, pipes);
  return out;
}

struct Cell {
  std::size_t start, end;  // in the text read
  std::size_t columns;     // its table's
};

// A table's columns as its header made them (the row bound narrows the
// table's own count for each row).
std::size_t table_columns(cmark_node* table) {
  if (void* kept = cmark_node_get_user_data(table)) return reinterpret_cast<std::uintptr_t>(kept);
  return cmark_gfm_extensions_get_table_columns(table);
}

// A wide row that reached the parser with its pipes as a stand-in is one
// cell: its marks past its table's columns (a leading one, which opens the
// row, not counted) start the cells the table extension drops, and so does
// everything after them in the cell. `cells` moves with the text.
void drop_cells_past_header(std::string& out, std::vector<Cell>& cells, const inline_html::StandIn& pipes) {
  std::string kept;
  std::size_t copied = 0, removed = 0;
  for (Cell& cell : cells) {
    std::size_t marks = 0, drop = std::string::npos;
    for (std::size_t at = cell.start; at < cell.end;) {
      if (!pipes.escape.empty() && out.compare(at, pipes.escape.size(), pipes.escape) == 0) {
        at += pipes.escape.size() + 1;  // whatever it escapes is text
      } else if (out.compare(at, pipes.mark.size(), pipes.mark) != 0) {
        ++at;
      } else if (at != cell.start && ++marks >= cell.columns) {
        drop = at;
        break;
      } else {
        at += pipes.mark.size();
      }
    }
    cell.start -= removed;
    if (drop != std::string::npos) {
      kept.append(out, copied, drop - copied);
      removed += cell.end - drop;
      copied = cell.end;
    }
    cell.end -= removed;
  }
  if (removed == 0) return;
  kept.append(out, copied);
  out = std::move(kept);
}

}  // namespace

namespace {

std::string plain_text(std::string_view markdown, bool bounded) {
  // The reference definitions and the HTML openers first: the table rows are
  // found by a parse of their own, which must not meet those costs either.
  const std::optional<inline_html::StandIn> references =
      bounded ? bounded_reference_links(markdown) : std::optional<inline_html::StandIn>{};
  if (references) markdown = references->text;
  const std::optional<inline_html::StandIn> stand_in =
      bounded ? bounded_html_searches(markdown) : std::optional<inline_html::StandIn>{};
  if (stand_in) markdown = stand_in->text;
  const Brackets brackets = bounded ? bounded_bracket_searches(markdown) : Brackets{};
  if (brackets.unclosed) markdown = brackets.unclosed->text;
  if (brackets.costly) markdown = brackets.costly->text;
  const WideLines wide = bounded ? bounded_table_rows(markdown) : WideLines{};
  if (wide.cells) markdown = wide.cells->text;
  if (wide.pipes) markdown = wide.pipes->text;

  // A short message is parsed in the arena by a parser of its own, all of
  // it dropped together afterwards. A longer one is parsed by one parser
  // per thread, kept: finishing a document resets it for the next with its
  // extensions still attached.
  struct Kept {
    cmark_parser* parser = new_parser(cmark_get_default_mem_allocator());
    ~Kept() { cmark_parser_free(parser); }
  };
  const bool in_arena = markdown.size() <= kArenaMessageBytes;
  cmark_parser* parser = nullptr;
  if (in_arena) {
    parser = new_parser(ParseArena::mem());
  } else {
    thread_local Kept kept;
    parser = kept.parser;
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);

  std::string out;
  int image_depth = 0;
  // Where each table cell's text stands in `out`, in order, with its
  // table's columns.
  std::vector<Cell> cells;
  std::size_t columns = 0;
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      image_depth += ev == CMARK_EVENT_ENTER ? 1 : -1;
      continue;
    }
    if (image_depth > 0) continue;
    if (ev == CMARK_EVENT_ENTER && type != CMARK_NODE_TEXT) {
      const char* name = cmark_node_get_type_string(node);
      if (std::strcmp(name, "table") == 0) columns = table_columns(node);
      if (std::strcmp(name, "table_cell") == 0) cells.push_back({out.size(), out.size(), columns});
    }
    if (ev == CMARK_EVENT_ENTER) {
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
          if (const char* lit = cmark_node_get_literal(node)) out += lit;
          break;
        case CMARK_NODE_CODE_BLOCK:
          if (const char* lit = cmark_node_get_literal(node)) out += lit;
          out += '\n';
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_THEMATIC_BREAK: out += '\n'; break;
        default: break;
      }
      continue;
    }
    // Exit events: the ends of the blocks that separate their text.
    if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_ITEM) {
      out += '\n';
      continue;
    }
    const char* name = cmark_node_get_type_string(node);
    if (name && std::strcmp(name, "table_cell") == 0 && !cells.empty()) cells.back().end = out.size();
    if (name && (std::strcmp(name, "table_row") == 0 || std::strcmp(name, "table_header") == 0 ||
                 std::strcmp(name, "table_cell") == 0)) {
      out += '\n';
    }
  }
  // The last stand-in first: each was made of the text the one before made.
  if (wide.pipes) {
    drop_cells_past_header(out, cells, *wide.pipes);
    std::size_t cell = 0;
    inline_html::restore(out, *wide.pipes, [&](std::size_t at) {
      while (cell < cells.size() && cells[cell].end <= at) ++cell;
      return cell < cells.size() && cells[cell].start <= at ? '\n' : '|';
    });
  }
  if (wide.cells) inline_html::restore(out, *wide.cells, '\n');
  if (brackets.costly) inline_html::restore(out, *brackets.costly, '[');
  if (brackets.unclosed) inline_html::restore(out, *brackets.unclosed, '[');
  if (stand_in) inline_html::restore(out, *stand_in);
  if (references) inline_html::restore(out, *references, ':');
  if (in_arena) {
    ParseArena::reset();
    return out;
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  return out;
}

}  // namespace

std::string markdown_plain_text(std::string_view markdown) { return plain_text(markdown, true); }

bool markdown_reads_brackets_as_written(std::string_view markdown) {
  const std::optional<inline_html::StandIn> references = bounded_reference_links(markdown);
  return !bounded_bracket_searches(references ? std::string_view(references->text) : markdown).costly;
}

std::string markdown_plain_text_unbounded(std::string_view markdown) { return plain_text(markdown, false); }

}  // namespace chat_indexer
