#include "chat-indexer/src/find.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <pcre2.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "chat-indexer/src/ascii.hpp"
#include "chat-indexer/src/stop_words.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

namespace {

// ---- patterns -----------------------------------------------------------------
//
// The tag patterns are matched in pieces (opening tag, then the first '>', then
// the closing tag) instead of as one lazy expression: the result is the same
// leftmost-first match, and the work stays linear on multi-megabyte messages
// where a backtracking engine would retry every opening tag to the end.

class Pattern {
 public:
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Match {
    std::size_t start, end;
  };
  // The leftmost match at or after `from`.
  std::optional<Match> find(std::string_view text, std::size_t from) const {
    if (!code_ || from > text.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK,
                         data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return Match{ov[0], ov[1]};
  }

 private:
  pcre2_code* code_ = nullptr;
};

constexpr std::array<const char*, 8> kBlockTags = {"thinking",         "copy_block", "prompt_suggestion_block",
                                                   "questions",        "memorize",   "suggested_actions",
                                                   "feedback_request", "artifact"};

struct Patterns {
  Pattern wrapper{
      "(?i)</?(?:user_message|pasted|eventinstructions|eventreceivedat|emailmetadata|"
      "useremailcontent|useremail_content)>"};
  std::vector<std::unique_ptr<Pattern>> block_open;   // (?i)<tag\b
  std::vector<std::unique_ptr<Pattern>> block_close;  // (?i)</tag>
  Pattern context_open{"<action_context\\b"};

  Patterns() {
    for (const char* tag : kBlockTags) {
      block_open.push_back(std::make_unique<Pattern>((std::string("(?i)<") + tag + "\\b").c_str()));
      block_close.push_back(std::make_unique<Pattern>((std::string("(?i)</") + tag + ">").c_str()));
    }
  }
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // built once, thread-safe, never freed
  return *p;
}

std::string remove_all(std::string_view text, const Pattern& pattern) {
  std::string out;
  std::size_t last = 0, pos = 0;
  while (auto m = pattern.find(text, pos)) {
    out.append(text.substr(last, m->start - last));
    last = m->end;
    pos = m->end > m->start ? m->end : m->end + 1;
  }
  out.append(text.substr(last));
  return out;
}

// Starts of lines that open a code fence (``` or ~~~ at column 0).
std::vector<std::size_t> fence_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p + 3 <= text.size();) {
    auto s = text.substr(p, 3);
    if (s == "```" || s == "~~~") starts.push_back(p);
    std::size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return starts;
}

std::string replace_blocks(std::string_view text, const Pattern& open, const Pattern& close) {
  const auto fences = fence_starts(text);
  std::string out;
  std::size_t last = 0, pos = 0;
  while (auto m = open.find(text, pos)) {
    std::size_t gt = text.find('>', m->end);
    if (gt == std::string_view::npos) break;  // no later opening tag can close either
    std::size_t end = text.size();
    if (auto c = close.find(text, gt + 1)) end = c->end;
    // Fences wholly before the block's start.
    std::size_t before =
        static_cast<std::size_t>(std::upper_bound(fences.begin(), fences.end(), m->start,
                                                  [](std::size_t start, std::size_t f) { return start < f + 3; }) -
                                 fences.begin());
    out.append(text.substr(last, m->start - last));
    if (before % 2 == 1)
      out.append(text.substr(m->start, end - m->start));
    else
      out += '\n';
    last = pos = end;
  }
  out.append(text.substr(last));
  return out;
}

std::string remove_contexts(std::string_view text) {
  constexpr std::string_view kClose = "</action_context>";
  std::string out;
  std::size_t last = 0, pos = 0;
  while (auto m = patterns().context_open.find(text, pos)) {
    std::size_t gt = text.find('>', m->end);
    if (gt == std::string_view::npos) break;
    std::size_t close = text.find(kClose, gt + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(last, m->start - last));
    last = pos = close + kClose.size();
  }
  out.append(text.substr(last));
  return out;
}

// [label](chip:target) becomes its label.
std::string replace_chips(std::string_view text) {
  constexpr std::string_view kChip = "(chip:";
  std::string out;
  std::size_t last = 0;
  std::size_t next_bracket = 0, next_paren = 0;  // cached searches keep this linear
  bool no_bracket = false, no_paren = false;
  for (std::size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
    if (no_bracket) break;
    if (next_bracket <= i) {
      next_bracket = text.find(']', i + 1);
      if (next_bracket == std::string_view::npos) {
        no_bracket = true;
        break;
      }
    }
    std::size_t j = next_bracket;
    if (j == i + 1) continue;
    if (text.substr(j + 1, kChip.size()) != kChip) continue;
    std::size_t d = j + 1 + kChip.size();
    if (no_paren) continue;
    if (next_paren < d) {
      next_paren = text.find(')', d);
      if (next_paren == std::string_view::npos) {
        no_paren = true;
        continue;
      }
    }
    std::size_t k = next_paren;
    if (k == d) continue;
    out.append(text.substr(last, i - last));
    out.append(text.substr(i + 1, j - i - 1));
    last = k + 1;
    i = k;  // the loop's find starts after the chip
  }
  out.append(text.substr(last));
  return out;
}

bool starts_with_system_message(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!unicode::is_white_space(unicode::next(text, at))) break;
    i = at;
  }
  return text.substr(i).starts_with("<system_message>");
}

