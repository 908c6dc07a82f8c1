#pragma once
// Search over the chat index: the query parsers, the tiers, recency and the
// snippets of the hits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

std::optional<std::string> quote_word(std::string_view& rest);

bool is_advanced_query(std::string_view query);
std::vector<std::string> broad_terms(std::string_view query);
double recency_factor(std::uint64_t updated_at, std::uint64_t now_ms);

// `aids`: the pairs file for the phrase checks, and where the time goes.
common::Result<std::vector<SearchHit>> run_search(const Xapian::Database& db, const SearchRequest& request,
                                                  std::uint64_t now_ms, const SearchAids& aids = {});

}  // namespace chat_indexer
