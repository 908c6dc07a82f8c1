#pragma once
// The paging of findTranscript: reading one page of a transcript file under
// the transcript root and counting the query in its messages.

#include <filesystem>

#include "chat-indexer/src/protocol.hpp"

namespace chat_indexer {

// The FindPage object: "ok" with matches (and a cursor when more remains),
// "changed" or "unavailable". Never fails.
Json find_transcript_page(const std::filesystem::path& transcript_root, const FindTranscriptParams& params);

// One FindPage "ok" with a match per message.
Json find_messages_page(const FindMessagesParams& params);

}  // namespace chat_indexer