// ---- normalizing ---------------------------------------------------------------
//
// Runs of White_Space become one space, none at either end; the rest is
// lower-cased character by character. A space is written as soon as its run
// starts (unless the text so far is empty or already ends in one) and taken
// back at the end: only white space yields a space, so "ends in a space"
// means "the last character was white space".

// Each character of U+0080..U+07FF (two bytes in UTF-8: Latin, Greek,
// Cyrillic, Armenian, Hebrew, Arabic...) with its lower case as UTF-8, as
// unicode::append_lower gives it; a length of 0 marks White_Space.
struct TwoByteLower {
  unsigned char length;
  char bytes[3];
};

const std::array<TwoByteLower, 0x780>& two_byte_lower() {
  static const auto* table = [] {
    auto* t = new std::array<TwoByteLower, 0x780>();  // built once, never freed
    std::string lower;
    for (char32_t c = 0x80; c < 0x800; ++c) {
      auto& entry = (*t)[c - 0x80];
      if (unicode::is_white_space(c)) continue;
      lower.clear();
      unicode::append_lower(lower, c);
      entry.length = static_cast<unsigned char>(lower.size());  // at most 3
      std::memcpy(entry.bytes, lower.data(), lower.size());
    }
    return t;
  }();
  return *table;
}

class FindNormalizer {
 public:
  // Normalizes into `out`, which is overwritten; `expected` bytes of text
  // are room enough for most texts (the room grows when a lower case is
  // longer).
  FindNormalizer(std::string& out, std::size_t expected) : out_(out) {
    if (out_.size() < expected + kSlack) out_.resize(expected + kSlack);
  }

  void add(std::string_view text) {
    const std::size_t n = text.size();
    const char* in = text.data();
    const auto& table = two_byte_lower();
    for (std::size_t i = 0; i < n;) {
#ifdef __SSE2__
      // Sixteen ASCII bytes with no run of white space in them (and none
      // that starts a run here) are copied lower-cased in one step, each
      // white-space byte as a space.
      if (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i space =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                         _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E))));
        const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(space));
        const bool after_space = w_ == 0 || out_[w_ - 1] == ' ';
        if (_mm_movemask_epi8(v) == 0 && (spaces & (spaces << 1)) == 0 && !(after_space && (spaces & 1))) {
          room(16);
          const __m128i upper =
              _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
          __m128i lower = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
          lower = _mm_or_si128(_mm_andnot_si128(space, lower), _mm_and_si128(space, _mm_set1_epi8(' ')));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out_.data() + w_), lower);
          w_ += 16;
          i += 16;
          continue;
        }
      }
