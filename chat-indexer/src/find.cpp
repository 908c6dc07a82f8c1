#include "chat-indexer/src/find.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "chat-indexer/src/ascii.hpp"
#include "chat-indexer/src/markdown_parser.hpp"
#include "chat-indexer/src/plain_markdown.hpp"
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

// ---- counting over ASCII in place ----------------------------------------------
//
// ASCII text is counted where it lies: a letter of the query matches either
// case and a space in it any run of white space, which is what matching in
// normalize_find_text's output comes to (its spaces stand for runs, and it
// drops none of the other bytes).

bool ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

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
  if (plain_markdown(text, scratch.plain, scratch.points)) {
    if (auto count = count_ascii(scratch.plain, matcher, scratch.points)) return count;
    if (!markdown_reads_brackets_as_written(text)) return count_ascii(scratch.plain, matcher, kNone);
    return std::nullopt;
  }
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
    const std::string_view normalized = normalizer.finish();
    count = count_ascii(normalized, matcher, scratch.normalized_points, /*normalized=*/true);
    if (!count && !markdown_reads_brackets_as_written(text)) count = count_ascii(normalized, matcher, {}, true);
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
