#pragma once
// The index as the engine sees it: a chat document as an engine document,
// its columns, the reader's view and the phrase query. Only the index and
// the search (query, prefix_postings, ranking, snippets, search) include it;
// the request loop and the runtime see the engine through index.hpp and
// search.hpp alone.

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
  std::shared_ptr<const PairFilters> pair_filters;  // as the view was last taken
};

// The exact phrase `tokens` (two or more, as tokenize() gives them) in one
// text field. Text fields are indexed without word positions, so the phrase
// is the conjunction of its terms, scored as the engine scores a phrase,
// filtered to the documents whose stored text of the field holds the tokens
// consecutively. Documents written with positions are checked the same way.
// `aids`: the pairs file to read the filters from, and where to count.
Xapian::Query phrase_query(Field field, const std::vector<std::string>& tokens, const SearchAids& aids = {});

}  // namespace chat_indexer
