#pragma once
// The full-text index: the schema's fields, the "default" tokenizer, the
// documents of one transcript, and the segment store.
//
// The engine has no segments of its own, so every commit writes one engine
// database as a directory "segment-<n>" in the index directory; the reader
// searches all of them together, and compaction merges chosen ones.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "chat-indexer/src/transcript.hpp"
#include "common/error/error.hpp"

namespace chat_indexer {

enum class Field : std::uint8_t {
  SessionId = 0,
  TranscriptPath,
  DocumentKind,
  Title,
  DisplayTitle,
  UserBody,
  AssistantBody,
  ToolTitle,
  CompanionId,
  CreatedAt,
  UpdatedAt,
  TranscriptRevision,
  IsHidden,
  IsRoot,
  HasUserMessage,
};
inline constexpr std::size_t kFieldCount = 15;

std::string_view field_name(Field f);
std::optional<Field> field_by_name(std::string_view name);

struct Token {
  std::string text;                // lower-cased
  std::size_t start = 0, end = 0;  // byte range in the source
};
// Runs of alphanumeric characters; tokens of 40 bytes or more are dropped;
// the rest lower-cased.
std::vector<Token> tokenize(std::string_view text);

// The engine term for a text field's token or a raw field's whole value.
std::string field_term(Field f, std::string_view token);
std::string bool_term(Field f, bool value);

struct ChatDocument {
  std::string session_id;
  std::string transcript_path;
  std::string document_kind;
  std::string title;  // indexed only
  std::string display_title;
  std::string user_body;
  std::string assistant_body;
  std::string tool_title;
  std::string companion_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t transcript_revision = 0;
  bool is_hidden = false;
  bool is_root = true;
  bool has_user_message = false;
};

std::vector<ChatDocument> build_transcript_documents(std::string_view path, const TranscriptContent& content);
Xapian::Document to_engine_document(const ChatDocument& doc);
// Columns read without loading a document's stored fields: the session id,
// and `updated_at` (0 when the document has none).
inline constexpr Xapian::valueno kSessionIdSlot = 0;
inline constexpr Xapian::valueno kUpdatedAtSlot = 1;
std::uint64_t updated_at_column(const Xapian::Document& doc);
// The stored fields of a hit (indexed-only fields stay empty).
ChatDocument stored_fields(const Xapian::Document& doc);

// The schema's fingerprint, compared with the one an existing index keeps.
std::string schema_descriptor();

// The segment directories and the reader over them.
class SegmentStore {
 public:
  // Opens (or creates) the index in `dir`; a differing schema fails.
  static common::Result<std::unique_ptr<SegmentStore>> open(const std::filesystem::path& dir);

  struct Segment {
    std::uint64_t number = 0;
    std::filesystem::path path;
    std::uint64_t documents = 0;  // as last counted, deleted ones included
  };

  // The reader's current view; replaced by reload().
  struct View {
    Xapian::Database database;
    std::size_t segments = 0;
  };
  // Built on the one thread that searches, from the segments the writer last
  // published; the engine databases of unchanged segments are kept open from
  // one view to the next.
  std::shared_ptr<const View> view();
  std::size_t segment_count();
  // Writer side: publishes the segments as they now are.
  common::Status reload();

  // Writer side (one thread). Documents are handed over transcript by
  // transcript into a new segment, which commit() puts in place after
  // deleting by transcript path in the segments before it. A refused
  // document fails the commit that follows.
  common::Status add(const std::vector<ChatDocument>& docs);
  common::Status commit(const std::set<std::string>& deleted_paths);
  common::Status commit(const std::set<std::string>& deleted_paths, const std::vector<ChatDocument>& added);
  std::vector<Segment> segments();
  // The files' total size of a segment; nullopt when a size cannot be read.
  static std::optional<std::uint64_t> segment_bytes(const Segment& segment);
  // Merges the chosen segments into one.
  common::Status merge(const std::vector<Segment>& chosen);

 private:
  explicit SegmentStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::vector<Segment> list_segments() const;
  std::filesystem::path segment_path(std::uint64_t number) const;

  // The segments that may hold documents of these paths.
  std::vector<Segment> segments_holding(const std::set<std::string>& paths);
  void drop_pending();
  void note_holders(const std::filesystem::path& segment, std::uint64_t number);

  std::filesystem::path dir_;
  std::uint64_t next_number_ = 1;
  std::optional<Xapian::WritableDatabase> pending_;
  std::set<std::string> pending_paths_;  // path terms of the pending segment
  bool pending_broken_ = false;
  // Writer side: which segments hold each transcript path's term, so that a
  // delete opens only those. After a failure it is no longer trusted and
  // every segment is searched.
  std::map<std::string, std::set<std::uint64_t>> holders_;
  bool holders_valid_ = true;
  // Each segment with the number of times documents were deleted in it.
  struct Published {
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> segments;
  };
  std::map<std::uint64_t, std::uint64_t> deletes_;  // writer side, by segment number
  std::mutex published_mutex_;
  std::shared_ptr<const Published> published_;

  std::mutex reader_mutex_;
  std::map<std::filesystem::path, std::pair<std::uint64_t, Xapian::Database>> open_;
  std::shared_ptr<const Published> built_from_;
  std::shared_ptr<const View> view_;
};

// Which segments one compaction merges: the ones with the fewest documents,
// at most 4096 documents, 16 MiB of files and 32 segments; none when fewer
// than 8 qualify. nullopt when a size cannot be read.
template <typename SizeOf>
std::optional<std::vector<SegmentStore::Segment>> plan_compaction(std::vector<SegmentStore::Segment> segments,
                                                                  SizeOf size_of) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.documents < b.documents; });
  std::vector<SegmentStore::Segment> chosen;
  std::uint64_t documents = 0, bytes = 0;
  for (const auto& segment : segments) {
    if (segment.documents > 4096 - documents) break;
    std::optional<std::uint64_t> size = size_of(segment);
    if (!size) return std::nullopt;
    if (bytes + *size > 16777216) continue;
    chosen.push_back(segment);
    documents += segment.documents;
    bytes += *size;
    if (chosen.size() == 32) break;
  }
  if (chosen.size() < 8) chosen.clear();
  return chosen;
}

}  // namespace chat_indexer
