#pragma once
// Transcript files: the path rule, the file fingerprint, the header and
// message records of a transcript.jsonl file and the texts derived from them.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error/error.hpp"
#include "common/json/reader.hpp"

namespace chat_indexer {

// Lines longer than this are never parsed.
inline constexpr std::size_t kMaxTranscriptLine = 8388608;

// A relative path under the transcript root that names a transcript.jsonl.
bool is_valid_transcript_path(std::string_view path);

// The on-disk identity of a transcript: size and modification time.
struct Fingerprint {
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  bool operator==(const Fingerprint&) const = default;
};

// None when the modification time lies before 1970 or does not fit.
std::optional<Fingerprint> read_fingerprint(const struct stat& st);
// "size:modifiedNs" of an open file.
common::Result<std::string> file_fingerprint(int fd);

struct TranscriptMeta {
  std::optional<std::uint64_t> schema_version;
  std::string session_id;
  std::string title;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string companion_id;
  std::optional<std::uint64_t> transcript_revision;
  bool is_hidden = false;
  std::optional<std::string> parent_session_id;
  std::optional<bool> has_user_message;
};

// The identity that findTranscript compares.
struct TranscriptHeader {
  std::string session_id;
  std::optional<std::uint64_t> transcript_revision;
};

struct TranscriptMessage {
  std::string role;
  bool hidden = false;
  json::Value content;             // null when absent
  std::vector<json::Value> parts;  // free-form
  // Only read with identity (find requests).
  std::string id;
  std::uint64_t message_index = 0;
};

// Reader verdicts carry no text: a record either fits or it does not.
std::optional<TranscriptMeta> parse_header_line(std::string_view line);
std::optional<TranscriptHeader> parse_header_identity(std::string_view line);
bool check_transcript_meta(const TranscriptMeta& meta);
std::optional<TranscriptMessage> parse_message_line(std::string_view line, bool with_identity);
// True only when `line` is certainly a message record with identity, judged
// in one pass without building its values. Lines this scan does not settle
// (fractions or exponents, integers past 19 digits, deep nesting) and
// invalid ones give false: the caller then parses them.
bool plainly_valid_message_line(std::string_view line);

// What find reads of a message record with identity, taken in place from its
// line. The views point into the line, or into the view's own strings for
// texts with escapes or joined from parts; both stay valid until the view
// reads another line.
struct MessageLineView {
  std::string_view role;
  bool hidden = false;
  std::string_view id;
  std::uint64_t message_index = 0;
  std::optional<std::string_view> text;  // message_text of the record
  bool text_ascii = false;               // true: the text is known to be ASCII

  std::string role_storage, id_storage, text_storage;
};
// The scan of plainly_valid_message_line, keeping what find needs: true only
// when `line` is certainly a valid message record with identity, now held by
// `view`; false leaves the verdict to parse_message_line.
bool view_message_line(std::string_view line, MessageLineView& view);
// A message record that was already parsed (an element of findMessages).
std::optional<TranscriptMessage> read_message_record(const json::Value& value, bool with_identity);

std::optional<std::string> message_text(const TranscriptMessage& message);
std::optional<std::string> tool_call_title(const json::Value& part);

// What the indexer keeps of a valid transcript.
struct TranscriptContent {
  TranscriptMeta meta;
  std::vector<std::string> user_texts;
  std::vector<std::string> assistant_texts;
  std::vector<std::string> tool_titles;
  bool has_user_message = false;
};

class ContentCollector {
 public:
  // `texts`, when given, takes each message text as it comes (true: a
  // user's) in place of the content's lists.
  using TextSink = std::function<void(bool user, std::string&& text)>;
  explicit ContentCollector(TranscriptMeta meta, TextSink texts = {}) : texts_(std::move(texts)) {
    content_.meta = std::move(meta);
  }
  void add(const TranscriptMessage& message);
  TranscriptContent finish() &&;

 private:
  TextSink texts_;
  TranscriptContent content_;
  bool saw_user_ = false;
  std::unordered_set<std::string> seen_titles_;
};

}  // namespace chat_indexer
