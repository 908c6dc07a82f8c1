#include "chat-indexer/src/index.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "chat-indexer/src/journal.hpp"
#include "chat-indexer/src/ledger.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;
using common::Error;

namespace {

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "session_id", "transcript_path",     "document_kind", "title",        "display_title",
    "user_body",  "assistant_body",      "tool_title",    "companion_id", "created_at",
    "updated_at", "transcript_revision", "is_hidden",     "is_root",      "has_user_message"};

// Engine term prefixes, one per indexed field.
constexpr std::array<std::string_view, kFieldCount> kPrefixes = {"Q",  "XP", "XK", "XT", "",   "XU", "XA", "XO",
                                                                 "XC", "",   "",   "",   "XH", "XR", "XM"};

constexpr std::size_t kMaxTermBytes = 200;  // the engine refuses terms past 245 bytes
constexpr std::size_t kChunkBytes = 32768;
constexpr std::size_t kTitleChars = 512;
constexpr const char* kSchemaFile = "chat-index-schema";

std::string cut_chars(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) unicode::next(s, i);
  return std::string(s.substr(0, i));
}

// Texts of one role into chunks of at most 32768 bytes.
std::vector<std::string> chunk_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> chunks;
  std::string current;
  auto add_piece = [&](std::string_view piece) {
    if (!current.empty() && current.size() + 1 + piece.size() > kChunkBytes) {
      chunks.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) current += '\n';
    current += piece;
  };
  for (const auto& text : texts) {
    std::string_view rest = text;
    while (rest.size() > kChunkBytes) {
      std::size_t cut = kChunkBytes;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) {
        cut = 1;
        while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
      }
      add_piece(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    add_piece(rest);
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

void index_text(Xapian::Document& doc, Field f, std::string_view text, Xapian::termpos& pos) {
  for (const auto& token : tokenize(text)) doc.add_posting(field_term(f, token.text), ++pos);
  pos += 100;  // no phrase spans two fields
}

}  // namespace

std::string_view field_name(Field f) { return kFieldNames[static_cast<std::size_t>(f)]; }

std::optional<Field> field_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  return std::nullopt;
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = unicode::next(text, i);
    if (!unicode::is_alphanumeric(c)) continue;
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t at = end;
      if (!unicode::is_alphanumeric(unicode::next(text, at))) break;
      end = at;
    }
    i = end;
    if (end - start >= 40) continue;
    tokens.push_back(Token{unicode::to_lower(text.substr(start, end - start)), start, end});
  }
  return tokens;
}

std::string field_term(Field f, std::string_view token) {
  std::string term(kPrefixes[static_cast<std::size_t>(f)]);
  if (token.size() <= kMaxTermBytes) {
    // A capital after the prefix would be read as another prefix; raw values
    // keep their case behind a separator.
    if (term.size() > 0 && !token.empty() && token[0] >= 'A' && token[0] <= 'Z') term += ':';
    term += token;
    return term;
  }
  // Long raw values (paths up to 4096 bytes) become a fixed-size digest term.
  char digest[40];
  std::snprintf(digest, sizeof digest, "#%016llx%016llx",
                static_cast<unsigned long long>(fnv1a_64(kFnvOffsetBasis, token)),
                static_cast<unsigned long long>(fnv1a_64(0x84222325cbf29ce4ull, token)));
  term += digest;
  term += token.substr(0, 64);
  return term;
}

std::string bool_term(Field f, bool value) {
  return std::string(kPrefixes[static_cast<std::size_t>(f)]) + (value ? "1" : "0");
}

std::vector<ChatDocument> build_transcript_documents(std::string_view path, const TranscriptContent& content) {
  const auto& meta = content.meta;
  ChatDocument shared;
  shared.session_id = meta.session_id;
  shared.transcript_path = std::string(path);
  shared.display_title = cut_chars(meta.title, kTitleChars);
  shared.companion_id = meta.companion_id;
  shared.created_at = meta.created_at;
  shared.updated_at = meta.updated_at;
  shared.transcript_revision = meta.transcript_revision.value_or(0);
  shared.is_hidden = meta.is_hidden;
  shared.is_root = !meta.parent_session_id.has_value();
  shared.has_user_message = content.has_user_message;

  std::vector<ChatDocument> docs;
  ChatDocument metadata = shared;
  metadata.document_kind = "metadata";
  metadata.title = shared.display_title;
  docs.push_back(std::move(metadata));
  for (auto& chunk : chunk_texts(content.user_texts)) {
    ChatDocument d = shared;
    d.document_kind = "user";
    d.user_body = std::move(chunk);
    docs.push_back(std::move(d));
  }
  for (auto& chunk : chunk_texts(content.assistant_texts)) {
    ChatDocument d = shared;
    d.document_kind = "assistant";
    d.assistant_body = std::move(chunk);
    docs.push_back(std::move(d));
  }
  for (const auto& title : content.tool_titles) {
    ChatDocument d = shared;
    d.document_kind = "tool";
    d.tool_title = title;
    docs.push_back(std::move(d));
  }
  return docs;
}

