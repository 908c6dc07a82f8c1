#include "chat-indexer/src/stop_words.hpp"

#include <algorithm>
#include <array>

namespace chat_indexer {

namespace {
// Sorted, so that lookup can bisect.
constexpr std::array<std::string_view, 78> kSearchStopWords = {
    "a",     "about", "after", "also", "am",    "an",    "and",   "are",  "as",   "at",     "be",    "been", "before",
    "being", "but",   "by",    "can",  "could", "did",   "do",    "does", "for",  "from",   "had",   "has",  "have",
    "he",    "her",   "here",  "his",  "how",   "i",     "if",    "in",   "into", "is",     "it",    "its",  "just",
    "me",    "my",    "of",    "on",   "or",    "our",   "over",  "s",    "she",  "should", "so",    "t",    "than",
    "that",  "the",   "their", "them", "then",  "there", "these", "they", "this", "those",  "to",    "us",   "was",
    "we",    "were",  "what",  "when", "where", "which", "who",   "why",  "will", "with",   "would", "you",  "your"};
static_assert(std::is_sorted(kSearchStopWords.begin(), kSearchStopWords.end()));
}  // namespace

bool is_search_stop_word(std::string_view word) {
  return std::binary_search(kSearchStopWords.begin(), kSearchStopWords.end(), word);
}

}  // namespace chat_indexer