#endif
      room(4);
      char* out = out_.data();
      const auto b = static_cast<unsigned char>(in[i]);
      if (b < 0x80) {
        ++i;
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
          if (w_ > 0 && out[w_ - 1] != ' ') out[w_++] = ' ';
        } else {
          out[w_++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        }
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (static_cast<unsigned char>(in[i + 1]) & 0xC0) == 0x80) {
        const auto& entry = table[((b & 0x1Fu) << 6 | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu)) - 0x80];
        i += 2;
        if (entry.length == 0) {
          if (w_ > 0 && out[w_ - 1] != ' ') out[w_++] = ' ';
        } else {
          std::memcpy(out + w_, entry.bytes, 3);  // room(4) leaves space for all three
          w_ += entry.length;
        }
        continue;
      }
      if (const std::size_t k = unicode::caseless_cjk_at(text, i)) {
        std::memcpy(out + w_, in + i, k);
        w_ += k;
        i += k;
        continue;
      }
      const char32_t c = unicode::next(text, i);
      if (unicode::is_white_space(c)) {
        if (w_ > 0 && out[w_ - 1] != ' ') out[w_++] = ' ';
        continue;
      }
      lower_.clear();
      unicode::append_lower(lower_, c);
      room(lower_.size());
      std::memcpy(out_.data() + w_, lower_.data(), lower_.size());
      w_ += lower_.size();
    }
  }

  // Bytes written so far.
  std::size_t size() const { return w_; }

  // The text added so far, normalized: the start of `out`, which keeps its
  // size (a buffer used again is not filled again).
  std::string_view finish() {
    if (w_ > 0 && out_[w_ - 1] == ' ') --w_;
    return std::string_view(out_.data(), w_);
  }

 private:
  static constexpr std::size_t kSlack = 64;

  void room(std::size_t bytes) {
    if (out_.size() - w_ < bytes) out_.resize(std::max(out_.size() * 2, w_ + bytes + kSlack));
  }

  std::string& out_;
  std::size_t w_ = 0;
  std::string lower_;
};

}  // namespace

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

cmark_parser* new_parser(cmark_mem* mem) {
  static cmark_syntax_extension* const extensions[] = {extension_named("table"), extension_named("strikethrough"),
                                                       extension_named("tasklist")};
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, mem);
  for (auto* ext : extensions)
    if (ext) cmark_parser_attach_syntax_extension(parser, ext);
  return parser;
}

}  // namespace

std::string markdown_plain_text(std::string_view markdown) {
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
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      image_depth += ev == CMARK_EVENT_ENTER ? 1 : -1;
      continue;
    }
    if (image_depth > 0) continue;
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
    if (name && (std::strcmp(name, "table_row") == 0 || std::strcmp(name, "table_header") == 0 ||
                 std::strcmp(name, "table_cell") == 0)) {
      out += '\n';
    }
  }
  if (in_arena) {
    ParseArena::reset();
    return out;
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  return out;
}

std::string clean_message_text(std::string_view role, std::string_view text) {
  const bool user = role == "user";
  // Every tag that is removed starts with '<'.
  if (text.find('<') == std::string_view::npos) return user ? replace_chips(text) : markdown_plain_text(text);
  if (user && starts_with_system_message(text)) return {};
  const Patterns& p = patterns();
  std::string current = remove_all(text, p.wrapper);
  for (std::size_t t = 0; t < kBlockTags.size(); ++t) {
    if (t == 0 && role != "assistant") continue;  // "thinking" only in assistant messages
    current = replace_blocks(current, *p.block_open[t], *p.block_close[t]);
  }
  if (user) return replace_chips(remove_contexts(current));
  return markdown_plain_text(current);
}

std::string normalize_find_text(std::string_view text) {
  std::string out;
  FindNormalizer normalizer(out, text.size());
  normalizer.add(text);
  out.resize(normalizer.finish().size());
  return out;
}

bool markdown_is_plain(std::string_view text) {
  // No character that marks up text inline, escapes or joins text across
  // markup, and no line that a block marker could start.
  static constexpr std::string_view kMarkup("\\&<>*_`~[]|#=\0", 14);
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
#ifdef __SSE2__
    // Within a line, sixteen bytes at a time up to the next markup or line
    // end.
    if (!line_start) {
      for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        __m128i any = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        for (const char m : kMarkup) any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(m)));
        if (const int mask = _mm_movemask_epi8(any)) {
          i += static_cast<std::size_t>(__builtin_ctz(mask));
          break;
        }
      }
      if (i >= text.size()) break;
    }
