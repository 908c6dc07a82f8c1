#include "chat-indexer/src/protocol.hpp"

#include <algorithm>

#include "chat-indexer/src/index.hpp"
#include "common/json/decode.hpp"
#include "common/json/reader.hpp"

namespace chat_indexer {

namespace dec = json::decode;
using json::Presence;
using json::Record;
using json::Value;

std::optional<ClientRequest> read_client_request(std::string_view line) {
  // Bounded in its values, so that the line's values take a few times the
  // line at most, however tiny they are.
  auto doc = json::parse_line(line);
  if (!doc) return std::nullopt;
  if (!doc->is_object() && !(doc->is_array() && (doc->items.size() == 3 || doc->items.size() == 4)))
    return std::nullopt;
  ClientRequest request;
  Record record("struct ClientRequest");
  record.field("id", Presence::Required, request.id, dec::u64)
      .field("protocolVersion", Presence::Required, request.protocol_version, dec::u32)
      .field("method", Presence::Required, request.method, dec::string)
      .field("params", Presence::Default, [](const Value&) -> json::Status { return {}; });
  if (!record.read(*doc)) return std::nullopt;
  // The params are moved out of the line's values, not copied (the record
  // allows the key once).
  Value* params = nullptr;
  if (doc->is_array()) {
    if (doc->items.size() == 4) params = &doc->items[3];
  } else {
    for (auto& m : doc->members)
      if (m.key == "params") params = &m.value;
  }
  if (params) request.params = std::move(*params);
  return request;
}

bool query_within_bounds(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return false;
  std::size_t words = 0;
  for_each_token_span(query, [&words](std::size_t, std::size_t, bool) { return ++words <= kMaxQueryWords; });
  return words <= kMaxQueryWords;
}

namespace {

// The structure of a JSON text skimmed without building values: strings
// skipped by their escapes, containers by their brackets. Each piece it
// takes apart is read by the JSON reader afterwards; what it calls not JSON
// certainly is not.
class Skim {
 public:
  explicit Skim(std::string_view text) : t_(text) {}

  std::size_t at() const { return i_; }
  bool ended() {
    space();
    return i_ == t_.size();
  }
  bool eat(char c) {
    space();
    if (i_ == t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool next_is(char c) {
    space();
    return i_ < t_.size() && t_[i_] == c;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // A string here: its text decoded (escapes through the reader); none when
  // it is not one.
  std::optional<std::string> string() {
    space();
    const std::size_t start = i_;
    if (!skip_string()) return std::nullopt;
    const std::string_view quoted = t_.substr(start, i_ - start);
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    auto decoded = json::parse_document(quoted);
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return std::move(decoded->string);
  }
  // Skips a value; `depth`: the containers nested in it. False at a text
  // that is not JSON.
  bool value(std::size_t& depth) {
    space();
    depth = 0;
    if (i_ == t_.size()) return false;
    if (t_[i_] == '"') return skip_string();
    if (t_[i_] != '{' && t_[i_] != '[') {
      const std::size_t start = i_;
      while (i_ < t_.size() && std::string_view(",]} \t\n\r").find(t_[i_]) == std::string_view::npos) ++i_;
      return i_ > start;
    }
    std::size_t open = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        depth = std::max(depth, ++open);
      } else if (c == '}' || c == ']') {
        if (--open == 0) return true;
      }
    }
    return false;
  }

 private:
  bool skip_string() {
    if (i_ == t_.size() || t_[i_] != '"') return false;
    for (++i_; i_ < t_.size(); ++i_) {
      if (t_[i_] == '\\') {
        ++i_;
      } else if (t_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// The reader takes containers nested 127 deep; a message sits inside the
// request, its params and the messages array.
constexpr std::size_t kMostNesting = 127;
constexpr std::size_t kMessageNesting = 3;

// The members of an object or the elements of an array here, each handed
// to `member` with its key (none in an array) and its index; `member`
// skims the value. False at a text that is not JSON.
template <typename Member>
bool skim_container(Skim& s, Member&& member) {
  const bool object = s.next_is('{');
  if (!s.eat(object ? '{' : '[')) return false;
  const char close = object ? '}' : ']';
  if (s.eat(close)) return true;
  for (std::size_t index = 0;; ++index) {
    std::optional<std::string> key;
    if (object && (!(key = s.string()) || !s.eat(':'))) return false;
    if (!member(key, index)) return false;
    if (s.eat(close)) return true;
    if (!s.eat(',')) return false;
  }
}

}  // namespace

bool MessagesAside::messages_parse() const {
  for (const auto message : messages)
    if (!json::parse_line(message)) return false;
  return true;
}

LineShape set_messages_aside(std::string_view line, MessagesAside& aside) {
  aside = MessagesAside();
  Skim s(line);
  std::size_t depth = 0;
  bool find_messages = false;
  std::vector<std::pair<std::size_t, std::size_t>> arrays;  // each messages array, from its '[' to after its ']'
  const std::size_t most_messages = std::max(json::kLineValuesAtLeast, line.size() / kLineBytesPerMessage);
  auto messages = [&] {
    s.space();
    const std::size_t open = s.at();
    const bool read = skim_container(s, [&](const std::optional<std::string>&, std::size_t) {
      if (aside.messages.size() == most_messages) return false;
      s.space();
      const std::size_t from = s.at();
      std::size_t nested = 0;
      if (!s.value(nested)) return false;
      aside.messages.push_back(line.substr(from, s.at() - from));
      if (nested + kMessageNesting > kMostNesting) aside.too_deep = true;
      return true;
    });
    if (read) arrays.emplace_back(open, s.at());
    return read;
  };
  auto params = [&] {
    const bool object = s.next_is('{');
    if (!object && !s.next_is('[')) return s.value(depth);
    return skim_container(s, [&](const std::optional<std::string>& key, std::size_t index) {
      const bool named = object ? *key == "messages" : index == 1;
      return named && s.next_is('[') ? messages() : s.value(depth);
    });
  };
  const bool object = s.next_is('{');
  if (!object && !s.next_is('[')) return LineShape::Other;
  const bool read = skim_container(s, [&](const std::optional<std::string>& key, std::size_t index) {
    if (object ? *key == "method" : index == 2) {
      if (!s.next_is('"')) return s.value(depth);
      const auto method = s.string();
      find_messages = method && *method == "findMessages";
      return method.has_value();
    }
    return (object ? *key == "params" : index == 3) ? params() : s.value(depth);
  });
  if (!read || !s.ended()) return LineShape::NotJson;
  if (!find_messages || arrays.empty()) return LineShape::Other;
  std::size_t from = 0;
  for (const auto& [open, close] : arrays) {
    aside.rest.append(line.substr(from, open - from));
    aside.rest += "[]";
    from = close;
  }
  aside.rest.append(line.substr(from));
  return LineShape::MessagesAside;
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
