#pragma once
// Prefix matching for the search. A query word matches by prefix every term
// of its field that begins with it, and each such match scores a constant
// (the field's half boost), as a prefix term query does in the engines this
// search follows; the documents of each word and field are gathered once per
// query and database, and every tier and round of a search reads them from
// there.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xapian.h>

namespace chat_indexer {

using DocIds = std::vector<Xapian::docid>;

// The most terms a prefix stands for in one field: its commonest ones (held
// by the most documents; between equals, the first in byte order). A prefix
// that begins more terms (a letter alone begins most of the index's words)
// would otherwise cost a search the postings of most of the index, and
// every term's list open at once, for what matches nearly every document
// anyway.
inline constexpr std::size_t kPrefixTerms = 64;

// The terms a prefix stands for in one database (at most kPrefixTerms), and
// once gathered the documents holding any of them.
struct PrefixExpansion {
  std::vector<std::string> terms;
  Xapian::doccount most = 0, sum = 0;  // the largest and the summed document counts of the terms
  std::shared_ptr<const DocIds> documents;
};

// The documents holding one of `terms`, in ascending order.
DocIds documents_with_any(const Xapian::Database& db, const std::vector<std::string>& terms);

// The expansions of one query's prefixes, per database: the engine hands a
// source each database of a reader over several on its own.
class PrefixDocuments {
 public:
  explicit PrefixDocuments(bool one_database) : one_database_(one_database) {}

  std::shared_ptr<PrefixExpansion> of(const Xapian::Database& db, const std::string& prefix) {
    // Queries over one database need not tell databases apart (its UUID is
    // worked out afresh on every call).
    std::string uuid = one_database_ ? std::string() : db.get_uuid();
    // A database without a UUID (one in memory) cannot be told apart from another.
    if (!one_database_ && uuid.empty()) return expand(db, prefix);
    auto& slot = expanded_[{std::move(uuid), prefix}];
    if (!slot) slot = expand(db, prefix);
    return slot;
  }

  // The documents holding a term that begins with `prefix`, in order.
  std::shared_ptr<const DocIds> documents(const Xapian::Database& db, const std::string& prefix) {
    return documents(db, *of(db, prefix));
  }
  static std::shared_ptr<const DocIds> documents(const Xapian::Database& db, PrefixExpansion& expansion) {
    if (!expansion.documents)
      expansion.documents = std::make_shared<const DocIds>(documents_with_any(db, expansion.terms));
    return expansion.documents;
  }

 private:
  static std::shared_ptr<PrefixExpansion> expand(const Xapian::Database& db, const std::string& prefix);

  bool one_database_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PrefixExpansion>> expanded_;
};

// The prefix reading of a query word: the documents holding a term that
// begins with `term_prefix` (a field's term of the word), each scoring the
// constant `weight`, as a prefix term query scores. Queries made with one
// PrefixDocuments gather each prefix's documents once per database;
// `one_database`: they only ever search one and the same database.
std::shared_ptr<PrefixDocuments> new_prefix_documents(bool one_database = false);
Xapian::Query prefix_match_query(const std::shared_ptr<PrefixDocuments>& gathered, std::string term_prefix,
                                 double weight);

}  // namespace chat_indexer