Xapian::Document to_engine_document(const ChatDocument& d) {
  Xapian::Document doc;
  doc.add_boolean_term(field_term(Field::SessionId, d.session_id));
  doc.add_boolean_term(field_term(Field::TranscriptPath, d.transcript_path));
  doc.add_boolean_term(field_term(Field::DocumentKind, d.document_kind));
  doc.add_boolean_term(field_term(Field::CompanionId, d.companion_id));
  doc.add_boolean_term(bool_term(Field::IsHidden, d.is_hidden));
  doc.add_boolean_term(bool_term(Field::IsRoot, d.is_root));
  doc.add_boolean_term(bool_term(Field::HasUserMessage, d.has_user_message));
  Xapian::termpos pos = 0;
  index_text(doc, Field::Title, d.title, pos);
  index_text(doc, Field::UserBody, d.user_body, pos);
  index_text(doc, Field::AssistantBody, d.assistant_body, pos);
  index_text(doc, Field::ToolTitle, d.tool_title, pos);
  doc.add_value(kSessionIdSlot, d.session_id);
  std::string updated(8, '\0');
  for (int i = 0; i < 8; ++i) updated[i] = static_cast<char>(d.updated_at >> (56 - 8 * i));
  doc.add_value(kUpdatedAtSlot, updated);
  nlohmann::json stored{{"s", d.session_id},          {"p", d.transcript_path}, {"d", d.display_title},
                        {"u", d.user_body},           {"a", d.assistant_body},  {"t", d.tool_title},
                        {"c", d.companion_id},        {"ca", d.created_at},     {"ua", d.updated_at},
                        {"r", d.transcript_revision}, {"h", d.is_hidden},       {"ro", d.is_root},
                        {"m", d.has_user_message}};
  doc.set_data(stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return doc;
}

std::uint64_t updated_at_column(const Xapian::Document& doc) {
  const std::string v = doc.get_value(kUpdatedAtSlot);
  if (v.size() != 8) return 0;
  std::uint64_t out = 0;
  for (unsigned char c : v) out = out << 8 | c;
  return out;
}

ChatDocument stored_fields(const Xapian::Document& doc) {
  ChatDocument d;
  auto j = nlohmann::json::parse(doc.get_data(), nullptr, false);
  if (!j.is_object()) return d;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto u64 = [&](const char* k) {
    return j.contains(k) && j[k].is_number_unsigned() ? j[k].get<std::uint64_t>() : std::uint64_t{0};
  };
  auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  d.session_id = str("s");
  d.transcript_path = str("p");
  d.display_title = str("d");
  d.user_body = str("u");
  d.assistant_body = str("a");
  d.tool_title = str("t");
  d.companion_id = str("c");
  d.created_at = u64("ca");
  d.updated_at = u64("ua");
  d.transcript_revision = u64("r");
  d.is_hidden = flag("h");
  d.is_root = flag("ro");
  d.has_user_message = flag("m");
  return d;
}

std::string schema_descriptor() {
  // name:kind:indexed:tokenizer:record:norms:stored:fast for each field.
  return "chat-index schema 2\n"
         "session_id:text:1:raw:basic:1:1:0\n"
         "transcript_path:text:1:raw:basic:1:1:0\n"
         "document_kind:text:1:raw:basic:1:0:0\n"
         "title:text:1:default:positions:1:0:0\n"
         "display_title:text:0:-:-:-:1:0\n"
         "user_body:text:1:default:positions:1:1:0\n"
         "assistant_body:text:1:default:positions:1:1:0\n"
         "tool_title:text:1:default:positions:1:1:0\n"
         "companion_id:text:1:raw:basic:1:1:0\n"
         "created_at:u64:0:-:-:0:1:1\n"
         "updated_at:u64:0:-:-:0:1:1\n"
         "transcript_revision:u64:0:-:-:0:1:1\n"
         "is_hidden:bool:1:-:-:1:1:1\n"
         "is_root:bool:1:-:-:1:1:1\n"
         "has_user_message:bool:1:-:-:1:1:1\n"
         "columns:session_id,updated_at\n";
}

// ---- segments ----------------------------------------------------------------

fs::path SegmentStore::segment_path(std::uint64_t number) const {
  char name[40];
  std::snprintf(name, sizeof name, "segment-%012llu", static_cast<unsigned long long>(number));
  return dir_ / name;
}

std::vector<SegmentStore::Segment> SegmentStore::list_segments() const {
  std::vector<Segment> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename();
    if (!name.starts_with("segment-") || name.size() != 20 || !entry.is_directory()) continue;
    std::uint64_t number = 0;
    bool digits = true;
    for (char c : name.substr(8)) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    number = std::stoull(name.substr(8));
    out.push_back(Segment{number, entry.path(), 0});
  }
  std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.number < b.number; });
  return out;
}

