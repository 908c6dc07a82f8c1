#include "chat-indexer/src/ranking.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "chat-indexer/src/engine.hpp"

namespace chat_indexer {

namespace {

constexpr double kRecencyWeight = 0.25;
constexpr double kRecencyScaleMs = 2592000000.0;
constexpr double kRecencyCeiling = 1.0 + kRecencyWeight;  // recency_factor never exceeds it

// Higher score first; equal scores in document address order.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.shard != b.shard) return a.shard < b.shard;
  return a.local < b.local;
}

// A column of documents, in one pass over it in document order: reads that
// walk its chunks in order, where a read per document would look each one
// up from the top. `read(i, value)`: the value of ids[i], for each that has
// one.
template <typename Read>
void read_column(const Xapian::Database& db, Xapian::valueno slot, const std::vector<Xapian::docid>& ids, Read&& read) {
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  auto column = db.valuestream_begin(slot);
  const auto end = db.valuestream_end(slot);
  for (std::size_t i : order) {
    if (column == end) break;
    column.skip_to(ids[i]);
    if (column == end) break;
    if (column.get_docid() == ids[i]) read(i, *column);
  }
}

// The bits set in `x`, in a few operations (a processor's own count is not
// assumed, and the library's call costs more).
std::size_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

class BroadScores {
 public:
  // `one_database`: scored for one and the same database only.
  BroadScores(std::vector<BroadTerm> terms, std::size_t needed, std::shared_ptr<PrefixDocuments> gathered,
              bool one_database)
      : terms_(std::move(terms)), needed_(needed), gathered_(std::move(gathered)), one_database_(one_database) {}

  struct Scored {
    Xapian::docid docid;
    double score;
  };
  struct Scores {
    std::vector<Scored> documents;  // in order
    double most = 0;
  };

  std::shared_ptr<const Scores> of(const Xapian::Database& db) {
    std::string uuid = one_database_ ? std::string() : db.get_uuid();
    if (!one_database_ && uuid.empty()) return score(db);
    auto& slot = scored_[uuid];
    if (!slot) slot = score(db);
    return slot;
  }

