#include "chat-indexer/src/transcript.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "chat-indexer/src/unicode.hpp"
#include "common/json/decode.hpp"
#include "common/text/utf8.hpp"

namespace chat_indexer {

namespace dec = json::decode;
using json::Presence;
using json::Record;
using json::Value;

bool is_valid_transcript_path(std::string_view path) {
  constexpr std::string_view kSuffix = "transcript.jsonl";
  if (path.empty() || path.size() > 4096) return false;
  if (path.size() < kSuffix.size() || path.substr(path.size() - kSuffix.size()) != kSuffix) return false;
  if (path.front() == '/') return false;
  // The system reads a path only up to a NUL: past one it names another file.
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<Fingerprint> read_fingerprint(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  if (ns > UINT64_MAX) return std::nullopt;
  return Fingerprint{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(ns)};
}

common::Result<std::string> file_fingerprint(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return common::Error(std::strerror(errno));
  auto fp = read_fingerprint(st);
  if (!fp) return common::Error("modification time before 1970");
  return std::to_string(fp->size) + ":" + std::to_string(fp->modified_ns);
}

namespace {

// Field readers for the records below. Every one of them is strict about its
// JSON type; `null` is taken only where a reader says so.
auto as_string(std::string& out) {
  return [&out](const Value& v) -> json::Status {
    auto r = dec::string(v);
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return {};
  };
}
auto as_u64(std::uint64_t& out) {
  return [&out](const Value& v) -> json::Status {
    auto r = dec::u64(v);
    if (!r) return std::move(r).error();
    out = *r;
    return {};
  };
}
auto as_bool(bool& out) {
  return [&out](const Value& v) -> json::Status {
    auto r = dec::boolean(v);
    if (!r) return std::move(r).error();
    out = *r;
    return {};
  };
}
auto as_optional_u64(std::optional<std::uint64_t>& out) {
  return [&out](const Value& v) -> json::Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = dec::u64(v);
    if (!r) return std::move(r).error();
    out = *r;
    return {};
  };
}

json::Status read_meta(const Value& v, TranscriptMeta& meta) {
  std::optional<std::string> parent;
  std::optional<bool> has_user;
  Record record("struct TranscriptMeta");
  record.field("schemaVersion", Presence::Default, as_optional_u64(meta.schema_version))
      .field("sessionId", Presence::Required, as_string(meta.session_id))
      .field("title", Presence::Required, as_string(meta.title))
      .field("createdAt", Presence::Required, as_u64(meta.created_at))
      .field("updatedAt", Presence::Required, as_u64(meta.updated_at))
      .field("companionId", Presence::Default, as_string(meta.companion_id))
      .field("transcriptRevision", Presence::Default, as_optional_u64(meta.transcript_revision))
      .field("isHidden", Presence::Default, as_bool(meta.is_hidden))
      .field("parentSessionId", Presence::Default,
             [&parent](const Value& x) -> json::Status {
               if (x.is_null()) {
                 parent.reset();
                 return {};
               }
               auto r = dec::string(x);
               if (!r) return std::move(r).error();
               parent = std::move(*r);
               return {};
             })
      .field("hasUserMessage", Presence::Default, [&has_user](const Value& x) -> json::Status {
        if (x.is_null()) {
          has_user.reset();
          return {};
        }
        auto r = dec::boolean(x);
        if (!r) return std::move(r).error();
        has_user = *r;
        return {};
      });
  if (!v.is_object()) return json::invalid_type(v, "struct TranscriptMeta");
  auto status = record.read_members(v.members);
  meta.parent_session_id = std::move(parent);
  meta.has_user_message = has_user;
  return status;
}

// The header line is {"_meta": ...}; other keys are ignored.
template <typename ReadMeta>
bool read_envelope(std::string_view line, ReadMeta read) {
  auto doc = json::parse_document(line);
  if (!doc || !doc->is_object()) return false;
  Record envelope("struct MetaEnvelope");
  envelope.field("_meta", Presence::Required, read);
  return envelope.read_members(doc->members).ok();
}

}  // namespace

std::optional<TranscriptMeta> parse_header_line(std::string_view line) {
  TranscriptMeta meta;
  if (!read_envelope(line, [&meta](const Value& v) { return read_meta(v, meta); })) return std::nullopt;
  return meta;
}

std::optional<TranscriptHeader> parse_header_identity(std::string_view line) {
  TranscriptHeader header;
  bool ok = read_envelope(line, [&header](const Value& v) -> json::Status {
    if (!v.is_object()) return json::invalid_type(v, "struct Meta");
    Record meta("struct Meta");
    meta.field("sessionId", Presence::Required, as_string(header.session_id))
        .field("transcriptRevision", Presence::Default, as_optional_u64(header.transcript_revision));
    return meta.read_members(v.members);
  });
  if (!ok) return std::nullopt;
  return header;
}

bool check_transcript_meta(const TranscriptMeta& meta) {
  if (meta.schema_version && *meta.schema_version != 1) return false;
  return !meta.session_id.empty();
}

std::optional<TranscriptMessage> read_message_record(const Value& value, bool with_identity) {
  if (!value.is_object()) return std::nullopt;
  TranscriptMessage m;
  Record record("struct TranscriptMessage");
  record.field("role", Presence::Required, as_string(m.role))
      .field("hidden", Presence::Default, as_bool(m.hidden))
      .field("content", Presence::Default,
             [&m](const Value& v) -> json::Status {
               m.content = v;
               return {};
             })
      .field("parts", Presence::Default, [&m](const Value& v) -> json::Status {
        if (!v.is_array()) return json::invalid_type(v, "a sequence");
        m.parts = v.items;
        return {};
      });
  if (with_identity) {
    record.field("id", Presence::Required, as_string(m.id))
        .field("messageIndex", Presence::Required, as_u64(m.message_index));
  }
  if (!record.read_members(value.members)) return std::nullopt;
  return m;
}

std::optional<TranscriptMessage> parse_message_line(std::string_view line, bool with_identity) {
  auto doc = json::parse_document(line);
  if (!doc) return std::nullopt;
  return read_message_record(*doc, with_identity);
}

namespace {

// JSON as common/json reads it, scanned without building values, for the
// subset the scan settles; false means invalid or not settled here. A string
// whose escapes are all of one character (\n, \", \\...) is decoded here as
// the reader decodes it; one with other escapes is handed whole to the one
// reader, which checks and decodes it exactly as it does inside a document.
class PlainScan {
 public:
  enum class Type { String, Bool, UInt, Array, Object, Other };

