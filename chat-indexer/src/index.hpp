#pragma once
// The full-text index: the schema's fields, the "default" tokenizer, the
// documents of one transcript, and the segment store.
//
// Segments are commit groups inside one engine database (see SegmentStore).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chat-indexer/src/transcript.hpp"
#include "chat-indexer/src/unicode.hpp"
#include "common/error/error.hpp"

// The engine stays behind this header: its types are only named here.
namespace Xapian {
class Database;
class WritableDatabase;
}  // namespace Xapian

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

// The same tokens handed to `visit(start, end, lowered)` one by one, without
// keeping them; `lowered` lives for the call. A run of ASCII is handled
// byte by byte, without decoding characters.
template <typename Visit>
void for_each_token(std::string_view text, Visit&& visit);

// Whether the tokens of `text` hold `phrase` (tokens as tokenize() gives
// them) as consecutive tokens: a phrase with no slop, the rule the index
// once applied to word positions (a dropped long token takes no position).
bool holds_phrase(std::string_view text, const std::vector<std::string>& phrase);

// The byte ranges of the same tokens, with whether each is all ASCII, for a
// caller that lower-cases only the tokens it looks at. A visitor that returns
// a bool stops the walk by returning false.
template <typename Visit>
void for_each_token_span(std::string_view text, Visit&& visit) {
  // Per byte: 0 separates, 1 is an ASCII letter or digit, 2 starts or
  // continues a character beyond ASCII.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b)
      t[b] = b >= 0x80 ? 2 : (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') ? 1 : 0;
    return t;
  }();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    const unsigned char first = kClass[static_cast<unsigned char>(text[i])];
    if (first == 0) {
      ++i;
      continue;
    }
    if (first == 1) {
      ++i;
    } else if (!unicode::is_alphanumeric(unicode::next(text, i))) {
      continue;
    }
    bool ascii = first == 1;
    std::size_t end = i;
    while (end < n) {
      const unsigned char c = kClass[static_cast<unsigned char>(text[end])];
      if (c == 1) {
        ++end;
        continue;
      }
      if (c == 0) break;
      std::size_t at = end;
      if (!unicode::is_alphanumeric(unicode::next(text, at))) break;
      ascii = false;
      end = at;
    }
    i = end;
    if (end - start >= 40) continue;
    if constexpr (std::is_same_v<decltype(visit(start, end, ascii)), bool>) {
      if (!visit(start, end, ascii)) return;
    } else {
      visit(start, end, ascii);
    }
  }
}

