#include "chat-indexer/src/snippets.hpp"

#include <algorithm>

#include "chat-indexer/src/ascii.hpp"
#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

namespace {

template <typename Weight>
std::optional<Fragment> choose_fragment(std::string_view text, Weight weight_of) {
  constexpr std::size_t kMaxBytes = 220;
  std::optional<Fragment> best;
  Fragment current;
  auto retain = [&] {
    if (current.score > 0 && (!best || current.score > best->score)) best = current;
  };
  for_each_token_span(text, [&](std::size_t start, std::size_t end, bool ascii) {
    if (end - current.start > kMaxBytes) {
      retain();
      current.start = current.end = start;
      current.score = 0;
      current.highlights.clear();
    }
    current.end = end;
    if (auto w = weight_of(text.substr(start, end - start), ascii)) {
      current.score += *w;
      current.highlights.emplace_back(start, end);
    }
  });
  retain();
  return best;
}

}  // namespace

SnippetGenerator::SnippetGenerator(const Xapian::Database& db, Field field,
                                   const std::vector<std::pair<Field, std::string>>& terms)
    : field_(field) {
  for (const auto& [f, term] : terms) {
    if (f != field) continue;
    terms_.push_back(term);
    if (weights_.count(term)) continue;
    const auto df = db.get_termfreq(field_term(f, term));
    if (df > 0) weights_[term] = 1.0f / (1.0f + static_cast<float>(df));
  }
  for (const auto& [term, weight] : weights_) {
    if (term.size() < 64) term_lengths_ |= std::uint64_t{1} << term.size();
    ascii_weights_.emplace_back(term, weight);
  }
  for (const auto& term : terms_) {
    shortest_term_ = std::min(shortest_term_, term.size());
    if (term.empty() || term.size() >= 64) continue;
    prefix_table_.add(term, 1.0f);
    prefix_lengths_ |= std::uint64_t{1} << term.size();
  }
  for (const auto& [term, weight] : weights_) exact_table_.add(term, weight);
}

void SnippetGenerator::TermTable::add(std::string_view term, float weight) {
  if (term.empty()) return;
  std::uint64_t key = start();
  for (char c : term) key = step(key, c);
  if (find(term, key, false)) return;
  if (2 * (used_ + 1) > slots_.size()) {
    // Kept at most half full, so that a miss ends soon.
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    used_ = 0;
    for (auto& slot : old)
      if (!slot.term.empty()) place(std::move(slot));
  }
  keys_[(key >> 58) & 3] |= std::uint64_t{1} << (key >> 52 & 63);
  place(Slot{key, std::string(term), weight});
}

void SnippetGenerator::TermTable::place(Slot slot) {
  std::size_t at = slot.key & (slots_.size() - 1);
  while (!slots_[at].term.empty()) at = (at + 1) & (slots_.size() - 1);
  slots_[at] = std::move(slot);
  ++used_;
}

const float* SnippetGenerator::TermTable::find(std::string_view term, std::uint64_t key, bool folded) const {
  if (slots_.empty()) return nullptr;
  const auto equal = [&](const std::string& held) {
    if (!folded) return held == term;
    if (held.size() != term.size()) return false;
    for (std::size_t i = 0; i < term.size(); ++i)
      if (held[i] != (term[i] >= 'A' && term[i] <= 'Z' ? static_cast<char>(term[i] + 32) : term[i])) return false;
    return true;
  };
  for (std::size_t at = key & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
    const Slot& slot = slots_[at];
    if (slot.term.empty()) return nullptr;
    if (slot.key == key && equal(slot.term)) return &slot.weight;
  }
}

namespace {

constexpr std::size_t kFragmentBytes = 220;
constexpr std::size_t kLongestToken = 39;  // longer runs are not tokens

// Over text of ASCII alone: the run of letters and digits that is the first
// token starting at or after `from` (runs of 40 bytes or more are no
// tokens), or none.
std::optional<std::pair<std::size_t, std::size_t>> token_from(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  while (from < n) {
    while (from < n && !ascii::is_alnum(text[from])) ++from;
    std::size_t end = from;
    while (end < n && ascii::is_alnum(text[end])) ++end;
    if (end > from && end - from <= kLongestToken) return std::pair{from, end};
    from = end;
  }
  return std::nullopt;
}

// The end of the last token that ends at or before `before` and starts at
// or after `floor`, or none.
std::optional<std::size_t> token_end_before(std::string_view text, std::size_t before, std::size_t floor) {
  std::size_t at = before;
  while (at > floor) {
    while (at > floor && !ascii::is_alnum(text[at - 1])) --at;
    std::size_t start = at;
    while (start > 0 && ascii::is_alnum(text[start - 1])) --start;
    if (at > start && at - start <= kLongestToken && start >= floor) return at;
    at = start;
  }
  return std::nullopt;
}

}  // namespace