#endif
    const char c = text[i];
    if (kMarkup.find(c) != std::string_view::npos) return false;
    if (c == '\n' || c == '\r') {
      line_start = true;
      continue;
    }
    if (line_start && (c == ' ' || c == '\t')) continue;
    if (line_start && (c == '-' || c == '+' || (c >= '0' && c <= '9'))) return false;
    line_start = false;
  }
  return true;
}

FindMatcher build_find_matcher(std::string_view query, bool words) {
  FindMatcher matcher;
  if (!words) {
    matcher.phrase = normalize_find_text(query);
    return matcher;
  }
  matcher.kind = FindMatcher::Kind::Words;
  std::vector<std::string> pieces;
  std::unordered_set<std::string> seen;
  auto take = [&](std::string_view raw) {
    if (raw.empty()) return;
    std::string lower = unicode::to_lower(raw);
    if (lower.empty() || !seen.insert(lower).second) return;
    pieces.push_back(std::move(lower));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < query.size();) {
    std::size_t at = i;
    if (!unicode::is_alphanumeric(unicode::next(query, i))) {
      take(query.substr(start, at - start));
      start = i;
    }
  }
  take(query.substr(start));
  for (const auto& piece : pieces)
    if (!is_search_stop_word(piece)) matcher.words.push_back(piece);
  if (matcher.words.empty()) matcher.words = std::move(pieces);
  return matcher;
}

namespace {

bool is_delimiter(char c) { return c == '*' || c == '_' || c == '~'; }

// ---- counting over ASCII in place ----------------------------------------------
//
// ASCII text is counted where it lies: a letter of the query matches either
// case and a space in it any run of white space, which is what matching in
// normalize_find_text's output comes to (its spaces stand for runs, and it
// drops none of the other bytes).

bool ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Every occurrence of a normalized needle in a text, overlapping ones too,
// in order of their starts. Candidates are found sixteen starts at a time
// and each one checked whole; once those checks add up to more than a few
// times the text passed over (a needle that nearly matches the text
// everywhere, such as "a" x 2047 + "b" + "a" x 2047 over a run of "a"), the
// rest of the text is read once by Knuth-Morris-Pratt instead, so that the
// work stays linear in the text whatever the needle.
class AsciiFinder {
 public:
  // `needle`: normalized, not empty (so it neither starts nor ends with a
  // space).
  AsciiFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

  // The start of the next occurrence, with its end; npos when none is left.
  std::size_t next(std::size_t& end) {
    if (!automaton_) {
      const std::size_t at = next_checked(end);
      if (!automaton_) return at;
    }
    return next_by_automaton(end);
  }

 private:
  // The checks may compare this many bytes, plus four per byte passed over,
  // before the automaton takes over.
  static constexpr std::size_t kCheckAllowance = 4096;

  std::size_t next_checked(std::size_t& end) {
    const std::size_t n = text_.size(), m = needle_.size();
    // Whether the checks have outrun the text, the automaton then taking
    // over at `at` (not yet looked at).
    auto outrun = [&](std::size_t at) {
      if (compared_ <= kCheckAllowance + 4 * m + 4 * at) return false;
      automaton_.emplace(needle_);
      from_ = at;
      return true;
    };
    auto check = [&](std::size_t at) {
      if (!matches_at(at, end)) return false;
      from_ = at + 1;
      return true;
    };
    // The starts where the needle's bytes before its first space stand,
    // letters in either case; each is then checked whole.
    ascii::Candidates starts(text_, needle_.substr(0, needle_.find(' ')), from_, ascii::Case::either);
    for (std::size_t at = starts.next(); at != std::string_view::npos; at = starts.next()) {
      if (outrun(at)) return std::string_view::npos;
      if (check(at)) return at;
    }
    from_ = n;
    return std::string_view::npos;
  }