// A token's text lower-cased into `out`.
inline void lower_token(std::string_view token, bool ascii, std::string& out) {
  if (!ascii) {
    out = unicode::to_lower(token);
    return;
  }
  out.assign(token);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

// Whether an ASCII token, lower-cased, begins with `prefix` (an equal one
// counts), without lower-casing a copy: a token's bytes are letters and
// digits, which setting bit 5 lower-cases and leaves.
inline bool ascii_token_starts_with(std::string_view token, std::string_view prefix) {
  if (prefix.size() > token.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (static_cast<char>(token[i] | 0x20) != prefix[i]) return false;
  return true;
}

template <typename Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  std::string lowered;
  for_each_token_span(text, [&](std::size_t start, std::size_t end, bool ascii) {
    lower_token(text.substr(start, end - start), ascii, lowered);
    visit(start, end, std::string_view(lowered));
  });
}

class PairFilters;
class PairFilterReader;
class PairFilterWriter;
// Where searches' time goes, added up over the searches it is handed to
// (bench/chat_index prints it).
struct SearchPhases {
  std::uint64_t searches = 0;
  std::uint64_t phrase_checks = 0;   // documents a phrase check decided
  std::uint64_t file_filters = 0;    // of them, filters read from the pairs file
  std::uint64_t column_filters = 0;  // filters read from the engine's column
  std::uint64_t filter_rejects = 0;  // documents a filter ruled out
  std::uint64_t text_scans = 0;      // texts read for the phrase
  std::uint64_t hits = 0;
  std::chrono::nanoseconds total{}, filters{}, texts{}, hit_reads{};
};
// What a search hands the phrase checks it builds.
struct SearchAids {
  std::shared_ptr<const PairFilters> pair_filters;  // none: each filter is read from the column
  SearchPhases* phases = nullptr;                   // none: nothing is measured
};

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
// The fields every document of a transcript shares (no kind, no texts).
ChatDocument shared_document_fields(std::string_view path, const TranscriptMeta& meta, bool has_user_message);

// The texts of one role into chunks of at most 32768 bytes, each handed to
// `emit` as it closes: texts joined by line feeds, and split only where one
// text alone is longer, at a character boundary.
class TextChunker {
 public:
  explicit TextChunker(std::function<void(std::string&&)> emit) : emit_(std::move(emit)) {}
  void add(std::string_view text);
  void finish();

 private:
  void add_piece(std::string_view piece);
  std::function<void(std::string&&)> emit_;
  std::string current_;
};
std::uint64_t updated_at_value(std::string_view column);

// The schema's fingerprint, compared with the one an existing index keeps.
std::string schema_descriptor();

// The index: one engine database, "engine" in the index directory, written
// in place by the one writer and read by the one searching thread.
//
// The engine searches one database far faster than many small ones together,
// and a ranking cut short over seven or more databases at once crashes it, so
// segments are commit groups kept in the database's own metadata: every
// commit adds one, compaction merges chosen ones into one, and their document
// counts (deleted documents included) and sizes drive the merge plan and the
// status. A commit writes the documents, the deletes and the segment list
// together, so a crash leaves the previous commit whole.
class SegmentStore {
 public:
  // Opens (or creates) the index in `dir`; a differing schema fails. Segment
  // directories of earlier versions, one engine database each, are folded
  // into the one database on the way.
  static common::Result<std::unique_ptr<SegmentStore>> open(const std::filesystem::path& dir);

  struct Segment {
    std::uint64_t number = 0;
    std::uint64_t documents = 0;  // added by the commit or merge, deleted ones included
    std::uint64_t bytes = 0;      // the indexed and stored text they held
  };

  ~SegmentStore();
  // The reader's current view (in engine.hpp); replaced by reload().
  struct View;
  // For the one thread that searches: the database as the writer last
  // published it.
  std::shared_ptr<const View> view();
  std::size_t segment_count();
  // Writer side: publishes the index as last committed.
  common::Status reload();
  // Runs `read` on the current view, with the pairs file as it copies the
  // view's database (none when it does not); when the writer replaced what
  // the view was reading, once more on a fresh one.
  common::Status read(
      const std::function<void(const Xapian::Database&, const std::shared_ptr<const PairFilters>&)>& read);

  // Writer side (one thread). Documents are handed over transcript by
  // transcript, each transcript's earlier documents deleted first; commit()
  // deletes the other given paths and makes it all one new segment. A
  // refused document fails the commit that follows, which then changes
  // nothing.
  common::Status add(const std::vector<ChatDocument>& docs);
  common::Status commit(const std::set<std::string>& deleted_paths);
  common::Status commit(const std::set<std::string>& deleted_paths, const std::vector<ChatDocument>& added);
  // A transcript too large to hold whole is handed over document by
  // document: begin_stream() before its first, stream() for each (which
  // commits on the way whenever the documents not yet committed hold
  // kStreamCommitBytes of text, so that the engine's buffers stay bounded;
  // its earlier documents stay until the end), then end_stream(true) deletes
  // its earlier documents, or end_stream(false) the ones it added. Between
  // those commits a search may see both versions, one hit per session.
  static constexpr std::uint64_t kStreamCommitBytes = 16777216;
  // Text handed over since the last commit: a batch of whole transcripts
  // ends once it reaches kStreamCommitBytes, for the same reason.
  std::uint64_t pending_bytes() const { return pending_bytes_; }
  common::Status begin_stream(const std::string& path);
  common::Status stream(const ChatDocument& doc);
  common::Status end_stream(bool keep);
  std::vector<Segment> segments();
  static std::optional<std::uint64_t> segment_bytes(const Segment& segment) { return segment.bytes; }
  // Merges the chosen segments into one.
  common::Status merge(const std::vector<Segment>& chosen);
  // Writing in place leaves free room in the database's files; once they
  // have grown to half again their size since the database was last
  // rewritten (or opened), it is rewritten without it and put in place of
  // the old one. Readers of the old one keep it until they take a new view.
  common::Status tidy();

 private:
  explicit SegmentStore(std::filesystem::path dir);
  common::Status begin();
  void cancel();
  // Commits the transaction, what it added one new segment (throws the
  // engine's errors, and NoRoom without the room it may need).
  void commit_pending();
  struct NoRoom {
    common::Error error;
  };
  // Whether the device has room for a commit that adds `text_bytes` of text.
  common::Status room_for_commit(std::uint64_t text_bytes);
  static constexpr std::uint64_t kCommitRoomPerTextByte = 8;
  static constexpr std::uint64_t kCommitRoom = 512 * 1024;
  // Commits what is pending as one segment and begins again.
  common::Status checkpoint();
  // The segment list and the next number, as the database's metadata holds them.
  std::string encode_segments(const std::vector<Segment>& segments, std::uint64_t next) const;
  bool decode_segments(const std::string& text);
  common::Status publish();

  std::filesystem::path dir_;
  struct Writer;
  std::unique_ptr<Writer> writer_;
  // The copy of the pairs column that the phrase checks read (pair_filters.hpp).
  std::unique_ptr<PairFilterWriter> pair_writer_;
  std::unique_ptr<PairFilterReader> pair_reader_;
  std::vector<Segment> segments_;  // writer side, as committed
  std::uint64_t next_number_ = 1;
  bool in_transaction_ = false;
  bool pending_broken_ = false;
  std::set<std::string> pending_paths_;  // transcript paths added since the last commit
  std::uint64_t pending_documents_ = 0, pending_bytes_ = 0;
  std::string stream_path_;
  std::uint32_t stream_first_ = 0, stream_last_ = 0;  // the streamed documents (0: none)

  std::uint64_t tidied_bytes_ = 0;  // the files' size when last rewritten or opened

  struct Published {
    std::uint64_t generation = 0;
    std::uint64_t rewrites = 0;  // a new database in place: readers open it afresh
    std::size_t segments = 0;
  };
  std::mutex published_mutex_;
  Published published_;

  std::mutex reader_mutex_;
  std::uint64_t built_from_ = 0, built_rewrites_ = 0;
  std::shared_ptr<View> view_;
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