common::Result<std::unique_ptr<SegmentStore>> SegmentStore::open(const fs::path& dir) {
  const fs::path schema_path = dir / kSchemaFile;
  std::error_code ec;
  if (fs::exists(schema_path, ec)) {
    auto text = read_whole_file(schema_path);
    if (!text) return std::move(text).error();
    if (*text != schema_descriptor()) return Error("schema does not match");
  } else {
    // A half-written segment from a crash is dropped before the schema
    // exists only when there is none; otherwise they are kept as they are.
    std::ofstream out(schema_path.string() + ".tmp", std::ios::binary | std::ios::trunc);
    out << schema_descriptor();
    out.close();
    if (!out || std::rename((schema_path.string() + ".tmp").c_str(), schema_path.c_str()) != 0)
      return Error("index schema could not be written");
  }
  std::unique_ptr<SegmentStore> store(new SegmentStore(dir));
  // Segments still being written when the process ended were never renamed
  // into place; they hold nothing committed.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename();
    if (name.starts_with("segment-") && name.ends_with(".tmp")) fs::remove_all(entry.path(), ec);
  }
  try {
    for (const auto& s : store->list_segments()) {
      store->next_number_ = std::max(store->next_number_, s.number + 1);
      store->note_holders(s.path, s.number);
    }
  } catch (const Xapian::Error& e) { return Error(e.get_msg()); }
  if (auto s = store->reload(); !s) return std::move(s).error();
  return store;
}

std::shared_ptr<const SegmentStore::View> SegmentStore::view() {
  std::shared_ptr<const Published> published;
  {
    std::lock_guard lock(published_mutex_);
    published = published_;
  }
  std::lock_guard lock(reader_mutex_);
  if (!published || published == built_from_) return view_;
  try {
    auto view = std::make_shared<View>();
    std::map<fs::path, std::pair<std::uint64_t, Xapian::Database>> open;
    for (const auto& [path, deletes] : published->segments) {
      auto known = open_.find(path);
      // A segment with new deletes is opened afresh: the view sees them.
      Xapian::Database db = known != open_.end() && known->second.first == deletes ? known->second.second
                                                                                   : Xapian::Database(path.string());
      view->database.add_database(db);
      ++view->segments;
      open.emplace(path, std::make_pair(deletes, std::move(db)));
    }
    open_ = std::move(open);
    built_from_ = published;
    view_ = std::move(view);
  } catch (const Xapian::Error&) {
    // The view before stays in use.
  }
  return view_;
}

std::size_t SegmentStore::segment_count() {
  std::lock_guard lock(published_mutex_);
  return published_ ? published_->segments.size() : 0;
}

common::Status SegmentStore::reload() {
  auto published = std::make_shared<Published>();
  std::shared_ptr<const Published> before;
  {
    std::lock_guard lock(published_mutex_);
    before = published_;
  }
  try {
    for (const auto& s : list_segments()) {
      const bool known = before && std::any_of(before->segments.begin(), before->segments.end(),
                                               [&](const auto& p) { return p.first == s.path; });
      // A new segment must open before readers are sent to it.
      if (!known) Xapian::Database check(s.path.string());
      auto it = deletes_.find(s.number);
      published->segments.emplace_back(s.path, it == deletes_.end() ? 0 : it->second);
    }
  } catch (const Xapian::Error& e) { return Error(e.get_msg()); }
  std::lock_guard lock(published_mutex_);
  published_ = std::move(published);
  return {};
}

std::vector<SegmentStore::Segment> SegmentStore::segments() {
  auto out = list_segments();
  for (auto& s : out) {
    try {
      Xapian::Database db(s.path.string());
      // Deleted documents still take room until a merge.
      s.documents = db.get_lastdocid();
    } catch (const Xapian::Error&) { s.documents = 0; }
  }
  return out;
}

void SegmentStore::note_holders(const fs::path& segment, std::uint64_t number) {
  Xapian::Database db(segment.string());
  const std::string prefix(kPrefixes[static_cast<std::size_t>(Field::TranscriptPath)]);
  for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix); ++it) holders_[*it].insert(number);
}

