#pragma once
// Words too common to search for on their own; shared by search and find.

#include <string_view>

namespace chat_indexer {

bool is_search_stop_word(std::string_view word);

}  // namespace chat_indexer