 private:
  // A document with `needed` body words holds one of any n - needed + 1 of
  // them, so only the bodies of that many words, the rarest, are gathered;
  // the others are asked only about the documents found that way (each
  // term's postings skipped to them), which spares the commonest words'
  // postings. Every word's title documents are gathered (titles are one
  // document per transcript).
  std::shared_ptr<const Scores> score(const Xapian::Database& db) {
    const std::size_t n = terms_.size();  // at most 64 (the query's bound)
    static constexpr Field kBodies[] = {Field::UserBody, Field::AssistantBody, Field::ToolTitle};
    std::vector<std::array<std::shared_ptr<PrefixExpansion>, 3>> bodies(n);
    std::vector<std::pair<Xapian::doccount, std::size_t>> by_size;  // (postings, word)
    for (std::size_t i = 0; i < n; ++i) {
      Xapian::doccount postings = 0;
      for (std::size_t f = 0; f < 3; ++f) {
        bodies[i][f] = gathered_->of(db, field_term(kBodies[f], terms_[i].text));
        postings += bodies[i][f]->sum;
      }
      by_size.emplace_back(postings, i);
    }
    std::sort(by_size.begin(), by_size.end());
    const std::size_t gather = needed_ <= 1 ? n : n - needed_ + 1;
    std::vector<bool> gathered(n, false);
    for (std::size_t k = 0; k < gather && k < n; ++k) gathered[by_size[k].second] = true;

    // Per word, its title documents and, when gathered, its bodies'
    // documents, marked word by word in a table by document number, a block
    // of numbers at a time (so that a large index needs no large table), and
    // read back in document order: each document once with its words.
    struct Source {
      std::shared_ptr<const DocIds> docs;
      std::uint64_t bit;
      bool title;
      std::size_t at = 0;
    };
    // A body field's lists no tier has gathered are marked straight from
    // their postings (marking twice changes nothing): this tier is their
    // only reader. Each list held open holds blocks of the engine's, so
    // past kOpenLists the rest are gathered instead, one list at a time.
    static constexpr std::size_t kOpenLists = 256;
    struct Postings {
      Xapian::PostingIterator at, end;
      std::uint64_t bit;
    };
    std::vector<Source> sources;
    std::vector<Postings> postings;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      sources.push_back({gathered_->documents(db, field_term(Field::Title, terms_[i].text)), bit, true});
      if (!gathered[i]) continue;
      for (const auto& expansion : bodies[i]) {
        if (expansion->documents || postings.size() + expansion->terms.size() > kOpenLists) {
          sources.push_back({PrefixDocuments::documents(db, *expansion), bit, false});
          continue;
        }
        for (const auto& term : expansion->terms)
          postings.push_back({db.postlist_begin(term), db.postlist_end(term), bit});
      }
    }
    std::erase_if(sources, [](const Source& s) { return s.docs->empty(); });
    struct Found {
      Xapian::docid doc;
      std::uint64_t title = 0, body = 0;  // bit i: word i
    };
    std::vector<Found> found;
    constexpr std::uint64_t kBlock = 1 << 16;
    const std::uint64_t last = db.get_lastdocid();
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, last + 1));
    std::vector<std::uint64_t> title_bits(block), body_bits(block), marked((block + 63) / 64);
    for (std::uint64_t base = 0; base <= last && (!sources.empty() || !postings.empty()); base += kBlock) {
      const std::uint64_t end = base + kBlock;
      bool any = false;
      for (auto& s : sources) {
        auto& bits = s.title ? title_bits : body_bits;
        const DocIds& docs = *s.docs;
        for (; s.at < docs.size() && docs[s.at] < end; ++s.at) {
          const std::size_t k = static_cast<std::size_t>(docs[s.at] - base);
          bits[k] |= s.bit;
          marked[k / 64] |= std::uint64_t{1} << (k % 64);
          any = true;
        }
      }
      for (auto& p : postings) {
        for (; p.at != p.end && *p.at < end; ++p.at) {
          const std::size_t k = static_cast<std::size_t>(*p.at - base);
          body_bits[k] |= p.bit;
          marked[k / 64] |= std::uint64_t{1} << (k % 64);
          any = true;
        }
      }
      if (!any) continue;
      for (std::size_t w = 0; w < marked.size(); ++w) {
        for (std::uint64_t m = marked[w]; m; m &= m - 1) {
          const std::size_t k = w * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
          found.push_back(Found{static_cast<Xapian::docid>(base + k), title_bits[k], body_bits[k]});
          title_bits[k] = body_bits[k] = 0;
        }
        marked[w] = 0;
      }
    }

    // The other words' bodies, rarest first, asked about the documents that
    // could still reach `needed` with the words left to ask: one word
    // without the document leaves one fewer, so most documents found drop
    // out after a word or two. A word with fewer postings than documents
    // left to ask about is gathered and walked beside them instead.
    std::vector<std::size_t> alive;  // indices into `found`, in document order
    std::size_t left = n - std::min(gather, n);
    const auto hits_of = [&](std::size_t k) { return bits_set(found[k].body); };
    for (std::size_t k = 0; k < found.size(); ++k)
      if (hits_of(k) + left >= needed_) alive.push_back(k);
    std::vector<std::uint64_t> has(last / 64 + 1);
    for (const auto& [postings_of_word, i] : by_size) {
      if (gathered[i] || alive.empty()) continue;
      --left;
      const std::uint64_t bit = std::uint64_t{1} << i;
      std::size_t terms = 0;
      for (const auto& expansion : bodies[i]) terms += expansion->terms.size();
      if (postings_of_word <= alive.size() * terms) {
        // The word's documents as bits by number, from the lists another
        // tier gathered or straight from the postings, then each document
        // left looked up.
        std::fill(has.begin(), has.end(), 0);
        const auto mark = [&has](Xapian::docid d) { has[d / 64] |= std::uint64_t{1} << (d % 64); };
        for (const auto& expansion : bodies[i]) {
          if (expansion->documents) {
            for (Xapian::docid d : *expansion->documents) mark(d);
            continue;
          }
          for (const auto& term : expansion->terms)
            for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) mark(*p);
        }
        for (std::size_t k : alive)
          if (has[found[k].doc / 64] >> (found[k].doc % 64) & 1) found[k].body |= bit;
      } else {
        std::vector<std::pair<Xapian::PostingIterator, Xapian::PostingIterator>> postings;
        for (const auto& expansion : bodies[i])
          for (const auto& term : expansion->terms)
            postings.emplace_back(db.postlist_begin(term), db.postlist_end(term));
        for (std::size_t k : alive) {
          auto& f = found[k];
          for (auto& [p, end] : postings) {
            if (p != end && *p < f.doc) p.skip_to(f.doc);
            if (p != end && *p == f.doc) {
              f.body |= bit;
              break;
            }
          }
        }
      }
      std::erase_if(alive, [&](std::size_t k) { return hits_of(k) + left < needed_; });
    }

    auto out = std::make_shared<Scores>();
    for (const auto& f : found) {
      // The weights add up word by word, as the tier's clauses are listed.
      float title = 0, body = 0;
      for (std::uint64_t b = f.title; b; b &= b - 1)
        title += 4 * terms_[static_cast<std::size_t>(__builtin_ctzll(b))].weight;
      for (std::uint64_t b = f.body; b; b &= b - 1) body += terms_[static_cast<std::size_t>(__builtin_ctzll(b))].weight;
      const auto body_hits = bits_set(f.body);
      if (body_hits < needed_) body = 0;
      if (f.title == 0 && body_hits < needed_) continue;
      const double score = static_cast<double>(title + body);
      out->documents.push_back({f.doc, score});
      out->most = std::max(out->most, score);
    }
    return out;
  }

  std::vector<BroadTerm> terms_;
  std::size_t needed_;
  std::shared_ptr<PrefixDocuments> gathered_;
  bool one_database_;
  std::map<std::string, std::shared_ptr<const Scores>> scored_;
};