std::vector<SegmentStore::Segment> SegmentStore::segments_holding(const std::set<std::string>& paths) {
  auto all = list_segments();
  if (!holders_valid_) return all;
  std::set<std::uint64_t> numbers;
  for (const auto& path : paths) {
    auto it = holders_.find(field_term(Field::TranscriptPath, path));
    if (it != holders_.end()) numbers.insert(it->second.begin(), it->second.end());
  }
  std::vector<Segment> out;
  for (auto& s : all)
    if (numbers.count(s.number)) out.push_back(std::move(s));
  return out;
}

void SegmentStore::drop_pending() {
  pending_.reset();
  pending_paths_.clear();
  pending_broken_ = false;
  std::error_code ec;
  fs::remove_all(segment_path(next_number_).string() + ".tmp", ec);
}

common::Status SegmentStore::add(const std::vector<ChatDocument>& docs) {
  if (docs.empty()) return {};
  try {
    if (!pending_) {
      const std::string tmp = segment_path(next_number_).string() + ".tmp";
      pending_.emplace(tmp, Xapian::DB_CREATE_OR_OVERWRITE);
    }
    for (const auto& doc : docs) {
      pending_->add_document(to_engine_document(doc));
      pending_paths_.insert(field_term(Field::TranscriptPath, doc.transcript_path));
    }
    return {};
  } catch (const Xapian::Error& e) {
    pending_broken_ = true;
    return Error(e.get_msg());
  }
}

common::Status SegmentStore::commit(const std::set<std::string>& deleted_paths,
                                    const std::vector<ChatDocument>& added) {
  if (auto s = add(added); !s) {
    drop_pending();
    return s;
  }
  return commit(deleted_paths);
}

common::Status SegmentStore::commit(const std::set<std::string>& deleted_paths) {
  if (pending_broken_) {
    drop_pending();
    return Error("a document was refused");
  }
  try {
    if (!deleted_paths.empty()) {
      for (const auto& s : segments_holding(deleted_paths)) {
        Xapian::WritableDatabase db(s.path.string(), Xapian::DB_OPEN);
        bool changed = false;
        for (const auto& path : deleted_paths) {
          const std::string term = field_term(Field::TranscriptPath, path);
          if (db.term_exists(term)) {
            db.delete_document(term);
            changed = true;
          }
        }
        if (changed) {
          db.commit();
          ++deletes_[s.number];
        }
      }
      for (const auto& path : deleted_paths) holders_.erase(field_term(Field::TranscriptPath, path));
    }
    if (pending_) {
      const fs::path final_path = segment_path(next_number_);
      pending_->commit();
      pending_->close();
      pending_.reset();
      std::error_code ec;
      fs::rename(final_path.string() + ".tmp", final_path, ec);
      if (ec) {
        holders_valid_ = false;
        drop_pending();
        return Error(ec.message());
      }
      for (const auto& term : pending_paths_) holders_[term].insert(next_number_);
      pending_paths_.clear();
      ++next_number_;
    }
    return {};
  } catch (const Xapian::Error& e) {
    holders_valid_ = false;
    drop_pending();
    return Error(e.get_msg());
  }
}

std::optional<std::uint64_t> SegmentStore::segment_bytes(const Segment& segment) {
  std::uint64_t size = 0;
  std::error_code ec;
  for (const auto& file : fs::recursive_directory_iterator(segment.path, ec)) {
    std::error_code size_ec;
    auto n = file.is_regular_file(size_ec) ? file.file_size(size_ec) : 0;
    // A file that went away in between counts as empty.
    if (size_ec && size_ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!size_ec) size += n;
  }
  return size;
}

common::Status SegmentStore::merge(const std::vector<Segment>& chosen) {
  try {
    Xapian::Database sources;
    for (const auto& s : chosen) sources.add_database(Xapian::Database(s.path.string()));
    const fs::path final_path = segment_path(next_number_);
    const fs::path tmp = final_path.string() + ".tmp";
    sources.compact(tmp.string(), Xapian::DBCOMPACT_MULTIPASS);
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) return Error(ec.message());
    std::set<std::uint64_t> merged;
    for (const auto& s : chosen) merged.insert(s.number);
    for (auto& [term, numbers] : holders_) {
      const auto before = numbers.size();
      std::erase_if(numbers, [&](std::uint64_t n) { return merged.count(n) > 0; });
      if (numbers.size() != before) numbers.insert(next_number_);
    }
    ++next_number_;
    for (const auto& s : chosen) fs::remove_all(s.path, ec);
    return {};
  } catch (const Xapian::Error& e) {
    holders_valid_ = false;
    return Error(e.get_msg());
  }
}

}  // namespace chat_indexer