  bool matches_at(std::size_t at, std::size_t& end) {
    std::size_t j = at, k = 0;
    const std::size_t n = text_.size(), m = needle_.size();
    for (; k < m && j < n; ++k) {
      if (needle_[k] == ' ') {
        if (!ascii_space(text_[j])) break;
        while (j < n && ascii_space(text_[j])) ++j;
      } else {
        if (ascii::lower(text_[j]) != needle_[k]) break;
        ++j;
      }
    }
    compared_ += j - at + 1;
    if (k < m) return false;
    end = j;
    return true;
  }

  // Knuth-Morris-Pratt over the text's symbols: a byte lower-cased, or a
  // run of white space, which the needle's space matches whole.
  struct Automaton {
    explicit Automaton(std::string_view needle) : border(needle.size()), starts(needle.size()) {
      for (std::size_t q = 1, k = 0; q < needle.size(); ++q) {
        while (k > 0 && needle[q] != needle[k]) k = border[k - 1];
        if (needle[q] == needle[k]) ++k;
        border[q] = k;
      }
    }
    std::vector<std::size_t> border;  // [q]: the longest proper border of the needle's first q + 1 symbols
    std::vector<std::size_t> starts;  // where the last symbols read start, by their number modulo the needle's length
    std::size_t matched = 0, read = 0;
  };

  std::size_t next_by_automaton(std::size_t& end) {
    Automaton& a = *automaton_;
    const std::size_t n = text_.size(), m = needle_.size();
    while (from_ < n) {
      const std::size_t start = from_;
      char symbol = ' ';
      if (ascii_space(text_[from_])) {
        while (from_ < n && ascii_space(text_[from_])) ++from_;
      } else {
        symbol = ascii::lower(text_[from_++]);
      }
      a.starts[a.read++ % m] = start;
      while (a.matched > 0 && needle_[a.matched] != symbol) a.matched = a.border[a.matched - 1];
      if (needle_[a.matched] == symbol) ++a.matched;
      if (a.matched == m) {
        a.matched = a.border[m - 1];
        end = from_;
        return a.starts[(a.read - m) % m];
      }
    }
    return std::string_view::npos;
  }

  std::string_view text_, needle_;
  std::size_t from_ = 0;      // the next start to look at
  std::size_t compared_ = 0;  // bytes compared by the checks
  std::optional<Automaton> automaton_;
};

// What bytes a text holds, judged sixteen at a time.
struct TextBytes {
  bool markup = false;     // < & \ [ ] ` or NUL: cleaning may join text across them
  bool delimiter = false;  // * _ ~
  bool high = false;       // beyond ASCII
};

TextBytes classify(std::string_view text) {
  TextBytes bytes;
  std::size_t k = 0;
#ifdef __SSE2__
  __m128i markup = _mm_setzero_si128(), delimiter = _mm_setzero_si128(), high = _mm_setzero_si128();
  for (; k + 16 <= text.size(); k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    markup = _mm_or_si128(markup, _mm_or_si128(_mm_or_si128(is('<'), is('&')), _mm_or_si128(is('\\'), is('['))));
    markup = _mm_or_si128(markup, _mm_or_si128(_mm_or_si128(is(']'), is('`')), is('\0')));
    delimiter = _mm_or_si128(delimiter, _mm_or_si128(_mm_or_si128(is('*'), is('_')), is('~')));
    high = _mm_or_si128(high, v);
  }
  bytes.markup = _mm_movemask_epi8(markup) != 0;
  bytes.delimiter = _mm_movemask_epi8(delimiter) != 0;
  bytes.high = _mm_movemask_epi8(high) != 0;
#endif
  for (; k < text.size(); ++k) {
    const char c = text[k];
    bytes.markup = bytes.markup || std::string_view("<&\\[]`\0", 7).find(c) != std::string_view::npos;
    bytes.delimiter = bytes.delimiter || is_delimiter(c);
    bytes.high = bytes.high || static_cast<unsigned char>(c) >= 0x80;
  }
  return bytes;
}

// The text with its delimiters dropped and the rest lower-cased as
// normalize_find_text does (white space left as it is).
std::string strip_and_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if (!is_delimiter(static_cast<char>(b))) out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      continue;
    }
    if (const std::size_t n = unicode::caseless_cjk_at(text, i)) {
      out.append(text.data() + i, n);
      i += n;
      continue;
    }
    unicode::append_lower(out, unicode::next(text, i));
  }
  return out;
}

}  // namespace