// The broad tier's matches with their scores, as a posting source.
class BroadPostings : public Xapian::PostingSource {
 public:
  explicit BroadPostings(std::shared_ptr<BroadScores> scores) : scores_(std::move(scores)) {}

  void init(const Xapian::Database& db) override {
    scored_ = scores_->of(db);
    at_ = 0;
    started_ = false;
    set_maxweight(scored_->most);
  }
  Xapian::doccount get_termfreq_min() const override { return size(); }
  Xapian::doccount get_termfreq_est() const override { return size(); }
  Xapian::doccount get_termfreq_max() const override { return size(); }
  double get_weight() const override { return scored_->documents[at_].score; }
  Xapian::docid get_docid() const override { return scored_->documents[at_].docid; }
  bool at_end() const override { return at_ >= scored_->documents.size(); }
  void next(double) override {
    if (started_)
      ++at_;
    else
      started_ = true;
  }
  void skip_to(Xapian::docid did, double) override {
    started_ = true;
    const auto& docs = scored_->documents;
    if (at_ < docs.size() && docs[at_].docid >= did) return;
    at_ = static_cast<std::size_t>(
        std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(at_), docs.end(), did,
                         [](const BroadScores::Scored& s, Xapian::docid d) { return s.docid < d; }) -
        docs.begin());
  }
  PostingSource* clone() const override { return new BroadPostings(scores_); }

 private:
  Xapian::doccount size() const { return static_cast<Xapian::doccount>(scored_->documents.size()); }

  std::shared_ptr<BroadScores> scores_;
  std::shared_ptr<const BroadScores::Scores> scored_;
  std::size_t at_ = 0;
  bool started_ = false;
};

}  // namespace

double recency_factor(std::uint64_t updated_at, std::uint64_t now_ms) {
  const double age = updated_at > now_ms ? 0.0 : static_cast<double>(now_ms - updated_at);
  return 1.0 + kRecencyWeight / (1.0 + age / kRecencyScaleMs);
}

float tier_bonus(Tier t) {
  switch (t) {
    case Tier::Title: return 2000.0f;
    case Tier::Phrase: return 1000.0f;
    case Tier::Main: return 0.0f;
    case Tier::Broad: break;
  }
  return -1000.0f;
}

Xapian::Query term_set(Field f, const std::vector<std::string>& values) {
  std::vector<Xapian::Query> terms;
  for (const auto& v : values) terms.emplace_back(field_term(f, v));
  return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
}

SearchFilters::SearchFilters(const Xapian::Database& db, const SearchRequest& r) {
  std::vector<Xapian::Query> filters;
  // A flag every document holds filters nothing: left out, the engine
  // never walks its postings, which list the whole index.
  const auto flag = [&](std::string term) {
    if (db.get_termfreq(term) != db.get_doccount()) filters.emplace_back(std::move(term));
  };
  flag(bool_term(Field::IsRoot, true));
  flag(bool_term(Field::HasUserMessage, true));
  if (!r.include_hidden) flag(bool_term(Field::IsHidden, false));
  if (!r.companion_ids.empty()) filters.push_back(term_set(Field::CompanionId, r.companion_ids));
  if (!filters.empty()) filter_ = Xapian::Query(Xapian::Query::OP_AND, filters.begin(), filters.end());
  if (!r.excluded_session_ids.empty()) excluded_ = term_set(Field::SessionId, r.excluded_session_ids);
}

Xapian::Query SearchFilters::apply(const Xapian::Query& base, const std::vector<Xapian::Query>& extras) const {
  std::vector<Xapian::Query> scored{base};
  scored.insert(scored.end(), extras.begin(), extras.end());
  Xapian::Query q(Xapian::Query::OP_AND, scored.begin(), scored.end());
  if (filter_) q = Xapian::Query(Xapian::Query::OP_FILTER, q, *filter_);
  if (excluded_) q = Xapian::Query(Xapian::Query::OP_AND_NOT, q, *excluded_);
  return q;
}

