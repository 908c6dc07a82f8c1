#pragma once
// Search over the chat index: the query parsers, the tiers, recency and the
// snippets of the hits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "chat-indexer/src/index.hpp"
#include "common/error/error.hpp"

namespace chat_indexer {

struct SearchRequest {
  std::string query;         // trimmed, not empty
  std::uint64_t limit = 50;  // 1 to 100
  bool include_hidden = false;
  std::vector<std::string> companion_ids;
  std::vector<std::string> excluded_session_ids;
  bool broad = false;
  bool any_word = false;
};

struct SearchHit {
  std::string session_id;
  std::string title;
  std::optional<std::string> snippet;
  std::string companion_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool is_hidden = false;
  float score = 0;
  bool partial_match = false;
};

// A query with the exact text terms it holds, for the snippets.
struct BuiltQuery {
  Xapian::Query query;
  std::vector<std::pair<Field, std::string>> terms;
};

using FieldBoosts = std::vector<std::pair<Field, double>>;
common::Result<BuiltQuery> build_text_query(std::string_view text, const FieldBoosts& fields);
std::optional<std::string> quote_word(std::string_view& rest);

bool is_advanced_query(std::string_view query);
std::vector<std::string> broad_terms(std::string_view query);
double recency_factor(std::uint64_t updated_at, std::uint64_t now_ms);

// Snippets of one field for one tier.
class SnippetGenerator {
 public:
  SnippetGenerator(const Xapian::Database& db, Field field, const std::vector<std::pair<Field, std::string>>& terms);
  // The rendered snippet, or none when nothing can be highlighted.
  std::optional<std::string> render(std::string_view stored_text) const;

 private:
  Field field_;
  std::map<std::string, float, std::less<>> weights_;
  std::vector<std::string> terms_;  // every text term of the query on the field
  std::uint64_t term_lengths_ = 0;  // bit n: a weighted term of n bytes
  std::size_t shortest_term_ = SIZE_MAX;
};

common::Result<std::vector<SearchHit>> run_search(const Xapian::Database& db, const SearchRequest& request,
                                                  std::uint64_t now_ms);

}  // namespace chat_indexer
