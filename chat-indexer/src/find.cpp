#include "chat-indexer/src/find.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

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

}  // namespace

std::string markdown_plain_text(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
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
  cmark_iter_free(iter);
  cmark_node_free(doc);
  cmark_parser_free(parser);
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
  // Runs of White_Space become one space, none at either end; the rest is
  // lower-cased character by character. ASCII is written a byte at a time
  // into room made beforehand: a byte out for each byte in (a space stands
  // for at least one byte of white space), until a lower case grows.
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        space = n > 0;
        continue;
      }
      if (space) out[n++] = ' ';
      space = false;
      out[n++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      continue;
    }
    const char32_t c = unicode::next(text, i);
    if (unicode::is_white_space(c)) {
      space = n > 0;
      continue;
    }
    out.resize(n);
    if (space) out += ' ';
    space = false;
    unicode::append_lower(out, c);
    n = out.size();
    out.resize(n + (text.size() - i));
  }
  out.resize(n);
  return out;
}

bool markdown_is_plain(std::string_view text) {
  // No character that marks up text inline, escapes or joins text across
  // markup, and no line that a block marker could start.
  static constexpr std::string_view kMarkup("\\&<>*_`~[]|#=\0", 14);
  bool line_start = true;
  for (const char c : text) {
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

bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t k = 0;
  for (; k + 8 <= text.size(); k += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + k, 8);
    high |= x;
  }
  for (; k < text.size(); ++k) high |= static_cast<unsigned char>(text[k]);
  return (high & 0x8080808080808080ull) == 0;
}

bool is_delimiter(char c) { return c == '*' || c == '_' || c == '~'; }

// Whether `piece` (lower case, no delimiter) occurs in ASCII `text` once the
// text's delimiters are dropped and its letters lower-cased; searched in
// place from each occurrence of the piece's first letter in either case.
bool occurs_in_ascii(std::string_view text, std::string_view piece) {
  const char first = piece[0];
  auto next = [&](char c, std::size_t from) {
    const void* at = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
  };
  const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
  std::size_t lower = next(first, 0), upper = other != first ? next(other, 0) : std::string_view::npos;
  while (lower != std::string_view::npos || upper != std::string_view::npos) {
    const std::size_t at = std::min(lower, upper);
    std::size_t k = 1;
    for (std::size_t j = at + 1; k < piece.size() && j < text.size(); ++j) {
      char b = text[j];
      if (is_delimiter(b)) continue;
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      if (b != piece[k]) break;
      ++k;
    }
    if (k == piece.size()) return true;
    if (at == lower)
      lower = next(first, at + 1);
    else
      upper = next(other, at + 1);
  }
  return false;
}

// The text with its delimiters dropped and the rest lower-cased as
// normalize_find_text does (white space left as it is).
std::string strip_and_lower(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if (!is_delimiter(static_cast<char>(b))) out[n++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      continue;
    }
    // A character's lower case may be longer than it: room for the rest.
    out.resize(n);
    unicode::append_lower(out, unicode::next(text, i));
    n = out.size();
    out.resize(n + (text.size() - i));
  }
  out.resize(n);
  return out;
}

}  // namespace

bool may_hold_terms(std::string_view text, const FindMatcher& matcher) {
  // Cleaning drops text, splits it and changes white space; it joins what
  // was apart only through tags, links, chips, entities, escapes, code spans
  // (which may drop a space) and inline delimiters. Without the first ones,
  // the delimiters dropped here too, a term cleaning could yield is still in
  // the text.
  for (const char c : std::string_view("<&\\[]`\0", 7))
    if (std::memchr(text.data(), c, text.size())) return true;
  // The terms hold no white space, so it is left as it is. ASCII, whose
  // lower case is ASCII of the same length, is searched in place.
  const bool ascii = is_ascii(text);
  const std::string normalized = ascii ? std::string() : strip_and_lower(text);
  auto absent = [&](std::string_view piece) {
    if (piece.empty() || piece.find_first_of("*_~") != std::string_view::npos ||
        piece.find("\xEF\xBF\xBD") != std::string_view::npos)
      return false;  // cannot be judged from the text
    if (ascii) return !occurs_in_ascii(text, piece);
    return memmem(normalized.data(), normalized.size(), piece.data(), piece.size()) == nullptr;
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

bool line_counts_nothing(std::string_view line, const FindMatcher& matcher) {
  // Without escapes a string's text is its raw bytes, so a message text is
  // a part of the line (texts joined from parts need '[', which the check
  // of may_hold_terms answers with true): a term the line cannot hold, its
  // text cannot either.
  if (line.find('\\') != std::string_view::npos || may_hold_terms(line, matcher)) return false;
  return plainly_valid_message_line(line);
}

namespace {

std::uint64_t count_phrase(std::string_view text, std::string_view phrase) {
  std::uint64_t count = 0;
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + phrase.size()))
    ++count;
  return count;
}

bool word_starts_somewhere(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
    if (at == 0 || !unicode::is_alphanumeric(unicode::previous(text, at))) return true;
  }
  return false;
}

}  // namespace

FindMatch find_in_message(const TranscriptMessage& message, const FindMatcher& matcher) {
  FindMatch match{0, message.id, message.message_index};
  if (!matcher.has_term() || message.hidden) return match;
  if (message.role != "user" && message.role != "assistant") return match;
  auto text = message_text(message);
  if (!text) return match;
  if (!may_hold_terms(*text, matcher)) return match;
  // Text without tags or markup normalizes as its cleaned form does.
  const bool plain = text->find('<') == std::string::npos &&
                     (message.role == "user" ? text->find('[') == std::string::npos : markdown_is_plain(*text));
  const std::string normalized = normalize_find_text(plain ? *text : clean_message_text(message.role, *text));
  if (matcher.kind == FindMatcher::Kind::Phrase) {
    match.count = count_phrase(normalized, matcher.phrase);
  } else {
    for (const auto& word : matcher.words) match.count += word_starts_somewhere(normalized, word) ? 1 : 0;
  }
  return match;
}

}  // namespace chat_indexer