  explicit PlainScan(std::string_view text) : t_(text) {}

  // The text as a message record with identity; `view`, when given,
  // receives its fields (message_text aside, see message_view).
  bool message_record(MessageLineView* view, std::string_view* parts) {
    if (!at('{')) return false;
    // role, hidden, content, parts, id, messageIndex: each at most once.
    static constexpr std::array<std::string_view, 6> kKeys = {"role",  "hidden", "content",
                                                              "parts", "id",     "messageIndex"};
    static constexpr std::array<Type, 6> kTypes = {Type::String, Type::Bool,   Type::Other,
                                                   Type::Array,  Type::String, Type::UInt};
    unsigned seen = 0;
    bool ok = members(1, [&](std::string_view key, Type type, std::size_t start) {
      for (std::size_t k = 0; k < kKeys.size(); ++k) {
        if (key != kKeys[k]) continue;
        if (seen & 1u << k) return false;
        seen |= 1u << k;
        if (k != 2 && type != kTypes[k]) return false;
        if (!view) return true;
        switch (k) {
          case 0: view->role = last_string(view->role_storage); break;
          case 1: view->hidden = t_[start] == 't'; break;
          case 2:
            if (type == Type::String) {
              view->text_ascii = !escaped_ && ascii_;
              view->text = last_string(view->text_storage);
            }
            break;
          case 3: *parts = t_.substr(start, i_ - start); break;
          case 4: view->id = last_string(view->id_storage); break;
          default: {
            std::uint64_t n = 0;
            for (std::size_t d = start; d < i_; ++d) n = n * 10 + static_cast<std::uint64_t>(t_[d] - '0');
            view->message_index = n;
          }
        }
        return true;
      }
      return true;
    });
    skip_space();
    return ok && i_ == t_.size() && (seen & 0b110001) == 0b110001;
  }

