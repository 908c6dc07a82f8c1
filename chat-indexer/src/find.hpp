#pragma once
// Find in transcript: counting a query in single messages, from the message
// records themselves (no index).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat-indexer/src/transcript.hpp"

namespace chat_indexer {

struct FindMatcher {
  enum class Kind { Phrase, Words } kind = Kind::Phrase;
  std::string phrase;              // Phrase
  std::vector<std::string> words;  // Words: distinct, in query order
  bool has_term() const { return kind == Kind::Phrase ? !phrase.empty() : !words.empty(); }
};

struct FindMatch {
  std::uint64_t count = 0;
  std::string message_id;
  std::uint64_t message_index = 0;
};

std::string normalize_find_text(std::string_view text);
FindMatcher build_find_matcher(std::string_view query, bool words);
// False only when no cleaning of `text` can hold the matcher's terms: a
// message found false is passed over without cleaning it.
bool may_hold_terms(std::string_view text, const FindMatcher& matcher);
// True only when `line` is a valid message line (with identity) whose count
// is 0 whatever it holds: such a line needs no parse.
bool line_counts_nothing(std::string_view line, const FindMatcher& matcher);
// `message` must have been read with identity.
FindMatch find_in_message(const TranscriptMessage& message, const FindMatcher& matcher);
// find_in_message's count the long way alone: the text cleaned (Markdown
// through cmark-gfm), normalized and counted, none of the readers that skip
// those steps taken. Those readers agree with it; their tests compare.
std::uint64_t count_through_parser(const TranscriptMessage& message, const FindMatcher& matcher);
// The count find_in_message gives for the record a line view holds.
std::uint64_t count_in_line(const MessageLineView& view, const FindMatcher& matcher);

// What find searches of a message once its markup is stripped.
std::string clean_message_text(std::string_view role, std::string_view text);
// True when `text` holds no Markdown: its plain text differs from it only in
// white space, so both normalize alike.
bool markdown_is_plain(std::string_view text);

}  // namespace chat_indexer