namespace {

bool may_hold_terms(std::string_view text, const FindMatcher& matcher, const TextBytes& bytes) {
  // Cleaning drops text, splits it and changes white space; it joins what
  // was apart only through tags, links, chips, entities, escapes, code spans
  // (which may drop a space) and inline delimiters. Without the first ones,
  // the delimiters dropped here too, a term cleaning could yield is still in
  // the text.
  if (bytes.markup) return true;
  // The terms hold no white space, so it is left as it is. ASCII, whose
  // lower case is ASCII of the same length, is searched case-folded.
  thread_local std::string stripped;
  std::string_view haystack = text;
  if (bytes.high) {
    stripped = strip_and_lower(text);
    haystack = stripped;
  } else if (bytes.delimiter) {
    stripped.resize(text.size());
    std::size_t n = 0;
    for (const char c : text)
      if (!is_delimiter(c)) stripped[n++] = c;
    haystack = std::string_view(stripped).substr(0, n);
  }
  auto absent = [&](std::string_view piece) {
    if (piece.empty() || piece.find_first_of("*_~") != std::string_view::npos ||
        piece.find("\xEF\xBF\xBD") != std::string_view::npos)
      return false;  // cannot be judged from the text
    if (!bytes.high) {
      std::size_t end;
      return AsciiFinder(haystack, piece).next(end) == std::string_view::npos;
    }
    return memmem(haystack.data(), haystack.size(), piece.data(), piece.size()) == nullptr;
  };
  if (matcher.kind == FindMatcher::Kind::Words) return !std::all_of(matcher.words.begin(), matcher.words.end(), absent);
  std::string_view rest = matcher.phrase;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (absent(rest.substr(0, space))) return false;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return true;
}

}  // namespace

bool may_hold_terms(std::string_view text, const FindMatcher& matcher) {
  return may_hold_terms(text, matcher, classify(text));
}

bool line_counts_nothing(std::string_view line, const FindMatcher& matcher) {
  // Without escapes a string's text is its raw bytes, so a message text is
  // a part of the line (texts joined from parts need '[', which the check
  // of may_hold_terms answers with true): a term the line cannot hold, its
  // text cannot either.
  if (line.find('\\') != std::string_view::npos || may_hold_terms(line, matcher)) return false;
  return plainly_valid_message_line(line);
}

