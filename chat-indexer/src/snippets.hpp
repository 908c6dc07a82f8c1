#pragma once
// The snippets of search hits: the fragment of a stored text (220 bytes at
// most) whose tokens weigh most, rarer terms weighing more, with the query's
// terms marked.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "chat-indexer/src/index.hpp"

namespace chat_indexer {

// A piece of a text: its byte range, score and highlighted byte ranges.
struct Fragment {
  std::size_t start = 0, end = 0;
  float score = 0;
  std::vector<std::pair<std::size_t, std::size_t>> highlights;
};

// Snippets of one field for one tier.
class SnippetGenerator {
 public:
  SnippetGenerator(const Xapian::Database& db, Field field, const std::vector<std::pair<Field, std::string>>& terms);
  // The rendered snippet, or none when nothing can be highlighted.
  std::optional<std::string> render(std::string_view stored_text) const;
  // The same, visiting every token of the text: the way taken for text
  // beyond ASCII, which render() takes a shorter way through otherwise.
  std::optional<std::string> render_token_by_token(std::string_view stored_text) const;

 private:
  std::optional<Fragment> choose_ascii_fragment(std::string_view text, bool prefixes) const;
  static std::string write_snippet(std::string_view stored, std::string_view source, const Fragment& fragment);

  // Terms looked up by their bytes, for a pass over many terms: open
  // addressing keyed by a hash that, read byte by byte along a token, gives
  // each of its beginnings a key too.
  class TermTable {
   public:
    static std::uint64_t start() { return 0xcbf29ce484222325ull; }
    static std::uint64_t step(std::uint64_t h, char c) {
      return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    void add(std::string_view term, float weight);
    // The weight of `term`, whose key is `key`, or none. `find_folded`: the
    // same for an ASCII token in either case, keyed lower-cased; most
    // tokens are turned away by one bit of their key.
    const float* find_folded(std::string_view token, std::uint64_t key) const {
      if (!(keys_[(key >> 58) & 3] >> (key >> 52 & 63) & 1)) return nullptr;
      return find(token, key, true);
    }

   private:
    struct Slot {
      std::uint64_t key = 0;
      std::string term;  // empty: free
      float weight = 0;
    };
    const float* find(std::string_view term, std::uint64_t key, bool folded) const;
    void place(Slot slot);

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::uint64_t keys_[4] = {};  // bit (key >> 52) % 256: a term with such a key
  };

  Field field_;
  std::map<std::string, float, std::less<>> weights_;
  TermTable exact_table_, prefix_table_;
  std::vector<std::pair<std::string, float>> ascii_weights_;  // the same, scanned for ASCII tokens
  std::vector<std::string> terms_;                            // every text term of the query on the field
  std::uint64_t term_lengths_ = 0;                            // bit n: a weighted term of n bytes
  std::size_t shortest_term_ = SIZE_MAX;
  std::uint64_t prefix_lengths_ = 0;  // bit n: a term of n bytes
};

}  // namespace chat_indexer
