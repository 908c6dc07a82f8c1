#include "chat-indexer/src/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "chat-indexer/src/ascii.hpp"
#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/journal.hpp"
#include "chat-indexer/src/ledger.hpp"
#include "chat-indexer/src/pair_filters.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;

struct SegmentStore::Writer : Xapian::WritableDatabase {
  using Xapian::WritableDatabase::WritableDatabase;
};

SegmentStore::SegmentStore(fs::path dir)
    : dir_(std::move(dir)),
      pair_writer_(std::make_unique<PairFilterWriter>(dir_ / kPairFiltersFile)),
      pair_reader_(std::make_unique<PairFilterReader>(dir_ / kPairFiltersFile)) {}
SegmentStore::~SegmentStore() = default;
using common::Error;

namespace {

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "session_id", "transcript_path",     "document_kind", "title",        "display_title",
    "user_body",  "assistant_body",      "tool_title",    "companion_id", "created_at",
    "updated_at", "transcript_revision", "is_hidden",     "is_root",      "has_user_message"};

// Engine term prefixes, one per indexed field.
constexpr std::array<std::string_view, kFieldCount> kPrefixes = {"Q",  "XP", "XK", "XT", "",   "XU", "XA", "XO",
                                                                 "XC", "",   "",   "",   "XH", "XR", "XM"};

const std::string kNoText;
constexpr std::size_t kMaxTermBytes = 200;  // the engine refuses terms past 245 bytes
constexpr std::size_t kChunkBytes = 32768;
constexpr std::size_t kTitleChars = 512;
constexpr const char* kSchemaFile = "chat-index-schema";
// Records of version 2 hold the body texts; from version 3 on, each body
// text is in a column of its own (see to_engine_document).
constexpr char kRecordWithBodies = '\x02';
constexpr char kStoredVersion = '\x03';
bool is_compact_record(std::string_view data) {
  return !data.empty() && (data[0] == kRecordWithBodies || data[0] == kStoredVersion);
}

void put_varint(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

bool get_varint(std::string_view& in, std::uint64_t& n) {
  n = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::string cut_chars(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) unicode::next(s, i);
  return std::string(s.substr(0, i));
}

// Texts of one role into chunks of at most 32768 bytes.
std::vector<std::string> chunk_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> chunks;
  TextChunker chunker([&chunks](std::string&& chunk) { chunks.push_back(std::move(chunk)); });
  for (const auto& text : texts) chunker.add(text);
  chunker.finish();
  return chunks;
}

void index_text(Xapian::Document& doc, Field f, std::string_view text, std::vector<std::uint64_t>* pairs = nullptr) {
  // A token is lower-case and shorter than 40 bytes: its term is the field's
  // prefix and the token (what field_term gives). Word positions would be
  // most of the index; a phrase is checked against the stored text instead
  // (phrase_query).
  std::string term(kPrefixes[static_cast<std::size_t>(f)]);
  const std::size_t prefix = term.size();
  std::uint64_t previous = 0;
  bool first = true;
  for_each_token(text, [&](std::size_t, std::size_t, std::string_view lowered) {
    term.resize(prefix);
    term += lowered;
    doc.add_term(term);
    if (!pairs) return;
    const std::uint64_t hash = fnv1a_64(kFnvOffsetBasis, lowered);
    if (!first) pairs->push_back(pair_hash(previous, hash));
    previous = hash;
    first = false;
  });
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
  for_each_token(text, [&](std::size_t start, std::size_t end, std::string_view lowered) {
    tokens.push_back(Token{std::string(lowered), start, end});
  });
  return tokens;
}

namespace {

// Whether text[at, at + key.size()) is `key` (lower-case) in any case.
bool ascii_equal_at(std::string_view text, std::size_t at, std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i)
    if (ascii::lower(text[at + i]) != key[i]) return false;
  return true;
}

// holds_phrase for a text and a phrase all in ASCII, where every token is a
// run of letters and digits: the phrase's longest token is searched for,
// and the tokens around each find compared.
bool holds_ascii_phrase(std::string_view text, const std::vector<std::string>& phrase) {
  std::size_t anchor = 0;
  for (std::size_t k = 1; k < phrase.size(); ++k)
    if (phrase[k].size() > phrase[anchor].size()) anchor = k;
  const std::string& key = phrase[anchor];
  auto is_token = [&](std::size_t start, std::size_t end, const std::string& token) {
    return end - start == token.size() && ascii_equal_at(text, start, token);
  };
  for (std::size_t at = ascii::find(text, key, 0, ascii::Case::either); at != std::string_view::npos;
       at = ascii::find(text, key, at + 1, ascii::Case::either)) {
    const std::size_t end = at + key.size();
    if ((at > 0 && ascii::is_alnum(text[at - 1])) || (end < text.size() && ascii::is_alnum(text[end]))) continue;
    // The tokens before the find, nearest first (runs of 40 bytes or more
    // are no tokens), then the ones after it.
    bool holds = true;
    std::size_t i = at;
    for (std::size_t k = anchor; k-- > 0 && holds;) {
      std::size_t token_end = 0, token_start = 0;
      do {
        while (i > 0 && !ascii::is_alnum(text[i - 1])) --i;
        token_end = i;
        while (i > 0 && ascii::is_alnum(text[i - 1])) --i;
        token_start = i;
      } while (token_end > token_start && token_end - token_start >= 40);
      holds = token_end > token_start && is_token(token_start, token_end, phrase[k]);
    }
    i = end;
    for (std::size_t k = anchor + 1; k < phrase.size() && holds; ++k) {
      std::size_t token_start = 0, token_end = 0;
      do {
        while (i < text.size() && !ascii::is_alnum(text[i])) ++i;
        token_start = i;
        while (i < text.size() && ascii::is_alnum(text[i])) ++i;
        token_end = i;
      } while (token_end > token_start && token_end - token_start >= 40);
      holds = token_end > token_start && is_token(token_start, token_end, phrase[k]);
    }
    if (holds) return true;
  }
  return false;
}

}  // namespace

