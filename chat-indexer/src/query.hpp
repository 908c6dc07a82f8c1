#pragma once
// The search's query language and its readings. The syntax: words,
// double-quoted phrases with backslash escapes, a leading '+' (required) or
// '-' (excluded), the operators AND, OR and NOT, and field:value for a field
// of the schema. Words join as required terms. A text reads two ways, exact
// terms and each word as a prefix, and scores as the better of the two.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "chat-indexer/src/index.hpp"
#include "chat-indexer/src/prefix_postings.hpp"
#include "common/error/error.hpp"

namespace chat_indexer {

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

using FieldBoosts = std::vector<std::pair<Field, double>>;
// `gathered`: where the prefix readings' documents are kept, shared by the
// queries of one search (a new one when none is given). A text that does not
// parse is parsed again with each of its words quoted.
// `aids` go to the phrase checks of its phrases.
common::Result<BuiltQuery> build_text_query(std::string_view text, const FieldBoosts& fields,
                                            std::shared_ptr<PrefixDocuments> gathered = nullptr,
                                            const SearchAids& aids = {});
// The exact terms that build_text_query gives a text, without its queries
// (the exact and the prefix readings parse alike, or fail alike).
common::Result<std::vector<std::pair<Field, std::string>>> text_terms(std::string_view text, const FieldBoosts& fields);

// The next white-space separated word of `rest`, quoted with backslash
// escapes, and `rest` after it; none (and `rest` emptied) at its end.
std::optional<std::string> quote_word(std::string_view& rest);

// Whether a query uses the syntax: quotes, '+' or '-', an operator or a field name.
bool is_advanced_query(std::string_view query);
// The query's tokens without search stop words, each once, in order.
std::vector<std::string> broad_terms(std::string_view query);

}  // namespace chat_indexer
