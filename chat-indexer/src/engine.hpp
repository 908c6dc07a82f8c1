#pragma once
// The index as the engine sees it: a chat document as an engine document,
// the reader's view, the queries of the search and its snippet generators.
// Only the index and the search include it; the request loop and the runtime
// see the engine through index.hpp and search.hpp alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "chat-indexer/src/index.hpp"
#include "common/error/error.hpp"

namespace chat_indexer {

Xapian::Document to_engine_document(const ChatDocument& doc);
// Columns read without loading a document's stored fields: the session id,
// and `updated_at` (0 when the document has none).
inline constexpr Xapian::valueno kSessionIdSlot = 0;
inline constexpr Xapian::valueno kUpdatedAtSlot = 1;
// The stored body texts, each in its own column (documents of earlier
// versions hold them in the stored record).
inline constexpr Xapian::valueno kUserBodySlot = 2;
inline constexpr Xapian::valueno kAssistantBodySlot = 3;
inline constexpr Xapian::valueno kToolTitleSlot = 4;
// Which pairs of neighbouring tokens the bodies may hold (a Bloom filter),
// read by a phrase check before the text; documents of earlier versions
// have none.
inline constexpr Xapian::valueno kBodyPairsSlot = 5;
std::uint64_t updated_at_column(const Xapian::Document& doc);
// The stored fields of a hit (indexed-only fields stay empty). Given
// `bodies_left`, body texts that have columns of their own are left empty
// and it is set, for a caller that reads only the one it shows.
ChatDocument stored_fields(const Xapian::Document& doc, bool* bodies_left = nullptr);

struct SegmentStore::View {
  Xapian::Database database;
  std::size_t segments = 0;
};

// The exact phrase `tokens` (two or more, as tokenize() gives them) in one
// text field. Text fields are indexed without word positions, so the phrase
// is the conjunction of its terms, scored as the engine scores a phrase,
// filtered to the documents whose stored text of the field holds the tokens
// consecutively. Documents written with positions are checked the same way.
Xapian::Query phrase_query(Field field, const std::vector<std::string>& tokens);

// A query with the exact text terms it holds, for the snippets.
struct BuiltQuery {
  Xapian::Query query;
  std::vector<std::pair<Field, std::string>> terms;
  // The exact reading alone, and the most the prefix reading can weigh
  // (none when not known): where the exact reading's weights stay above it,
  // they rank as the whole query does.
  Xapian::Query exact;
  std::optional<double> prefix_bound;
};

// The prefix reading of a query word: the documents holding a term that
// begins with `term_prefix` (a field's term of the word), each scoring the
// constant `weight`, as a prefix term query scores. Queries made with one
// PrefixDocuments gather each prefix's documents once per database;
// `one_database`: they only ever search one and the same database.
class PrefixDocuments;
std::shared_ptr<PrefixDocuments> new_prefix_documents(bool one_database = false);
Xapian::Query prefix_match_query(const std::shared_ptr<PrefixDocuments>& gathered, std::string term_prefix,
                                 double weight);

using FieldBoosts = std::vector<std::pair<Field, double>>;
// `gathered`: where the prefix readings' documents are kept, shared by the
// queries of one search (a new one when none is given).
common::Result<BuiltQuery> build_text_query(std::string_view text, const FieldBoosts& fields,
                                            std::shared_ptr<PrefixDocuments> gathered = nullptr);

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