  // The texts of the text parts of a `parts` array this scan has already
  // found valid, joined as message_text joins them. A part's keys count as
  // the reader's lookup finds them: the last of a repeated key.
  void part_texts(std::string& joined) {
    bool first = true;
    ++i_;  // '['
    if (at(']')) return;
    for (Type type;;) {
      skip_space();
      if (t_[i_] != '{') {
        value(1, type);
      } else {
        bool is_text = false, has_text = false, attached = false;
        std::string text_buffer;
        std::string_view text;
        members(2, [&](std::string_view key, Type type, std::size_t start) {
          if (key == "type") {
            std::string scratch;
            is_text = type == Type::String && last_string(scratch) == "text";
          } else if (key == "text") {
            has_text = type == Type::String;
            if (has_text) text = last_string(text_buffer);
          } else if (key == "metadata") {
            attached = false;
            if (type == Type::Object) {
              PlainScan metadata(t_.substr(start, i_ - start));
              metadata.at('{');
              metadata.members(2, [&attached](std::string_view k, Type, std::size_t) {
                attached = attached || k == "filename";
                return true;
              });
            }
          }
          return true;
        });
        if (is_text && has_text && !attached) {
          if (!first) joined += '\n';
          joined += text;
          first = false;
        }
      }
      if (!at(',')) return;
      ++i_;
    }
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool at(char c) {
    skip_space();
    return i_ < t_.size() && t_[i_] == c;
  }

  // The text of the string scanned last: its raw bytes, or its decoded form
  // moved into `storage`.
  std::string_view last_string(std::string& storage) {
    if (!escaped_) return raw_;
    storage = std::move(decoded_);
    return storage;
  }

  // After the opening quote.
  bool string() {
    const std::size_t open = i_ - 1;
    // The first quote, backslash or control byte ends the plain part; the
    // bytes before it are UTF-8 to check only when one lies beyond ASCII.
    bool high = false;
    const std::size_t k = json::plain_string_run(t_, i_, high);
    if (k >= t_.size() || static_cast<unsigned char>(t_[k]) < 0x20) return false;
    raw_ = t_.substr(i_, k - i_);
    ascii_ = !high;
    if (t_[k] == '"') {
      i_ = k + 1;
      escaped_ = false;
      return !high || utf8::valid(raw_);
    }
    // The usual escapes (a line feed, a quote, a backslash...) are decoded
    // here; a string with \u escapes is left to the reader.
    if (decode_short_escapes(k)) return true;
    const void* quote = std::memchr(t_.data() + k, '"', t_.size() - k);
    if (!quote) return false;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - t_.data());
    // The closing quote is the first one after an even run of backslashes.
    for (;;) {
      std::size_t run = 0;
      while (end - run > i_ && t_[end - run - 1] == '\\') ++run;
      if (run % 2 == 0) break;
      quote = std::memchr(t_.data() + end + 1, '"', t_.size() - end - 1);
      if (!quote) return false;
      end = static_cast<std::size_t>(static_cast<const char*>(quote) - t_.data());
    }
    auto decoded = json::parse_document(t_.substr(open, end + 1 - open));
    if (!decoded || !decoded->is_string()) return false;
    decoded_ = std::move(decoded->string);
    escaped_ = true;
    i_ = end + 1;
    return true;
  }

  // From `k`, a backslash after the plain start of the string at i_, the
  // string decoded as the reader decodes it, when its escapes are only
  // single-character ones; false (nothing changed) otherwise.
  bool decode_short_escapes(std::size_t k) {
    std::string decoded(t_.substr(i_, k - i_));
    if (!ascii_ && !utf8::valid(decoded)) return false;
    while (true) {
      if (k + 1 >= t_.size()) return false;
      char c = t_[k + 1];
      switch (c) {
        case '"':
        case '\\':
        case '/': break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        default: return false;
      }
      decoded += c;
      bool high = false;
      const std::size_t run = k + 2;
      k = json::plain_string_run(t_, run, high);
      if (k >= t_.size() || static_cast<unsigned char>(t_[k]) < 0x20) return false;
      const std::string_view raw = t_.substr(run, k - run);
      if (high && !utf8::valid(raw)) return false;
      decoded += raw;
      if (t_[k] == '"') break;
    }
    decoded_ = std::move(decoded);
    escaped_ = true;
    ascii_ = false;
    i_ = k + 1;
    return true;
  }

  // Integers of at most 19 digits, which never overflow.
  bool integer() {
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '0') {
      ++i_;
    } else if (digit(t_[i_])) {
      for (int n = 0; i_ < t_.size() && digit(t_[i_]); ++i_)
        if (++n > 19) return false;
    } else {
      return false;
    }
    return i_ >= t_.size() || (t_[i_] != '.' && t_[i_] != 'e' && t_[i_] != 'E' && !digit(t_[i_]));
  }

  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(int depth, Type& type) {
    skip_space();
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '"':
        ++i_;
        type = Type::String;
        return string();
      case 't': type = Type::Bool; return word("true");
      case 'f': type = Type::Bool; return word("false");
      case 'n': type = Type::Other; return word("null");
      case '-':
        ++i_;
        type = Type::Other;
        return integer();
      case '[': type = Type::Array; return elements(depth + 1);
      case '{':
        type = Type::Object;
        return members(depth + 1, [](std::string_view, Type, std::size_t) { return true; });
      default: type = Type::UInt; return integer();
    }
  }

