#include "chat-indexer/src/protocol.hpp"

#include "chat-indexer/src/index.hpp"
#include "common/json/decode.hpp"
#include "common/json/reader.hpp"

namespace chat_indexer {

namespace dec = json::decode;
using json::Presence;
using json::Record;
using json::Value;

std::optional<ClientRequest> read_client_request(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return std::nullopt;
  if (!doc->is_object() && !(doc->is_array() && (doc->items.size() == 3 || doc->items.size() == 4)))
    return std::nullopt;
  ClientRequest request;
  Record record("struct ClientRequest");
  record.field("id", Presence::Required, request.id, dec::u64)
      .field("protocolVersion", Presence::Required, request.protocol_version, dec::u32)
      .field("method", Presence::Required, request.method, dec::string)
      .field("params", Presence::Default, [&request](const Value& v) -> json::Status {
        request.params = v;
        return {};
      });
  if (!record.read(*doc)) return std::nullopt;
  return request;
}

bool query_within_bounds(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return false;
  std::size_t words = 0;
  for_each_token_span(query, [&words](std::size_t, std::size_t, bool) { return ++words <= kMaxQueryWords; });
  return words <= kMaxQueryWords;
}

namespace {

// A params value is an object or an array of the fields in order; anything
// else, null included, does not fit.
template <typename T>
std::optional<T> read_record(const Value& v, const Record& record, T&& out) {
  if (!v.is_object() && !v.is_array()) return std::nullopt;
  if (!record.read(v)) return std::nullopt;
  return std::move(out);
}

}  // namespace

std::optional<InitializeParams> read_initialize_params(const Value& v) {
  InitializeParams p;
  Record r("struct InitializeParams");
  r.field("indexDir", Presence::Required, p.index_dir, dec::string)
      .field("transcriptRoot", Presence::Required, p.transcript_root, dec::string)
      .field("resourceMode", Presence::Required, p.resource_mode, dec::string);
  auto read = read_record(v, r, std::move(p));
  // The system reads a path only up to a NUL.
  if (read &&
      (read->index_dir.find('\0') != std::string::npos || read->transcript_root.find('\0') != std::string::npos))
    return std::nullopt;
  return read;
}

std::optional<EnqueueParams> read_enqueue_params(const Value& v) {
  EnqueueParams p;
  Record r("struct EnqueueParams");
  r.field("paths", Presence::Required, p.paths, dec::string_list);
  return read_record(v, r, std::move(p));
}

std::optional<SearchParams> read_search_params(const Value& v) {
  SearchParams p;
  Record r("struct SearchParams");
  r.field("query", Presence::Required, p.query, dec::string)
      .field("limit", Presence::Default, p.limit, dec::u64)
      .field("includeHidden", Presence::Default, p.include_hidden, dec::boolean)
      .field("companionIds", Presence::Default, p.companion_ids, dec::string_list)
      .field("excludedSessionIds", Presence::Default, p.excluded_session_ids, dec::string_list)
      .field("broad", Presence::Default, p.broad, dec::boolean)
      .field("anyWord", Presence::Default, p.any_word, dec::boolean);
  auto read = read_record(v, r, std::move(p));
  if (read && !query_within_bounds(read->query)) return std::nullopt;
  return read;
}

std::optional<FindTranscriptParams> read_find_transcript_params(const Value& v) {
  FindTranscriptParams p;
  Record r("struct FindTranscriptParams");
  r.field("sessionId", Presence::Required, p.session_id, dec::string)
      .field("path", Presence::Required, p.path, dec::string)
      .field("query", Presence::Required, p.query, dec::string)
      .field("transcriptRevision", Presence::Required, p.transcript_revision, dec::u64)
      .field("cursor", Presence::Default,
             [&p](const Value& c) -> json::Status {
               if (c.is_null()) {
                 p.cursor.reset();
                 return {};
               }
               FindCursor cursor;
               Record cr("struct FindCursor");
               cr.field("offset", Presence::Required, cursor.offset, dec::u64)
                   .field("fingerprint", Presence::Required, cursor.fingerprint, dec::string);
               if (auto s = cr.read(c); !s) return s;
               p.cursor = std::move(cursor);
               return {};
             })
      .field("words", Presence::Default, p.words, dec::boolean);
  auto read = read_record(v, r, std::move(p));
  if (read && !query_within_bounds(read->query)) return std::nullopt;
  return read;
}

std::optional<FindMessagesParams> read_find_messages_params(const Value& v) {
  FindMessagesParams p;
  Record r("struct FindMessagesParams");
  r.field("query", Presence::Required, p.query, dec::string)
      .field("messages", Presence::Required,
             [&p](const Value& list) -> json::Status {
               if (!list.is_array()) return json::invalid_type(list, "a sequence");
               p.messages.clear();
               p.messages.reserve(list.items.size());
               for (const auto& item : list.items) {
                 auto m = read_message_record(item, /*with_identity=*/true);
                 if (!m) return json::Error{"invalid message", std::nullopt};
                 p.messages.push_back(std::move(*m));
               }
               return {};
             })
      .field("words", Presence::Default, p.words, dec::boolean);
  auto read = read_record(v, r, std::move(p));
  if (read && !query_within_bounds(read->query)) return std::nullopt;
  return read;
}

std::optional<SetResourceModeParams> read_set_resource_mode_params(const Value& v) {
  SetResourceModeParams p;
  Record r("struct SetResourceModeParams");
  r.field("resourceMode", Presence::Required, p.resource_mode, dec::string);
  return read_record(v, r, std::move(p));
}

Json success_reply(std::uint64_t id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

Json error_reply(std::uint64_t id, std::string_view code, std::string_view message) {
  Json reply = Json::object();
  reply["error"] = {{"code", std::string(code)}, {"message", std::string(message)}};
  reply["id"] = id;
  reply["ok"] = false;
  return reply;
}

std::string reply_line(const Json& reply) {
  // Strings reach here as valid UTF-8; replacing rather than throwing keeps a
  // reply from ever ending the program.
  std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  return line;
}

}  // namespace chat_indexer
