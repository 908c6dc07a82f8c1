#pragma once
// The paging of findTranscript: reading one page of a transcript file under
// the transcript root and counting the query in its messages.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "chat-indexer/src/find.hpp"
#include "chat-indexer/src/protocol.hpp"

namespace chat_indexer {

// The FindPage object: "ok" with matches (and a cursor when more remains),
// "changed" or "unavailable". Never fails.
Json find_transcript_page(const std::filesystem::path& transcript_root, const FindTranscriptParams& params);

// One FindPage "ok" with a match per message.
Json find_messages_page(const FindMessagesParams& params);

// findMessages over messages set aside from the request line, each read from
// its text as a transcript line is (in place, else parsed) and its match
// handed to `match` in order, so that no more than one message is held as
// values at a time. NotJson when a message is not JSON, InvalidRecord when
// one is not a message record with identity (the messages after it are
// still read, to tell the two apart).
enum class MessagesRead { Ok, NotJson, InvalidRecord };
MessagesRead find_in_messages(const FindMatcher& matcher, const std::vector<std::string_view>& messages,
                              const std::function<void(const FindMatch&)>& match);

}  // namespace chat_indexer