  bool elements(int depth) {
    if (depth > kDepth) return false;
    ++i_;  // '['
    if (at(']')) return ++i_, true;
    for (Type type;;) {
      if (!value(depth, type)) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      return ++i_, true;
    }
  }

  // `member` sees each key (decoded), the type of its value and where the
  // value starts; the value's end is the scan's position.
  template <typename Member>
  bool members(int depth, const Member& member) {
    if (depth > kDepth) return false;
    ++i_;  // '{'
    if (at('}')) return ++i_, true;
    std::string key_storage;
    for (Type type;;) {
      if (!at('"')) return false;
      ++i_;
      if (!string()) return false;
      const std::string_view key = last_string(key_storage);
      if (!at(':')) return false;
      ++i_;
      skip_space();
      const std::size_t start = i_;
      if (!value(depth, type) || !member(key, type, start)) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      return ++i_, true;
    }
  }

  static constexpr int kDepth = 100;  // the reader refuses 128
  std::string_view t_;
  std::size_t i_ = 0;
  // The string scanned last.
  std::string_view raw_;
  bool escaped_ = false, ascii_ = false;
  std::string decoded_;
};

std::optional<std::string_view> non_empty_view(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

bool plainly_valid_message_line(std::string_view line) { return PlainScan(line).message_record(nullptr, nullptr); }

bool view_message_line(std::string_view line, MessageLineView& view) {
  view.role = view.id = {};
  view.hidden = false;
  view.message_index = 0;
  view.text.reset();
  view.text_ascii = false;
  std::string_view parts;
  if (!PlainScan(line).message_record(&view, &parts)) return false;
  if (view.text) {
    view.text = non_empty_view(unicode::trim(*view.text));
    return true;
  }
  // No string content: the text parts, as message_text joins them.
  view.text_storage.clear();
  if (!parts.empty()) PlainScan(parts).part_texts(view.text_storage);
  view.text = non_empty_view(unicode::trim(view.text_storage));
  return true;
}

namespace {

const Value* string_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v && v->is_string() ? v : nullptr;
}

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::optional<std::string> message_text(const TranscriptMessage& message) {
  if (message.content.is_string()) return non_empty(unicode::trim(message.content.string));
  std::string joined;
  bool first = true;
  for (const auto& part : message.parts) {
    if (!part.is_object()) continue;
    const Value* type = string_member(part, "type");
    if (!type || type->string != "text") continue;
    const Value* metadata = part.find("metadata");
    if (metadata && metadata->is_object() && metadata->find("filename")) continue;
    const Value* text = string_member(part, "text");
    if (!text) continue;
    if (!first) joined += '\n';
    joined += text->string;
    first = false;
  }
  return non_empty(unicode::trim(joined));
}

std::optional<std::string> tool_call_title(const Value& part) {
  if (!part.is_object()) return std::nullopt;
  const Value* type = string_member(part, "type");
  if (!type || type->string != "tool-call") return std::nullopt;
  const Value* name = string_member(part, "toolName");
  if (!name) return std::nullopt;
  std::string spaced = name->string;
  for (char& c : spaced)
    if (c == '_' || c == '-') c = ' ';
  std::string title;
  for (auto piece : unicode::split_white_space(spaced)) {
    if (!title.empty()) title += ' ';
    title += piece;
  }
  return non_empty(title);
}

void ContentCollector::add(const TranscriptMessage& message) {
  if (message.role == "user") saw_user_ = true;
  if (message.hidden) return;
  const bool user = message.role == "user";
  if (!user && message.role != "assistant") return;
  if (auto text = message_text(message)) {
    if (texts_)
      texts_(user, std::move(*text));
    else
      (user ? content_.user_texts : content_.assistant_texts).push_back(std::move(*text));
  }
  if (user) return;
  for (const auto& part : message.parts) {
    auto title = tool_call_title(part);
    if (!title) continue;
    if (seen_titles_.insert(*title).second) content_.tool_titles.push_back(std::move(*title));
  }
}

TranscriptContent ContentCollector::finish() && {
  content_.has_user_message = content_.meta.has_user_message.value_or(saw_user_);
  return std::move(content_);
}

}  // namespace chat_indexer
