#include "chat-indexer/src/prefix_postings.hpp"

#include <algorithm>
#include <cstdint>

namespace chat_indexer {

// The documents holding one of `terms`, in ascending order.
DocIds documents_with_any(const Xapian::Database& db, const std::vector<std::string>& terms) {
  DocIds out;
  if (terms.size() == 1) {
    // One term: its postings are already in order.
    for (auto p = db.postlist_begin(terms[0]); p != db.postlist_end(terms[0]); ++p) out.push_back(*p);
    return out;
  }
  std::vector<std::uint64_t> bits(db.get_lastdocid() / 64 + 1);
  for (const auto& t : terms)
    for (auto p = db.postlist_begin(t); p != db.postlist_end(t); ++p) bits[*p / 64] |= std::uint64_t{1} << (*p % 64);
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t b = bits[w]; b; b &= b - 1)
      out.push_back(static_cast<Xapian::docid>(w * 64 + __builtin_ctzll(b)));
  return out;
}

std::shared_ptr<PrefixExpansion> PrefixDocuments::expand(const Xapian::Database& db, const std::string& prefix) {
  // The commonest terms, kept to twice the cap as the term list is walked.
  using Counted = std::pair<Xapian::doccount, std::string>;
  std::vector<Counted> kept;
  const auto commoner = [](const Counted& a, const Counted& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  const auto keep_commonest = [&] {
    if (kept.size() <= kPrefixTerms) return;
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kPrefixTerms), kept.end(), commoner);
    kept.resize(kPrefixTerms);
  };
  for (auto t = db.allterms_begin(prefix); t != db.allterms_end(prefix); ++t) {
    kept.emplace_back(t.get_termfreq(), *t);
    if (kept.size() == 2 * kPrefixTerms) keep_commonest();
  }
  keep_commonest();
  std::sort(kept.begin(), kept.end(), [](const Counted& a, const Counted& b) { return a.second < b.second; });
  auto e = std::make_shared<PrefixExpansion>();
  for (auto& [count, term] : kept) {
    e->terms.push_back(std::move(term));
    e->most = std::max(e->most, count);
    e->sum += count;
  }
  if (e->terms.empty()) e->documents = std::make_shared<const DocIds>();
  return e;
}

namespace {

// A prefix reading's documents. Read in order (next), they are gathered once
// for the whole query and read from there; a conjunction that only asks
// whether given documents hold the prefix (skip_to) has each term's postings
// skipped to them instead, so a sparse one gathers nothing.
class PrefixPostings : public Xapian::PostingSource {
  static constexpr std::size_t kFewTerms = 2;

 public:
  PrefixPostings(std::shared_ptr<PrefixDocuments> gathered, std::string prefix, double weight)
      : gathered_(std::move(gathered)), prefix_(std::move(prefix)), weight_(weight) {}

  void init(const Xapian::Database& db) override {
    db_ = db;
    expansion_ = gathered_->of(db, prefix_);
    docs_ = expansion_->documents;
    postings_.clear();
    at_ = 0;
    current_ = 0;
    started_ = false;
    set_maxweight(weight_);
  }
  Xapian::doccount get_termfreq_min() const override {
    return docs_ ? static_cast<Xapian::doccount>(docs_->size()) : expansion_->most;
  }
  Xapian::doccount get_termfreq_est() const override { return get_termfreq_max(); }
  Xapian::doccount get_termfreq_max() const override {
    return docs_ ? static_cast<Xapian::doccount>(docs_->size()) : std::min(expansion_->sum, db_.get_doccount());
  }
  double get_weight() const override { return weight_; }
  Xapian::docid get_docid() const override { return docs_ ? (*docs_)[at_] : current_; }
  bool at_end() const override { return docs_ ? at_ >= docs_->size() : current_ == 0 && started_; }
  void next(double) override {
    if (!docs_) {
      if (!expansion_->documents)
        expansion_->documents = std::make_shared<const DocIds>(documents_with_any(db_, expansion_->terms));
      docs_ = expansion_->documents;
      postings_.clear();
      if (started_) {
        at_ = current_ == 0
                  ? docs_->size()
                  : static_cast<std::size_t>(std::upper_bound(docs_->begin(), docs_->end(), current_) - docs_->begin());
        return;
      }
    }
    if (started_)
      ++at_;
    else
      started_ = true;
  }
  void skip_to(Xapian::docid did, double) override {
    if (docs_) {
      if (!started_) started_ = true;
      if (at_ < docs_->size() && (*docs_)[at_] >= did) return;
      at_ = static_cast<std::size_t>(
          std::lower_bound(docs_->begin() + static_cast<std::ptrdiff_t>(at_), docs_->end(), did) - docs_->begin());
      return;
    }
    if (started_ && (current_ == 0 || current_ >= did)) return;
    if (!started_ && expansion_->terms.size() > kFewTerms) {
      // Skipping through many terms' postings at once costs more than
      // gathering them.
      next(0);
      skip_to(did, 0);
      return;
    }
    if (!started_) {
      started_ = true;
      for (const auto& t : expansion_->terms) postings_.emplace_back(db_.postlist_begin(t), db_.postlist_end(t));
    }
    current_ = 0;  // none left, unless a term has one
    for (auto& [p, end] : postings_) {
      if (p == end) continue;
      if (*p < did) p.skip_to(did);
      if (p != end && (current_ == 0 || *p < current_)) current_ = *p;
    }
  }
  PostingSource* clone() const override { return new PrefixPostings(gathered_, prefix_, weight_); }

 private:
  std::shared_ptr<PrefixDocuments> gathered_;
  std::string prefix_;
  double weight_;
  Xapian::Database db_;
  std::shared_ptr<PrefixExpansion> expansion_;
  // Gathered: the documents and the place in them.
  std::shared_ptr<const DocIds> docs_;
  std::size_t at_ = 0;
  // Not gathered: each term's postings, and the least document among them (0: none left).
  std::vector<std::pair<Xapian::PostingIterator, Xapian::PostingIterator>> postings_;
  Xapian::docid current_ = 0;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<PrefixDocuments> new_prefix_documents(bool one_database) {
  return std::make_shared<PrefixDocuments>(one_database);
}

Xapian::Query prefix_match_query(const std::shared_ptr<PrefixDocuments>& gathered, std::string term_prefix,
                                 double weight) {
  return Xapian::Query((new PrefixPostings(gathered, std::move(term_prefix), weight))->release());
}

}  // namespace chat_indexer