bool holds_phrase(std::string_view text, const std::vector<std::string>& phrase) {
  const std::size_t n = phrase.size();
  if (n == 0) return true;
  if (ascii::is_ascii(text) &&
      std::all_of(phrase.begin(), phrase.end(), [](const auto& t) { return ascii::is_ascii(t); }))
    return holds_ascii_phrase(text, phrase);
  // Each token of the text stands for the first phrase token equal to it (n
  // for none); the phrase is found where the last n of them are the
  // phrase's own, which also handles a phrase that repeats a token.
  std::vector<std::size_t> own(n);
  for (std::size_t k = 0; k < n; ++k) {
    own[k] = k;
    for (std::size_t j = 0; j < k; ++j)
      if (phrase[j] == phrase[k]) {
        own[k] = j;
        break;
      }
  }
  std::vector<std::size_t> window(n, n);
  std::size_t at = 0, seen = 0;
  bool found = false;
  std::string lowered;
  for_each_token_span(text, [&](std::size_t start, std::size_t end, bool ascii) {
    const std::string_view token = text.substr(start, end - start);
    std::size_t id = n;
    if (!ascii) lower_token(token, false, lowered);
    for (std::size_t k = 0; k < n && id == n; ++k) {
      if (own[k] != k) continue;
      if (ascii ? phrase[k].size() == token.size() && ascii_token_starts_with(token, phrase[k]) : phrase[k] == lowered)
        id = k;
    }
    window[at] = id;
    at = at + 1 == n ? 0 : at + 1;
    if (++seen < n || id != own[n - 1]) return true;
    for (std::size_t k = 0; k < n; ++k)
      if (window[(at + k) % n] != own[k]) return true;
    found = true;
    return false;
  });
  return found;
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

void TextChunker::add_piece(std::string_view piece) {
  if (!current_.empty() && current_.size() + 1 + piece.size() > kChunkBytes) {
    emit_(std::move(current_));
    current_.clear();
  }
  if (!current_.empty()) current_ += '\n';
  current_ += piece;
}

void TextChunker::add(std::string_view text) {
  while (text.size() > kChunkBytes) {
    std::size_t cut = kChunkBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) {
      cut = 1;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    add_piece(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  add_piece(text);
}

void TextChunker::finish() {
  if (!current_.empty()) emit_(std::move(current_));
  current_.clear();
}

ChatDocument shared_document_fields(std::string_view path, const TranscriptMeta& meta, bool has_user_message) {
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
  shared.has_user_message = has_user_message;
  return shared;
}

std::vector<ChatDocument> build_transcript_documents(std::string_view path, const TranscriptContent& content) {
  const ChatDocument shared = shared_document_fields(path, content.meta, content.has_user_message);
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
  index_text(doc, Field::Title, d.title);
  std::vector<std::uint64_t> pairs;
  index_text(doc, Field::UserBody, d.user_body, &pairs);
  index_text(doc, Field::AssistantBody, d.assistant_body, &pairs);
  index_text(doc, Field::ToolTitle, d.tool_title, &pairs);
  if (!pairs.empty()) doc.add_value(kBodyPairsSlot, pairs_filter(pairs));
  doc.add_value(kSessionIdSlot, d.session_id);
  std::string updated(8, '\0');
  for (int i = 0; i < 8; ++i) updated[i] = static_cast<char>(d.updated_at >> (56 - 8 * i));
  doc.add_value(kUpdatedAtSlot, updated);
  // The body texts are columns of their own, which the engine keeps as they
  // are, where it compresses the record: a phrase check reads a body without
  // inflating anything, and writing one deflates nothing.
  for (auto [slot, text] : {std::pair{kUserBodySlot, &d.user_body}, std::pair{kAssistantBodySlot, &d.assistant_body},
                            std::pair{kToolTitleSlot, &d.tool_title}})
    if (!text->empty()) doc.add_value(slot, *text);
  // Stored fields: a version byte, then each text as its length and bytes
  // (the bodies empty), the numbers, and the flags; a hit reads them without
  // a parser.
  std::string stored;
  stored.reserve(32 + d.session_id.size() + d.transcript_path.size() + d.display_title.size() + d.companion_id.size());
  stored += kStoredVersion;
  for (const std::string* text :
       {&d.session_id, &d.transcript_path, &d.display_title, &kNoText, &kNoText, &kNoText, &d.companion_id}) {
    put_varint(stored, text->size());
    stored += *text;
  }
  for (std::uint64_t n : {d.created_at, d.updated_at, d.transcript_revision}) put_varint(stored, n);
  stored += static_cast<char>((d.is_hidden ? 1 : 0) | (d.is_root ? 2 : 0) | (d.has_user_message ? 4 : 0));
  doc.set_data(stored);
  return doc;
}

std::uint64_t updated_at_column(const Xapian::Document& doc) { return updated_at_value(doc.get_value(kUpdatedAtSlot)); }

std::uint64_t updated_at_value(std::string_view v) {
  if (v.size() != 8) return 0;
  std::uint64_t out = 0;
  for (unsigned char c : v) out = out << 8 | c;
  return out;
}

namespace {

// The texts of the compact stored record, in their order.
constexpr std::size_t kStoredTexts = 7;
std::array<std::string* const, kStoredTexts> stored_texts(ChatDocument& d) {
  return {&d.session_id,     &d.transcript_path, &d.display_title, &d.user_body,
          &d.assistant_body, &d.tool_title,      &d.companion_id};
}

// The column of a body field's text.
std::optional<Xapian::valueno> body_slot(Field f) {
  switch (f) {
    case Field::UserBody: return kUserBodySlot;
    case Field::AssistantBody: return kAssistantBodySlot;
    case Field::ToolTitle: return kToolTitleSlot;
    default: break;
  }
  return std::nullopt;
}

// The place in that order of a text field's stored text (the title's is
// display_title, which holds the same text in the one document that
// indexes it).
std::size_t stored_text_index(Field f) {
  switch (f) {
    case Field::Title: return 2;
    case Field::UserBody: return 3;
    case Field::AssistantBody: return 4;
    case Field::ToolTitle: return 5;
    default: break;
  }
  return kStoredTexts;
}

// One text of a compact stored record, read in place; nullopt when the
// record is not compact or is cut short.
std::optional<std::string_view> compact_stored_text(std::string_view data, std::size_t index) {
  if (!is_compact_record(data) || index >= kStoredTexts) return std::nullopt;
  data.remove_prefix(1);
  for (std::size_t i = 0;; ++i) {
    std::uint64_t n = 0;
    if (!get_varint(data, n) || n > data.size()) return std::nullopt;
    if (i == index) return data.substr(0, n);
    data.remove_prefix(n);
  }
}

// The documents the conjunction of a phrase's terms finds, kept when the
// field's stored text holds the phrase. In a conjunction the engine asks
// check() of each candidate; next() and skip_to() walk the postings of the
// phrase's rarest term. Clones share the verdicts, so the rounds and
// windows of one search read each candidate once.
class PhraseCheck final : public Xapian::PostingSource {
 public:
  // Per database (by its identity), per document: whether it holds the phrase.
  using Verdicts = std::map<std::string, std::unordered_map<Xapian::docid, bool>>;

  PhraseCheck(Field field, std::vector<std::string> tokens, std::shared_ptr<Verdicts> verdicts, SearchAids aids)
      : field_(field), tokens_(std::move(tokens)), verdicts_(std::move(verdicts)), aids_(std::move(aids)) {
    for (std::size_t i = 1; i < tokens_.size(); ++i)
      pairs_.push_back(pair_hash(fnv1a_64(kFnvOffsetBasis, tokens_[i - 1]), fnv1a_64(kFnvOffsetBasis, tokens_[i])));
  }

  Xapian::PostingSource* clone() const override { return new PhraseCheck(field_, tokens_, verdicts_, aids_); }

  void init(const Xapian::Database& db) override {
    db_ = db;
    // Documents of different databases share numbers.
    const std::string uuid = db.get_uuid();
    verdicts_here_ = uuid.empty() ? nullptr : &(*verdicts_)[uuid];
    file_filters_ = aids_.pair_filters && !uuid.empty() && aids_.pair_filters->database_uuid() == uuid
                        ? aids_.pair_filters.get()
                        : nullptr;
    file_reads_ = {};
    rarest_.clear();
    documents_ = rarest_count_ = db.get_doccount();
    for (const auto& token : tokens_) {
      std::string term = field_term(field_, token);
      const Xapian::doccount count = db.get_termfreq(term);
      if (rarest_.empty() || count < rarest_count_) {
        rarest_ = std::move(term);
        rarest_count_ = count;
      }
    }
    postings_ = db.postlist_begin(rarest_);
    if (const auto slot = body_slot(field_)) {
      body_ = db.valuestream_begin(*slot);
      body_end_ = db.valuestream_end(*slot);
      filters_ = db.valuestream_begin(kBodyPairsSlot);
      filters_end_ = db.valuestream_end(kBodyPairsSlot);
    }
    body_started_ = filters_started_ = false;
    body_at_ = filters_at_ = 0;
    current_ = 0;
    started_ = matched_ = false;
    at_end_ = rarest_count_ == 0;
  }

  // Reported as matching every document, so that in a conjunction the engine
  // drives with the terms and only asks check() of their common documents.
  Xapian::doccount get_termfreq_min() const override { return 0; }
  Xapian::doccount get_termfreq_est() const override { return documents_; }
  Xapian::doccount get_termfreq_max() const override { return documents_; }
  Xapian::docid get_docid() const override { return current_; }
  bool at_end() const override { return at_end_; }

  void next(double) override { advance(current_ + 1); }

  void skip_to(Xapian::docid did, double) override {
    if (started_ && did <= current_) {
      if (matched_) return;
      did = current_ + 1;
    }
    advance(did);
  }

  bool check(Xapian::docid did, double) override {
    started_ = true;
    current_ = did;
    matched_ = holds(did);
    // A miss leaves the position undecided: next() goes on after `did`.
    return matched_;
  }

 private:
  void advance(Xapian::docid from) {
    started_ = true;
    matched_ = false;
    // An iterator at its end must not be moved.
    if (postings_ != db_.postlist_end(rarest_)) postings_.skip_to(from);
    for (; postings_ != db_.postlist_end(rarest_); ++postings_) {
      if (holds(*postings_)) {
        current_ = *postings_;
        matched_ = true;
        return;
      }
    }
    at_end_ = true;
  }

  bool holds(Xapian::docid did) {
    if (verdicts_here_) {
      auto it = verdicts_here_->find(did);
      if (it != verdicts_here_->end()) return it->second;
    }
    SearchPhases* const phases = aids_.phases;
    if (phases) ++phases->phrase_checks;
    const bool found = filters_pass(did) && text_holds(did);
    if (verdicts_here_) verdicts_here_->emplace(did, found);
    return found;
  }

  // Whether the filter of the bodies' pairs lets `did` through (a document
  // without one does): from the pairs file where it has the document's,
  // else from the column, which the engine streams in ascending order.
  bool filters_pass(Xapian::docid did) {
    if (!body_slot(field_)) return true;
    SearchPhases* const phases = aids_.phases;
    const auto started = phases ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    std::optional<bool> pass;
    if (file_filters_) {
      pass = file_filters_->may_hold(static_cast<std::uint32_t>(did), pairs_, file_reads_);
      if (phases && pass) ++phases->file_filters;
    }
    if (!pass && filters_ != filters_end_ && (!filters_started_ || did > filters_at_)) {
      filters_started_ = true;
      filters_at_ = did;
      filters_.skip_to(did);
      if (filters_ != filters_end_ && filters_.get_docid() == did) {
        pass = pairs_hold(*filters_, pairs_);
        if (phases) ++phases->column_filters;
      }
    }
    if (phases) {
      phases->filters += std::chrono::steady_clock::now() - started;
      if (pass == false) ++phases->filter_rejects;
    }
    return pass.value_or(true);
  }

  // Whether the field's stored text of `did` holds the phrase.
  bool text_holds(Xapian::docid did) {
    SearchPhases* const phases = aids_.phases;
    const auto started = phases ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const bool found = read_text_holds(did);
    if (phases) {
      ++phases->text_scans;
      phases->texts += std::chrono::steady_clock::now() - started;
    }
    return found;
  }

  bool read_text_holds(Xapian::docid did) {
    // The engine asks in ascending order: the body columns are read as a
    // stream.
    if (body_ != body_end_ && (!body_started_ || did > body_at_)) {
      body_started_ = true;
      body_at_ = did;
      body_.skip_to(did);
      if (body_ != body_end_ && body_.get_docid() == did) return holds_phrase(*body_, tokens_);
    }
    // The title, a record of an earlier version, or a body asked for out of
    // order.
    const Xapian::Document doc = db_.get_document(did, Xapian::DOC_ASSUME_VALID);
    if (const auto slot = body_slot(field_)) {
      const std::string body = doc.get_value(*slot);
      if (!body.empty()) return holds_phrase(body, tokens_);
    }
    const std::string data = doc.get_data();
    const std::size_t index = stored_text_index(field_);
    if (auto text = compact_stored_text(data, index)) return holds_phrase(*text, tokens_);
    if (index < kStoredTexts) {
      ChatDocument d = stored_fields(doc);
      return holds_phrase(*stored_texts(d)[index], tokens_);
    }
    return false;
  }

  Field field_;
  std::vector<std::string> tokens_;
  std::shared_ptr<Verdicts> verdicts_;
  Xapian::Database db_;
  std::unordered_map<Xapian::docid, bool>* verdicts_here_ = nullptr;
  std::string rarest_;
  Xapian::doccount rarest_count_ = 0, documents_ = 0;
  Xapian::PostingIterator postings_;
  Xapian::docid current_ = 0;
  bool started_ = false, matched_ = false, at_end_ = true;
  std::vector<std::uint64_t> pairs_;  // of neighbouring phrase tokens
  Xapian::ValueIterator body_, body_end_, filters_, filters_end_;
  Xapian::docid body_at_ = 0, filters_at_ = 0;  // the last document asked of each stream
  bool body_started_ = false, filters_started_ = false;
  SearchAids aids_;
  const PairFilters* file_filters_ = nullptr;  // the pairs file, when it copies this database
  PairFilters::Reads file_reads_;
};

}  // namespace

Xapian::Query phrase_query(Field field, const std::vector<std::string>& tokens, const SearchAids& aids) {
  std::vector<Xapian::Query> terms;
  for (const auto& token : tokens) terms.emplace_back(field_term(field, token));
  // The engine scores a phrase as the conjunction of its terms; the check
  // adds no weight.
  auto* check = new PhraseCheck(field, tokens, std::make_shared<PhraseCheck::Verdicts>(), aids);
  return Xapian::Query(Xapian::Query::OP_FILTER, Xapian::Query(Xapian::Query::OP_AND, terms.begin(), terms.end()),
                       Xapian::Query(check->release()));
}

ChatDocument stored_fields(const Xapian::Document& doc, bool* bodies_left) {
  const std::string data = doc.get_data();
  if (is_compact_record(data)) {
    ChatDocument d;
    std::string_view rest(data);
    rest.remove_prefix(1);
    for (std::string* text : stored_texts(d)) {
      std::uint64_t n = 0;
      if (!get_varint(rest, n) || n > rest.size()) return ChatDocument{};
      text->assign(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    for (std::uint64_t* n : {&d.created_at, &d.updated_at, &d.transcript_revision})
      if (!get_varint(rest, *n)) return ChatDocument{};
    if (rest.size() != 1) return ChatDocument{};
    d.is_hidden = rest[0] & 1;
    d.is_root = rest[0] & 2;
    d.has_user_message = rest[0] & 4;
    if (data[0] == kStoredVersion && bodies_left) {
      *bodies_left = true;
    } else if (data[0] == kStoredVersion) {
      d.user_body = doc.get_value(kUserBodySlot);
      d.assistant_body = doc.get_value(kAssistantBodySlot);
      d.tool_title = doc.get_value(kToolTitleSlot);
    }
    return d;
  }
  // Documents written by earlier versions hold their fields as JSON.
  ChatDocument d;
  auto j = nlohmann::json::parse(data, nullptr, false);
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

namespace {

constexpr const char* kEngineDir = "engine";
constexpr const char* kSegmentsKey = "chat-index-segments";

// Each entry of `dir` (not below it). A range-for over a directory iterator
// throws from its increment, which the error code given to the constructor
// does not cover: an entry someone made unreadable must not end the program.
// The walk's own error, if any, is returned.
std::error_code for_each_entry(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  return ec;
}

// Segment directories of earlier versions: "segment-" and twelve digits.
std::vector<std::pair<std::uint64_t, fs::path>> old_segment_dirs(const fs::path& dir) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  std::error_code ec;
  for_each_entry(dir, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("segment-") || name.size() != 20 || !entry.is_directory(ec)) return;
    if (!std::all_of(name.begin() + 8, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    out.emplace_back(std::stoull(name.substr(8)), entry.path());
  });
  std::sort(out.begin(), out.end());
  return out;
}

// The bytes of a database's files. The engine keeps its files at the top of
// its folder; anything else found there (a folder someone made, unreadable or
// not) is no part of it and is not walked. An entry whose size cannot be
// read is an error that names it.
common::Result<std::uint64_t> directory_bytes(const fs::path& dir) {
  std::uint64_t size = 0;
  std::optional<Error> failed;
  const std::error_code walked = for_each_entry(dir, [&](const fs::directory_entry& entry) {
    struct stat st {};
    if (failed) return;
    if (::lstat(entry.path().c_str(), &st) != 0) {
      failed = Error(std::strerror(errno)).context(entry.path().string());
      return;
    }
    if (S_ISREG(st.st_mode)) size += static_cast<std::uint64_t>(st.st_size);
  });
  if (walked) return Error(walked.message()).context(dir.string());
  if (failed) return *std::move(failed);
  return size;
}

std::uint64_t bytes_or(const common::Result<std::uint64_t>& measured, std::uint64_t otherwise) {
  return measured ? *measured : otherwise;
}

// The engine opens its files by name, following links and waiting on a FIFO
// for good: before it opens or reopens the database, every name in its folder
// must be a regular file (or a folder, which the engine never opens).
common::Status engine_files_are_plain(const fs::path& engine) {
  // The folder itself as well: through a link at its name the engine would
  // write its files wherever the link points.
  struct stat folder {};
  if (::lstat(engine.c_str(), &folder) == 0 && !S_ISDIR(folder.st_mode))
    return Error("not a folder").context(engine.string());
  std::optional<Error> refused;
  const std::error_code walked = for_each_entry(engine, [&](const fs::directory_entry& entry) {
    struct stat st {};
    if (refused) return;
    if (::lstat(entry.path().c_str(), &st) != 0) {
      if (errno != ENOENT) refused = Error(std::strerror(errno)).context(entry.path().string());
      return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      refused = Error("not a regular file").context(entry.path().string());
  });
  if (walked && walked != std::errc::no_such_file_or_directory) return Error(walked.message()).context(engine.string());
  if (refused) return *std::move(refused);
  return {};
}

// The database before a rewrite, renamed back to its name: what is renamed
// must be the folder that was looked at (no link, nothing swapped in between),
// and it is looked at as the engine's own folder is before the engine opens it.
common::Status put_back_in_place(const fs::path& before, const fs::path& engine) {
  const int held = ::open(before.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return Error(std::strerror(errno)).context(before.string());
  struct stat looked {
  }, placed{};
  const bool folder = ::fstat(held, &looked) == 0;
  ::close(held);
  if (!folder) return Error(std::strerror(errno)).context(before.string());
  if (auto plain = engine_files_are_plain(before); !plain) return plain;
  if (std::rename(before.c_str(), engine.c_str()) != 0) return Error(std::strerror(errno)).context(engine.string());
  if (::lstat(engine.c_str(), &placed) != 0 || placed.st_dev != looked.st_dev || placed.st_ino != looked.st_ino)
    return Error("replaced while it was put back").context(engine.string());
  return engine_files_are_plain(engine);
}

std::uint64_t text_bytes(const ChatDocument& d) {
  return d.title.size() + d.display_title.size() + d.user_body.size() + d.assistant_body.size() + d.tool_title.size();
}

}  // namespace

std::string SegmentStore::encode_segments(const std::vector<Segment>& segments, std::uint64_t next) const {
  std::string out = "next " + std::to_string(next) + "\n";
  for (const auto& s : segments)
    out += std::to_string(s.number) + " " + std::to_string(s.documents) + " " + std::to_string(s.bytes) + "\n";
  return out;
}

bool SegmentStore::decode_segments(const std::string& text) {
  std::vector<Segment> segments;
  std::uint64_t next = 1;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    unsigned long long a = 0, b = 0, c = 0;
    if (first) {
      if (std::sscanf(line.c_str(), "next %llu", &a) != 1) return false;
      next = a;
      first = false;
    } else {
      if (std::sscanf(line.c_str(), "%llu %llu %llu", &a, &b, &c) != 3) return false;
      segments.push_back(Segment{a, b, c});
    }
  }
  segments_ = std::move(segments);
  next_number_ = next;
  return true;
}

common::Result<std::unique_ptr<SegmentStore>> SegmentStore::open(const fs::path& dir) {
  const fs::path schema_path = dir / kSchemaFile;
  std::error_code ec;
  if (fs::symlink_status(schema_path, ec).type() != fs::file_type::not_found) {
    auto text = read_whole_file(schema_path);
    if (!text) return std::move(text).error();
    if (*text != schema_descriptor()) return Error("schema does not match");
  } else {
    const fs::path tmp = schema_path.string() + ".tmp";
    auto fd = create_fresh_file(tmp);
    if (!fd) return std::move(fd).error().context("index schema could not be written");
    auto written = write_all(*fd, schema_descriptor());
    ::close(*fd);
    if (!written) return std::move(written).error().context("index schema could not be written");
    if (std::rename(tmp.c_str(), schema_path.c_str()) != 0)
      return Error(std::strerror(errno)).context("index schema could not be written");
  }
  std::unique_ptr<SegmentStore> store(new SegmentStore(dir));
  const fs::path engine = dir / kEngineDir;
  // Work that never reached its rename holds nothing committed.
  for_each_entry(dir, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename();
    if ((name.starts_with("segment-") || name.starts_with(kEngineDir) || name.starts_with(kPairFiltersFile)) &&
        name.ends_with(".tmp"))
      fs::remove_all(entry.path(), ec);
  });
  if (auto plain = engine_files_are_plain(engine); !plain) return std::move(plain).error();
  try {
    const auto old = old_segment_dirs(dir);
    if (!old.empty() && !fs::exists(engine, ec)) {
      Xapian::Database sources;
      std::vector<Segment> segments;
      std::uint64_t next = 1;
      for (const auto& [number, path] : old) {
        Xapian::Database db(path.string());
        sources.add_database(db);
        segments.push_back(Segment{number, db.get_lastdocid(), bytes_or(directory_bytes(path), 0)});
        next = std::max(next, number + 1);
      }
      const std::string tmp = engine.string() + ".tmp";
      sources.compact(tmp, Xapian::DBCOMPACT_MULTIPASS);
      Xapian::WritableDatabase folded(tmp, Xapian::DB_OPEN);
      folded.set_metadata(kSegmentsKey, store->encode_segments(segments, next));
      folded.commit();
      folded.close();
      fs::rename(tmp, engine, ec);
      if (ec) return Error(ec.message());
    }
    // Once the one database holds them, the old directories are only waste
    // (also when a crash came between the rename and their removal).
    for (const auto& [number, path] : old) fs::remove_all(path, ec);
    // A rewrite that was being put in place: the database before it is
    // whole until the new one has taken its name.
    const fs::path before = engine.string() + ".old";
    if (fs::exists(before, ec)) {
      if (fs::exists(engine, ec))
        fs::remove_all(before, ec);
      else if (auto restored = put_back_in_place(before, engine); !restored)
        return std::move(restored).error();
    }
    store->writer_ = std::make_unique<Writer>(engine.string(), Xapian::DB_CREATE_OR_OPEN);
    // Should the files not all be readable, the next tidy says so.
    store->tidied_bytes_ = bytes_or(directory_bytes(engine), 0);
    const std::string listed = store->writer_->get_metadata(kSegmentsKey);
    if (!listed.empty() && !store->decode_segments(listed)) return Error("segment list unreadable");
    store->pair_writer_->open(*store->writer_);
  } catch (const Xapian::Error& e) { return Error(e.get_msg()); }
  if (auto s = store->reload(); !s) return std::move(s).error();
  return store;
}

std::shared_ptr<const SegmentStore::View> SegmentStore::view() {
  Published published;
  {
    std::lock_guard lock(published_mutex_);
    published = published_;
  }
  std::lock_guard lock(reader_mutex_);
  if (view_ && published.generation == built_from_) return view_;
  // A name swapped for a link or a FIFO since the writer opened its files
  // would stop every reader: the view before stays in use.
  if (!engine_files_are_plain(dir_ / kEngineDir)) return view_;
  try {
    if (!view_ || published.rewrites != built_rewrites_) {
      auto view = std::make_shared<View>();
      view->database = Xapian::Database((dir_ / kEngineDir).string());
      view_ = std::move(view);
    } else {
      view_->database.reopen();
    }
    view_->segments = published.segments;
    view_->pair_filters = pair_reader_->refresh(view_->database.get_uuid());
    built_from_ = published.generation;
    built_rewrites_ = published.rewrites;
  } catch (const Xapian::Error&) {
    // The view before stays in use.
  }
  return view_;
}

common::Status SegmentStore::read(
    const std::function<void(const Xapian::Database&, const std::shared_ptr<const PairFilters>&)>& read) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto view = this->view();
    if (!view) return Error("no reader");
    try {
      read(view->database, view->pair_filters);
      return {};
    } catch (const Xapian::DatabaseError&) {
      // The writer committed twice since the view was opened (the blocks it
      // was reading may be reused), or put a rewritten database in place.
      // The next view opens the database afresh.
      std::lock_guard lock(reader_mutex_);
      view_.reset();
    } catch (const Xapian::Error& e) { return Error(e.get_msg()); } catch (const std::exception& e) {
      return Error(e.what());
    }
  }
  return Error("index changed during the read");
}

std::size_t SegmentStore::segment_count() {
  std::lock_guard lock(published_mutex_);
  return published_.segments;
}

common::Status SegmentStore::reload() {
  std::lock_guard lock(published_mutex_);
  ++published_.generation;
  published_.segments = segments_.size();
  return {};
}

std::vector<SegmentStore::Segment> SegmentStore::segments() { return segments_; }

common::Status SegmentStore::begin() {
  if (in_transaction_) return {};
  if (!writer_) return Error("no index writer");
  writer_->begin_transaction(true);
  in_transaction_ = true;
  return {};
}

void SegmentStore::cancel() {
  if (in_transaction_ && writer_) {
    try {
      writer_->cancel_transaction();
    } catch (const Xapian::Error&) {}
  }
  in_transaction_ = false;
  pending_broken_ = false;
  pending_paths_.clear();
  pending_documents_ = pending_bytes_ = 0;
}

common::Status SegmentStore::add(const std::vector<ChatDocument>& docs) {
  if (docs.empty()) return {};
  try {
    if (auto s = begin(); !s) {
      pending_broken_ = true;
      return s;
    }
    std::set<std::string> paths;
    for (const auto& doc : docs)
      if (paths.insert(doc.transcript_path).second)
        writer_->delete_document(field_term(Field::TranscriptPath, doc.transcript_path));
    for (const auto& doc : docs) {
      writer_->add_document(to_engine_document(doc));
      ++pending_documents_;
      pending_bytes_ += text_bytes(doc);
    }
    pending_paths_.insert(paths.begin(), paths.end());
    return {};
  } catch (const Xapian::Error& e) {
    pending_broken_ = true;
    return Error(e.get_msg());
  }
}

// The engine ends the process when its device fills during a commit (its
// error is thrown again while the commit unwinds, past a frame that lets no
// exception through), so a commit starts only with room for what it may
// write: its blocks are written afresh beside the ones they replace, a few
// times the text it adds, and the tables' new roots.
common::Status SegmentStore::room_for_commit(std::uint64_t text_bytes) {
  struct statvfs fs_stat {};
  if (statvfs((dir_ / kEngineDir).c_str(), &fs_stat) != 0) return {};  // nothing known: the engine finds out
  const std::uint64_t free_bytes = std::uint64_t{fs_stat.f_bavail} * fs_stat.f_frsize;
  const std::uint64_t need = kCommitRoomPerTextByte * text_bytes + kCommitRoom;
  if (free_bytes >= need) return {};
  return Error(std::strerror(ENOSPC))
      .context("the index's device holds " + std::to_string(free_bytes) + " free bytes, a commit needs " +
               std::to_string(need));
}

void SegmentStore::commit_pending() {
  if (auto room = room_for_commit(pending_bytes_); !room) throw NoRoom{std::move(room).error()};
  auto segments = segments_;
  std::uint64_t next = next_number_;
  if (pending_documents_ > 0) segments.push_back(Segment{next++, pending_documents_, pending_bytes_});
  writer_->set_metadata(kSegmentsKey, encode_segments(segments, next));
  writer_->commit_transaction();
  in_transaction_ = false;
  segments_ = std::move(segments);
  next_number_ = next;
  pending_documents_ = pending_bytes_ = 0;
  // Only committed documents are copied: a cancelled transaction's numbers
  // are given again.
  pair_writer_->sync(*writer_);
}

common::Status SegmentStore::checkpoint() {
  try {
    commit_pending();
    // The paths added so far keep their place in pending_paths_: their
    // earlier documents are gone already, and the commit to come must not
    // delete the new ones.
    return begin();
  } catch (const Xapian::Error& e) {
    cancel();
    pending_broken_ = true;  // what was added before is lost: so is the commit to come
    return Error(e.get_msg());
  } catch (NoRoom& no_room) {
    cancel();
    pending_broken_ = true;
    return std::move(no_room.error);
  }
}

common::Status SegmentStore::begin_stream(const std::string& path) {
  try {
    if (auto s = begin(); !s) {
      pending_broken_ = true;
      return s;
    }
    stream_path_ = path;
    stream_first_ = writer_->get_lastdocid() + 1;
    stream_last_ = 0;
    pending_paths_.insert(path);
    return {};
  } catch (const Xapian::Error& e) {
    pending_broken_ = true;
    return Error(e.get_msg());
  }
}

common::Status SegmentStore::stream(const ChatDocument& doc) {
  try {
    if (auto s = begin(); !s) {
      pending_broken_ = true;
      return s;
    }
    stream_last_ = writer_->add_document(to_engine_document(doc));
    ++pending_documents_;
    pending_bytes_ += text_bytes(doc);
    if (pending_bytes_ >= kStreamCommitBytes) return checkpoint();
    return {};
  } catch (const Xapian::Error& e) {
    pending_broken_ = true;
    return Error(e.get_msg());
  }
}

common::Status SegmentStore::end_stream(bool keep) {
  try {
    if (auto s = begin(); !s) {
      pending_broken_ = true;
      return s;
    }
    const std::string term = field_term(Field::TranscriptPath, stream_path_);
    std::vector<Xapian::docid> gone;
    if (keep) {
      // The earlier documents: those of the path from before the first new one.
      for (auto p = writer_->postlist_begin(term); p != writer_->postlist_end(term) && *p < stream_first_; ++p)
        gone.push_back(*p);
    } else {
      for (auto p = writer_->postlist_begin(term); p != writer_->postlist_end(term); ++p)
        if (*p >= stream_first_ && *p <= stream_last_) gone.push_back(*p);
    }
    for (const auto did : gone) writer_->delete_document(did);
    stream_path_.clear();
    stream_first_ = stream_last_ = 0;
    return {};
  } catch (const Xapian::Error& e) {
    pending_broken_ = true;
    return Error(e.get_msg());
  }
}

common::Status SegmentStore::commit(const std::set<std::string>& deleted_paths,
                                    const std::vector<ChatDocument>& added) {
  if (auto s = add(added); !s) {
    cancel();
    return s;
  }
  return commit(deleted_paths);
}

common::Status SegmentStore::commit(const std::set<std::string>& deleted_paths) {
  if (pending_broken_) {
    cancel();
    return Error("a document was refused");
  }
  try {
    if (auto s = begin(); !s) return s;
    // Paths added in this commit had their earlier documents deleted then.
    for (const auto& path : deleted_paths)
      if (!pending_paths_.count(path)) writer_->delete_document(field_term(Field::TranscriptPath, path));
    commit_pending();
    pending_paths_.clear();
    return {};
  } catch (const Xapian::Error& e) {
    cancel();
    return Error(e.get_msg());
  } catch (NoRoom& no_room) {
    cancel();
    return std::move(no_room.error);
  }
}

common::Status SegmentStore::merge(const std::vector<Segment>& chosen) {
  std::set<std::uint64_t> numbers;
  Segment merged{next_number_, 0, 0};
  for (const auto& s : chosen) {
    numbers.insert(s.number);
    merged.documents += s.documents;
    merged.bytes += s.bytes;
  }
  std::vector<Segment> segments;
  for (const auto& s : segments_)
    if (!numbers.count(s.number)) segments.push_back(s);
  segments.push_back(merged);
  try {
    if (auto room = room_for_commit(0); !room) return room;
    if (auto s = begin(); !s) return s;
    writer_->set_metadata(kSegmentsKey, encode_segments(segments, next_number_ + 1));
    writer_->commit_transaction();
    in_transaction_ = false;
  } catch (const Xapian::Error& e) {
    cancel();
    return Error(e.get_msg());
  }
  segments_ = std::move(segments);
  ++next_number_;
  return {};
}

common::Status SegmentStore::tidy() {
  if (!writer_ || in_transaction_) return {};
  const fs::path engine = dir_ / kEngineDir;
  auto measured = directory_bytes(engine);
  if (!measured) return std::move(measured).error();
  const std::uint64_t size = *measured;
  if (size <= tidied_bytes_ + tidied_bytes_ / 2) return {};
  const fs::path tmp = engine.string() + ".tmp", before = engine.string() + ".old";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  // The copy is at most the size of the database.
  if (auto room = room_for_commit(size); !room) return room;
  try {
    writer_->compact(tmp.string());
  } catch (const Xapian::Error& e) {
    fs::remove_all(tmp, ec);
    return Error(e.get_msg());
  }
  writer_.reset();  // releases the database's lock
  fs::rename(engine, before, ec);
  if (!ec) fs::rename(tmp, engine, ec);
  const bool swapped = !ec;
  if (!swapped && !fs::exists(engine)) fs::rename(before, engine, ec);
  if (auto plain = engine_files_are_plain(engine); !plain) return plain;
  try {
    writer_ = std::make_unique<Writer>(engine.string(), Xapian::DB_OPEN);
  } catch (const Xapian::Error& e) { return Error(e.get_msg()); }
  fs::remove_all(before, ec);
  fs::remove_all(tmp, ec);
  // The rewritten database numbers its documents afresh.
  if (swapped) pair_writer_->rewrite(*writer_);
  if (!swapped) return Error("the rewritten database could not be put in place");
  tidied_bytes_ = bytes_or(directory_bytes(engine), size);
  std::lock_guard lock(published_mutex_);
  ++published_.generation;
  ++published_.rewrites;
  return {};
}

}  // namespace chat_indexer