RoundRanking::RoundRanking(const Xapian::Database& db, const Xapian::Query& query, const Xapian::Query* exact,
                           std::optional<double> prefix_bound, std::size_t want, std::size_t needed,
                           std::uint64_t now_ms)
    : db_(db), enquire_(db), query_(query), want_(want), now_ms_(now_ms) {
  enquire_.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  enquire_.set_docid_order(Xapian::Enquire::ASCENDING);
  // The factor grows with `updated_at`, so the column's upper bound (which
  // the engine never lowers below a live value) bounds every document's.
  const std::string newest = db.get_value_upper_bound(kUpdatedAtSlot);
  ceiling_ = newest.size() == 8 ? recency_factor(updated_at_value(newest), now_ms) : kRecencyCeiling;
  // A session has several documents among the best, so a few candidates
  // per needed session; never fewer than the engine's smallest sensible
  // window, never more than twice `want` (a window of exactly `want` could
  // never show its last candidate in place).
  window_ = static_cast<Xapian::doccount>(
      std::min(2 * std::max<std::size_t>(want, 1), std::max<std::size_t>(4 * needed, 32)));
  // This engine's disjunction-max crashes in a ranking cut short over
  // several databases at once: over seven or more with terms alone, over
  // two once a posting source (the prefix readings) is inside it. The index
  // is one database; a reader over more is served every match.
  if (db.size() > 1) {
    window_ = db.get_doccount() + 1;
    exact = nullptr;
  }
  if (exact && prefix_bound) {
    exact_first_ = true;
    prefix_bound_ = *prefix_bound;
  }
  enquire_.set_query(exact_first_ ? *exact : query_);
  rank();
}

std::optional<Candidate> RoundRanking::next() {
  if (served_ >= want_) return std::nullopt;
  while (served_ >= in_place_) {
    if (exact_first_) {
      if (complete_ || lowest_ <= prefix_bound_) {
        // Below the bound the prefix readings count: the whole query from here.
        exact_first_ = false;
        enquire_.set_query(query_);
      } else {
        window_ *= 4;
      }
      rank();
      continue;
    }
    if (complete_) return std::nullopt;
    window_ *= 4;
    rank();
  }
  if (served_ >= sessions_read_) read_sessions();
  return list_[served_++];
}

void RoundRanking::rank() {
  const Xapian::MSet mset = enquire_.get_mset(0, window_);
  std::vector<Xapian::docid> ids;
  ids.reserve(mset.size());
  for (auto it = mset.begin(); it != mset.end(); ++it) ids.push_back(*it);
  std::vector<std::uint64_t> updated(ids.size(), 0);
  read_column(db_, kUpdatedAtSlot, ids,
              [&](std::size_t i, const std::string& value) { updated[i] = updated_at_value(value); });
  list_.clear();
  list_.reserve(mset.size());
  std::size_t i = 0;
  for (auto it = mset.begin(); it != mset.end(); ++it, ++i)
    list_.push_back(Candidate{ids[i], it.get_weight() * recency_factor(updated[i], now_ms_), 0, ids[i], {}});
  std::sort(list_.begin(), list_.end(), ranks_before);
  complete_ = mset.size() < window_;
  lowest_ = mset.empty() ? 0 : (mset.end() - 1).get_weight();
  // No match outside the window weighs more than its lowest (none when it
  // holds every match), nor, ranked by the exact reading, than the bound.
  double outside = complete_ ? 0 : lowest_;
  if (exact_first_) outside = std::max(outside, prefix_bound_);
  outside *= ceiling_;
  in_place_ = 0;
  while (in_place_ < list_.size() && (list_[in_place_].score > outside || (complete_ && !exact_first_))) ++in_place_;
  sessions_read_ = served_;
}

// The session ids of the next candidates in place, a batch at a time: a
// round mostly serves far fewer than its window holds.
void RoundRanking::read_sessions() {
  static constexpr std::size_t kBatch = 64;
  const std::size_t to = std::min(in_place_, sessions_read_ + kBatch);
  std::vector<Xapian::docid> ids;
  for (std::size_t k = sessions_read_; k < to; ++k) ids.push_back(list_[k].docid);
  const std::size_t from = sessions_read_;
  read_column(db_, kSessionIdSlot, ids,
              [&](std::size_t i, const std::string& value) { list_[from + i].session = value; });
  sessions_read_ = to;
}

Xapian::Query broad_tier_query(std::vector<BroadTerm> terms, std::size_t needed,
                               std::shared_ptr<PrefixDocuments> gathered, bool one_database) {
  auto scores = std::make_shared<BroadScores>(std::move(terms), needed, std::move(gathered), one_database);
  return Xapian::Query((new BroadPostings(scores))->release());
}

}  // namespace chat_indexer
