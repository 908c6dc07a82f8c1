#pragma once
// The ranking of search hits: the tiers and their bonuses, recency, the
// filters a request sets, the rounds of candidates ranked by adjusted score,
// and the broad tier's scores.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xapian.h>

#include "chat-indexer/src/index.hpp"
#include "chat-indexer/src/prefix_postings.hpp"
#include "chat-indexer/src/search.hpp"

namespace chat_indexer {

// Between 1 and 1.25: 1.25 for a document updated now or later, falling
// towards 1 with its age (half the way at 30 days).
double recency_factor(std::uint64_t updated_at, std::uint64_t now_ms);

enum class Tier { Title = 3, Phrase = 2, Main = 1, Broad = 0 };
float tier_bonus(Tier t);

// Any of the field's terms `values`.
Xapian::Query term_set(Field f, const std::vector<std::string>& values);

// The filters a request sets, worked out once for all its tiers.
class SearchFilters {
 public:
  SearchFilters(const Xapian::Database& db, const SearchRequest& r);
  Xapian::Query apply(const Xapian::Query& base, const std::vector<Xapian::Query>& extras) const;

 private:
  std::optional<Xapian::Query> filter_;
  std::optional<Xapian::Query> excluded_;
};

struct Candidate {
  Xapian::docid docid;
  double score;
  std::size_t shard;
  Xapian::docid local;
  std::string session;  // the session id column (empty: none), once served
};

// One round's candidates: the `want` best matches of a query by adjusted
// score, handed out best first as they are asked for. The engine ranks a
// window of matches by its own weight, cut short; a candidate of the window
// is in its place for good once its adjusted score beats the window's lowest
// weight adjusted by the largest factor any document can have, since no
// match outside the window can reach that. A round mostly ends once enough
// sessions are found, long before `want`, so the window starts from what the
// round still needs and grows only when the candidates in place run out.
class RoundRanking {
 public:
  // `exact`: the query's exact reading, ranked first when its weights can
  // be told apart from the prefix reading's (`prefix_bound`, the most that
  // one weighs): a document the exact reading weighs above that weighs the
  // same in the whole query, and no document it does not match weighs more
  // than that, so while the candidates in place stay above the bound they
  // are the whole query's, and the prefix readings are never gathered.
  RoundRanking(const Xapian::Database& db, const Xapian::Query& query, const Xapian::Query* exact,
               std::optional<double> prefix_bound, std::size_t want, std::size_t needed, std::uint64_t now_ms);

  std::optional<Candidate> next();
  // Every match of the query has been handed out.
  bool exhausted() const { return !exact_first_ && complete_ && served_ == list_.size(); }

 private:
  void rank();
  // The session ids of the next candidates in place, a batch at a time: a
  // round mostly serves far fewer than its window holds.
  void read_sessions();

  const Xapian::Database& db_;
  Xapian::Enquire enquire_;
  Xapian::Query query_;
  std::size_t want_;
  std::uint64_t now_ms_;
  double ceiling_ = 0;  // the largest recency factor of any document
  bool exact_first_ = false;
  double prefix_bound_ = 0;
  Xapian::doccount window_ = 0;
  std::vector<Candidate> list_;  // the window in adjusted order
  double lowest_ = 0;            // the window's lowest weight
  std::size_t in_place_ = 0;     // leading candidates of the list in their place among every match
  std::size_t served_ = 0;
  std::size_t sessions_read_ = 0;  // candidates of the list whose session id is read
  bool complete_ = false;          // the window holds every match
};

// The broad tier: each broad term weighs by its rarity; a document matches
// with one title word, or with enough body words, and scores the constant
// weights of the words it holds (a word counts where a term of the field
// begins with it). The scores come from each word's documents, gathered
// once per query (PrefixDocuments) and merged in one pass in document
// order, so the tier costs the postings of its words, not their number
// times its matches; the engine then ranks them cut short like the other
// tiers' (RoundRanking).
struct BroadTerm {
  std::string text;
  float weight;
};

// The broad tier's matches: a document matches with one title word, or with
// `needed` body words. `gathered` is the search's prefix documents;
// `one_database`: scored for one and the same database only.
Xapian::Query broad_tier_query(std::vector<BroadTerm> terms, std::size_t needed,
                               std::shared_ptr<PrefixDocuments> gathered, bool one_database);

}  // namespace chat_indexer
