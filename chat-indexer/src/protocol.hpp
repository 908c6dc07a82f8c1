#pragma once
// The chat index protocol: the request envelope, the params records, the
// reply shapes and their writing. One request and one reply per line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat-indexer/src/transcript.hpp"
#include "common/json/value.hpp"

namespace chat_indexer {

// Objects keep their keys in a std::map, so replies come out with keys in
// ascending byte order whatever order they are built in.
using Json = nlohmann::json;

struct ClientRequest {
  std::uint64_t id = 0;
  std::uint32_t protocol_version = 0;
  std::string method;
  json::Value params;  // null when absent
};

// None: the line is not a valid request.
std::optional<ClientRequest> read_client_request(std::string_view line);

// What one query may hold: its cost grows with its words (each one a term
// to look up and, read as a prefix, the terms it begins), so a query past
// either bound is refused as invalid params.
inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kMaxQueryWords = 64;  // runs of letters and digits
bool query_within_bounds(std::string_view query);

// The longest request line read, before its line feed: a longer one is
// consumed to its line feed without being kept and answered as a line that
// cannot be understood.
inline constexpr std::size_t kMaxRequestLine = 67108864;

// A findMessages request line with its messages set aside. Held as values,
// a line of tiny messages takes about 28 times its size; `rest`, the line
// with each messages array emptied, is read as any request is, and each
// message then from its own text in the line, one at a time.
struct MessagesAside {
  std::string rest;
  std::vector<std::string_view> messages;  // each one's JSON text, in order
  // A message nests deeper than the reader allows inside the request: the
  // line is not JSON the reader takes.
  bool too_deep = false;
  // Whether every message is JSON (each is read only once this is known).
  bool messages_parse() const;
};
enum class LineShape { Other, NotJson, MessagesAside };
// A findMessages line holds at most one message for every 16 bytes of it
// (and 65,536 in any line), so that the messages set aside take about the
// line again at most (a message of a few bytes, "{}", set aside as a view
// of 16 bytes, took about twenty times the line).
inline constexpr std::size_t kLineBytesPerMessage = 16;
// Sets the messages of a findMessages request aside (into `aside`), when
// the line is one; NotJson for a line that certainly is not JSON, or that
// holds more messages than it may.
LineShape set_messages_aside(std::string_view line, MessagesAside& aside);

struct InitializeParams {
  std::string index_dir;
  std::string transcript_root;
  std::string resource_mode;
};

struct EnqueueParams {
  std::vector<std::string> paths;
};

struct SearchParams {
  std::string query;
  std::uint64_t limit = 50;
  bool include_hidden = false;
  std::vector<std::string> companion_ids;
  std::vector<std::string> excluded_session_ids;
  bool broad = false;
  bool any_word = false;
};

struct FindCursor {
  std::uint64_t offset = 0;
  std::string fingerprint;
};

struct FindTranscriptParams {
  std::string session_id;
  std::string path;
  std::string query;
  std::uint64_t transcript_revision = 0;
  std::optional<FindCursor> cursor;
  bool words = false;
};

struct FindMessagesParams {
  std::string query;
  std::vector<TranscriptMessage> messages;  // read with identity
  bool words = false;
};

struct SetResourceModeParams {
  std::string resource_mode;
};

std::optional<InitializeParams> read_initialize_params(const json::Value& v);
std::optional<EnqueueParams> read_enqueue_params(const json::Value& v);
std::optional<SearchParams> read_search_params(const json::Value& v);
std::optional<FindTranscriptParams> read_find_transcript_params(const json::Value& v);
std::optional<FindMessagesParams> read_find_messages_params(const json::Value& v);
std::optional<SetResourceModeParams> read_set_resource_mode_params(const json::Value& v);

Json success_reply(std::uint64_t id, Json result);
Json error_reply(std::uint64_t id, std::string_view code, std::string_view message);
// Compact JSON and one line feed.
std::string reply_line(const Json& reply);

}  // namespace chat_indexer