// The fragment choose_fragment finds, over text of ASCII alone, in either
// case (never copied lower-cased): the tokens that count are found by
// searching for the terms, and each fragment's start by looking only around
// the byte where its predecessor can reach no further, so the tokens between
// are never visited.
// `prefixes`: a token counts (weight 1) when it begins with a term, else
// when it equals one (the term's weight).
std::optional<Fragment> SnippetGenerator::choose_ascii_fragment(std::string_view text, bool prefixes) const {
  struct Match {
    std::size_t start, end;
    float weight;
  };
  std::vector<Match> matches;
  auto search = [&](const std::string& term, float weight) {
    if (term.empty()) return;
    for (std::size_t at = ascii::find(text, term, 0, ascii::Case::either); at != std::string_view::npos;
         at = ascii::find(text, term, at + 1, ascii::Case::either)) {
      if (at > 0 && ascii::is_alnum(text[at - 1])) continue;
      std::size_t end = at + term.size();
      if (prefixes)
        while (end < text.size() && ascii::is_alnum(text[end])) ++end;
      else if (end < text.size() && ascii::is_alnum(text[end]))
        continue;
      if (end - at > kLongestToken) continue;
      matches.push_back(Match{at, end, weight});
    }
  };
  // Many terms: one pass over the text's tokens, each looked up, costs
  // less than a search per term (a broad search has dozens).
  constexpr std::size_t kSearchedTerms = 8;
  const bool walked = (prefixes ? terms_.size() : ascii_weights_.size()) > kSearchedTerms;
  if (walked) {
    const std::size_t n = text.size();
    for (std::size_t at = 0; at < n;) {
      while (at < n && !ascii::is_alnum(text[at])) ++at;
      std::size_t end = at;
      // The token's key, read as it is.
      std::uint64_t token_key = TermTable::start();
      for (; end < n && ascii::is_alnum(text[end]); ++end)
        token_key = TermTable::step(token_key, ascii::lower(text[end]));
      const std::string_view token = text.substr(at, end - at);
      if (!token.empty() && token.size() <= kLongestToken) {
        if (prefixes) {
          // Each beginning a term's length long is looked up, its key read
          // on the way.
          const std::uint64_t lengths = prefix_lengths_ & ((std::uint64_t{2} << token.size()) - 1);
          if (lengths) {
            const std::size_t longest = static_cast<std::size_t>(63 - __builtin_clzll(lengths));
            std::uint64_t key = TermTable::start();
            for (std::size_t i = 0; i < longest; ++i) {
              key = TermTable::step(key, ascii::lower(token[i]));
              if (lengths >> (i + 1) & 1 && prefix_table_.find_folded(token.substr(0, i + 1), key)) {
                matches.push_back(Match{at, end, 1.0f});
                break;
              }
            }
          }
        } else if (term_lengths_ >> token.size() & 1) {
          if (const float* weight = exact_table_.find_folded(token, token_key))
            matches.push_back(Match{at, end, *weight});
        }
      }
      at = end;
    }
  } else if (prefixes) {
    for (const auto& term : terms_) search(term, 1.0f);
  } else {
    for (const auto& [term, weight] : ascii_weights_) search(term, weight);
  }
  if (matches.empty()) return std::nullopt;
  if (!walked) {
    // (The walk finds each token once, in order.)
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
    // A token begun by several terms counts once.
    matches.erase(
        std::unique(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.start == b.start; }),
        matches.end());
  }

  std::optional<Fragment> best;
  std::size_t start = 0, m = 0;
  while (m < matches.size()) {
    // The first token that reaches past the fragment's room starts the next.
    std::optional<std::size_t> next;
    const std::size_t reach = start + kFragmentBytes;
    if (reach < text.size()) {
      std::size_t from = reach;
      while (from > start && ascii::is_alnum(text[from - 1]) && ascii::is_alnum(text[from])) --from;
      // (A run reaching past the room is that token, unless too long to be one.)
      if (auto t = token_from(text, from)) next = t->first;
    }
    float score = 0;
    const std::size_t first = m;
    for (; m < matches.size() && (!next || matches[m].start < *next); ++m) score += matches[m].weight;
    if (score > 0 && (!best || score > best->score)) {
      Fragment f;
      f.start = start;
      f.score = score;
      f.end = next ? *token_end_before(text, *next, start) : *token_end_before(text, text.size(), start);
      for (std::size_t i = first; i < m; ++i) f.highlights.emplace_back(matches[i].start, matches[i].end);
      best = std::move(f);
    }
    if (!next) break;
    start = *next;
  }
  return best;
}