namespace {

// Points of an ASCII text where an inline delimiter (*, _, ~) was dropped
// that the Markdown parser may have kept as text: the count stands only when
// it holds either way. Offsets in increasing order.
using DelimiterPoints = std::vector<std::size_t>;

bool point_inside(const DelimiterPoints& points, std::size_t start, std::size_t end) {
  auto p = std::upper_bound(points.begin(), points.end(), start);
  return p != points.end() && *p < end;
}

bool point_at(const DelimiterPoints& points, std::size_t at) {
  return std::binary_search(points.begin(), points.end(), at);
}

// The count of `matcher` in ASCII `text` as find counts it in the text's
// normalized form; none when `points` make it uncertain.
//
// Normalized text beyond ASCII is counted here too (`normalized`): its
// letters are lower case already and its spaces single, and a character
// before a word joins it when it is alphanumeric by the Unicode rules.
std::optional<std::uint64_t> count_ascii(std::string_view text, const FindMatcher& matcher,
                                         const DelimiterPoints& points, bool normalized = false) {
  // A term holding a delimiter may match one the parser kept as text.
  auto holds_delimiter = [](std::string_view term) { return term.find_first_of("*_~") != std::string_view::npos; };
  if (!points.empty() && (matcher.kind == FindMatcher::Kind::Phrase
                              ? holds_delimiter(matcher.phrase)
                              : std::any_of(matcher.words.begin(), matcher.words.end(), holds_delimiter)))
    return std::nullopt;
  std::size_t end = 0;
  if (matcher.kind == FindMatcher::Kind::Phrase) {
    AsciiFinder finder(text, matcher.phrase);
    std::uint64_t count = 0;
    // Occurrences count from the start, each after the one before; every
    // start is looked at, overlapping ones too, since a dropped delimiter
    // inside any of them could change which ones count.
    std::size_t free_from = 0;
    for (std::size_t at = finder.next(end); at != std::string_view::npos; at = finder.next(end)) {
      if (point_inside(points, at, end)) return std::nullopt;
      if (at >= free_from) {
        ++count;
        free_from = end;
      }
    }
    return count;
  }
  std::uint64_t count = 0;
  for (const auto& word : matcher.words) {
    // Every occurrence is considered, those that start inside an earlier
    // one too ("xİİİ" holds "İİ" after the first "İ").
    AsciiFinder finder(text, word);
    bool uncertain = false, found = false;
    for (std::size_t at = finder.next(end); at != std::string_view::npos && !found; at = finder.next(end)) {
      const bool joined = at > 0 && (normalized ? unicode::is_alphanumeric(unicode::previous(text, at))
                                                : ascii::is_alnum(text[at - 1]));
      if (!points.empty() && (point_inside(points, at, end) || (joined && point_at(points, at)))) {
        uncertain = true;
        continue;
      }
      found = !joined;
    }
    if (found) {
      ++count;
    } else if (uncertain) {
      return std::nullopt;
    }
  }
  return count;
}

// ---- Markdown without the parser ---------------------------------------------
//
// Assistant text whose Markdown is only paragraphs, ATX headings and list
// items with emphasis, strikethrough, code spans and inline links is
// turned into its plain text here: code spans and links as the parser
// resolves them, and every delimiter dropped, each drop noted as a point.
// Anything else (other blocks, images, entities, escapes, raw HTML, tables,
// nested brackets) is left to the parser. Text beyond ASCII is read the same
// way and normalized afterwards.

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

// An opening code fence at the start of a line: three or more backticks
// (no backtick in the info string after them) or tildes; its character and
// length.
std::optional<std::pair<char, std::size_t>> opening_fence(std::string_view line) {
  if (line.empty() || (line[0] != '`' && line[0] != '~')) return std::nullopt;
  const std::size_t run = std::min(line.find_first_not_of(line[0]), line.size());
  if (run < 3 || (line[0] == '`' && line.find('`', run) != std::string_view::npos)) return std::nullopt;
  return std::pair{line[0], run};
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
bool plain_markdown(std::string_view text, std::string& out, DelimiterPoints& points, bool beyond_ascii = false) {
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
  std::optional<std::pair<char, std::size_t>> fence;  // the open fenced code
  thread_local std::vector<std::size_t> items;        // content columns of the open list items, outermost first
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
      if (closing_fence(line, fence->first, fence->second)) {
        fence.reset();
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

struct MarkdownScratch {
  std::string plain;
  DelimiterPoints points;
};

// The count in an ASCII message text as find_in_message gives it, for the
// texts counted without the patterns or the parser; none otherwise.
std::optional<std::uint64_t> count_ascii_message(std::string_view role, std::string_view text,
                                                 const FindMatcher& matcher) {
  static const DelimiterPoints kNone;
  if (role == "user") {
    if (text.find('<') != std::string_view::npos) return std::nullopt;
    // Chips are the only cleaning a user message without tags gets.
    if (text.find("(chip:") == std::string_view::npos) return count_ascii(text, matcher, kNone);
    return count_ascii(replace_chips(text), matcher, kNone);
  }
  thread_local MarkdownScratch scratch;
  if (plain_markdown(text, scratch.plain, scratch.points)) return count_ascii(scratch.plain, matcher, scratch.points);
  if (markdown_is_plain(text)) return count_ascii(text, matcher, kNone);
  return std::nullopt;
}

// Buffers kept per thread for the next message; one that a message grew
// past the longest line a transcript holds (8 MiB) is given back, so that
// the process holds no more between messages than that. (Given back past
// a MiB, each message of a findMessages request of long ones was read into
// buffers taken afresh.)
struct NormalizeScratch {
  std::string normalized;
  std::string plain;
  DelimiterPoints points, normalized_points;

  static NormalizeScratch& local() {
    thread_local NormalizeScratch scratch;
    return scratch;
  }
  void release_large() {
    constexpr std::size_t kKept = kMaxTranscriptLine;
    if (normalized.capacity() > kKept) std::string().swap(normalized);
    if (plain.capacity() > kKept) std::string().swap(plain);
    if (points.capacity() * sizeof(std::size_t) > kKept) DelimiterPoints().swap(points);
    if (normalized_points.capacity() * sizeof(std::size_t) > kKept) DelimiterPoints().swap(normalized_points);
  }
};

// The same for an assistant's text beyond ASCII that plain_markdown reads:
// its plain text normalized piece by piece between the points, so that each
// point keeps its place in the normalized text.
std::optional<std::uint64_t> count_markdown_beyond_ascii(std::string_view text, const FindMatcher& matcher) {
  NormalizeScratch& scratch = NormalizeScratch::local();
  std::optional<std::uint64_t> count;
  if (plain_markdown(text, scratch.plain, scratch.points, /*beyond_ascii=*/true)) {
    FindNormalizer normalizer(scratch.normalized, scratch.plain.size());
    scratch.normalized_points.clear();
    std::size_t from = 0;
    for (const std::size_t point : scratch.points) {
      normalizer.add(std::string_view(scratch.plain).substr(from, point - from));
      scratch.normalized_points.push_back(normalizer.size());
      from = point;
    }
    normalizer.add(std::string_view(scratch.plain).substr(from));
    count = count_ascii(normalizer.finish(), matcher, scratch.normalized_points, /*normalized=*/true);
  }
  scratch.release_large();
  return count;
}

// find_in_message's count for a message of `role` (user or assistant) whose
// message_text is `text`.
// `readers`: false takes the long way alone (clean, normalize, count).
std::uint64_t count_in_text(std::string_view role, std::string_view text, const FindMatcher& matcher,
                            bool known_ascii = false, bool readers = true) {
  // ASCII text is counted where it lies when it can be; a text left over
  // is passed over when it cannot hold the terms, else cleaned.
  const bool ascii = readers && (known_ascii || ascii::is_ascii(text));
  if (ascii) {
    if (auto count = count_ascii_message(role, text, matcher)) return *count;
  }
  // Text without tags or markup normalizes as its cleaned form does, and
  // normalizing it costs no more than judging whether it may hold the terms.
  const bool plain = readers && text.find('<') == std::string_view::npos &&
                     (role == "user" ? text.find('[') == std::string_view::npos : markdown_is_plain(text));
  if (readers && !ascii && !plain && role == "assistant") {
    if (auto count = count_markdown_beyond_ascii(text, matcher)) return *count;
  }
  if (readers && !plain && !may_hold_terms(text, matcher)) return 0;
  NormalizeScratch& scratch = NormalizeScratch::local();
  FindNormalizer normalizer(scratch.normalized, text.size());
  if (plain)
    normalizer.add(text);
  else
    normalizer.add(clean_message_text(role, text));
  const std::string_view normalized = normalizer.finish();
  static const DelimiterPoints kNone;
  const std::uint64_t count = *count_ascii(normalized, matcher, kNone, /*normalized=*/true);
  scratch.release_large();
  return count;
}

bool counts_text(const FindMatcher& matcher, std::string_view role, bool hidden) {
  return matcher.has_term() && !hidden && (role == "user" || role == "assistant");
}

}  // namespace

FindMatch find_in_message(const TranscriptMessage& message, const FindMatcher& matcher) {
  FindMatch match{0, message.id, message.message_index};
  if (!counts_text(matcher, message.role, message.hidden)) return match;
  if (auto text = message_text(message)) match.count = count_in_text(message.role, *text, matcher);
  return match;
}

std::uint64_t count_through_parser(const TranscriptMessage& message, const FindMatcher& matcher) {
  if (!counts_text(matcher, message.role, message.hidden)) return 0;
  auto text = message_text(message);
  return text ? count_in_text(message.role, *text, matcher, /*known_ascii=*/false, /*readers=*/false) : 0;
}

std::uint64_t count_in_line(const MessageLineView& view, const FindMatcher& matcher) {
  if (!counts_text(matcher, view.role, view.hidden) || !view.text) return 0;
  return count_in_text(view.role, *view.text, matcher, view.text_ascii);
}

}  // namespace chat_indexer