std::optional<std::string> SnippetGenerator::render(std::string_view stored) const {
  if (!ascii::is_ascii(stored)) return render_token_by_token(stored);
  std::string_view first_text = unicode::trim(stored);
  const std::size_t offset = static_cast<std::size_t>(first_text.data() - stored.data());
  auto fragment = choose_ascii_fragment(first_text, false);
  if (fragment) {
    fragment->start += offset;
    fragment->end += offset;
    for (auto& [b, e] : fragment->highlights) b += offset, e += offset;
  } else {
    fragment = choose_ascii_fragment(stored, true);
    if (!fragment) return std::nullopt;
  }
  return write_snippet(stored, stored, *fragment);
}

std::optional<std::string> SnippetGenerator::render_token_by_token(std::string_view stored) const {
  // Lower-casing keeps an ASCII token's length: one whose length no term has
  // (or shorter than every term, for the prefixes) is passed over unread.
  std::string lowered;
  std::string_view first_text = unicode::trim(stored);
  auto fragment = choose_fragment(first_text, [&](std::string_view token, bool ascii) -> std::optional<float> {
    if (ascii) {
      if (!(term_lengths_ >> token.size() & 1)) return std::nullopt;
      for (const auto& [term, weight] : ascii_weights_)
        if (term.size() == token.size() && ascii_token_starts_with(token, term)) return weight;
      return std::nullopt;
    }
    lower_token(token, ascii, lowered);
    auto it = weights_.find(std::string_view(lowered));
    if (it == weights_.end()) return std::nullopt;
    return it->second;
  });
  std::string_view source = first_text;
  if (!fragment || fragment->highlights.empty()) {
    source = stored;
    fragment = choose_fragment(stored, [&](std::string_view token, bool ascii) -> std::optional<float> {
      if (ascii) {
        if (token.size() < shortest_term_) return std::nullopt;
        for (const auto& term : terms_)
          if (ascii_token_starts_with(token, term)) return 1.0f;
        return std::nullopt;
      }
      lower_token(token, ascii, lowered);
      for (const auto& term : terms_)
        if (std::string_view(lowered).starts_with(term)) return 1.0f;
      return std::nullopt;
    });
    if (!fragment || fragment->highlights.empty()) return std::nullopt;
  }
  return write_snippet(stored, source, *fragment);
}

std::string SnippetGenerator::write_snippet(std::string_view stored, std::string_view source,
                                            const Fragment& fragment) {
  // Merge overlapping ranges; touching ones stay apart.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (auto r : fragment.highlights) {
    if (!ranges.empty() && r.first < ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, r.second);
    else
      ranges.push_back(r);
  }
  const std::string_view text = source.substr(fragment.start, fragment.end - fragment.start);
  // The ellipses follow the fragment's first place in the stored text. The
  // source lies within it, so that place is at `at` or before: at 0 exactly
  // when the stored text begins with the fragment, and short of the end
  // unless it is `at`, the fragment reaches the end and it occurs nowhere
  // earlier.
  const std::size_t at = static_cast<std::size_t>(source.data() - stored.data()) + fragment.start;
  const bool leading = at > 0 && stored.substr(0, text.size()) != text;
  const bool trailing = at + text.size() < stored.size() ||
                        (at > 0 && ascii::find(stored.substr(0, at + text.size() - 1), text, 0, ascii::Case::exact) !=
                                       std::string_view::npos);
  std::string out;
  if (leading) out += "…";
  std::size_t from = fragment.start;
  for (const auto& [b, e] : ranges) {
    out.append(source.substr(from, b - from));
    out += "⟨mark⟩";
    out.append(source.substr(b, e - b));
    out += "⟨/mark⟩";
    from = e;
  }
  out.append(source.substr(from, fragment.end - from));
  if (trailing) out += "…";
  return out;
}

}  // namespace chat_indexer
