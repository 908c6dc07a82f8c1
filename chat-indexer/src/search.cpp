#include "chat-indexer/src/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/stop_words.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

using common::Error;

namespace {

// ---- prefix matching -------------------------------------------------------------
//
// A query word matches by prefix every term of its field that begins with
// it, and each such match scores a constant (the field's half boost), as a
// prefix term query does in the engines this search follows; the documents
// of each word and field are gathered once per query and database, and
// every tier and round of a search reads them from there.

using DocIds = std::vector<Xapian::docid>;

// The terms a prefix stands for in one database, and once gathered the
// documents holding any of them.
struct PrefixExpansion {
  std::vector<std::string> terms;
  Xapian::doccount most = 0, sum = 0;  // the largest and the summed document counts of the terms
  std::shared_ptr<const DocIds> documents;
};

// The documents holding one of `terms`, in ascending order.
DocIds documents_with_any(const Xapian::Database& db, const std::vector<std::string>& terms) {
  DocIds out;
  if (terms.size() == 1) {
    // One term: its postings are already in order.
    for (auto p = db.postlist_begin(terms[0]); p != db.postlist_end(terms[0]); ++p) out.push_back(*p);
    return out;
  }
  std::vector<std::uint64_t> bits(db.get_lastdocid() / 64 + 1);
  for (const auto& t : terms)
    for (auto p = db.postlist_begin(t); p != db.postlist_end(t); ++p) bits[*p / 64] |= std::uint64_t{1} << (*p % 64);
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t b = bits[w]; b; b &= b - 1)
      out.push_back(static_cast<Xapian::docid>(w * 64 + __builtin_ctzll(b)));
  return out;
}

}  // namespace

// The expansions of one query's prefixes, per database: the engine hands a
// source each database of a reader over several on its own.
class PrefixDocuments {
 public:
  explicit PrefixDocuments(bool one_database) : one_database_(one_database) {}

  std::shared_ptr<PrefixExpansion> of(const Xapian::Database& db, const std::string& prefix) {
    // Queries over one database need not tell databases apart (its UUID is
    // worked out afresh on every call).
    std::string uuid = one_database_ ? std::string() : db.get_uuid();
    // A database without a UUID (one in memory) cannot be told apart from another.
    if (!one_database_ && uuid.empty()) return expand(db, prefix);
    auto& slot = expanded_[{std::move(uuid), prefix}];
    if (!slot) slot = expand(db, prefix);
    return slot;
  }

  // The documents holding a term that begins with `prefix`, in order.
  std::shared_ptr<const DocIds> documents(const Xapian::Database& db, const std::string& prefix) {
    return documents(db, *of(db, prefix));
  }
  static std::shared_ptr<const DocIds> documents(const Xapian::Database& db, PrefixExpansion& expansion) {
    if (!expansion.documents)
      expansion.documents = std::make_shared<const DocIds>(documents_with_any(db, expansion.terms));
    return expansion.documents;
  }

 private:
  static std::shared_ptr<PrefixExpansion> expand(const Xapian::Database& db, const std::string& prefix) {
    auto e = std::make_shared<PrefixExpansion>();
    for (auto t = db.allterms_begin(prefix); t != db.allterms_end(prefix); ++t) {
      e->terms.push_back(*t);
      e->most = std::max(e->most, t.get_termfreq());
      e->sum += t.get_termfreq();
    }
    if (e->terms.empty()) e->documents = std::make_shared<const DocIds>();
    return e;
  }

  bool one_database_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PrefixExpansion>> expanded_;
};

namespace {

// A prefix reading's documents. Read in order (next), they are gathered once
// for the whole query and read from there; a conjunction that only asks
// whether given documents hold the prefix (skip_to) has each term's postings
// skipped to them instead, so a sparse one gathers nothing.
class PrefixPostings : public Xapian::PostingSource {
  static constexpr std::size_t kFewTerms = 2;

 public:
  PrefixPostings(std::shared_ptr<PrefixDocuments> gathered, std::string prefix, double weight)
      : gathered_(std::move(gathered)), prefix_(std::move(prefix)), weight_(weight) {}

  void init(const Xapian::Database& db) override {
    db_ = db;
    expansion_ = gathered_->of(db, prefix_);
    docs_ = expansion_->documents;
    postings_.clear();
    at_ = 0;
    current_ = 0;
    started_ = false;
    set_maxweight(weight_);
  }
  Xapian::doccount get_termfreq_min() const override {
    return docs_ ? static_cast<Xapian::doccount>(docs_->size()) : expansion_->most;
  }
  Xapian::doccount get_termfreq_est() const override { return get_termfreq_max(); }
  Xapian::doccount get_termfreq_max() const override {
    return docs_ ? static_cast<Xapian::doccount>(docs_->size()) : std::min(expansion_->sum, db_.get_doccount());
  }
  double get_weight() const override { return weight_; }
  Xapian::docid get_docid() const override { return docs_ ? (*docs_)[at_] : current_; }
  bool at_end() const override { return docs_ ? at_ >= docs_->size() : current_ == 0 && started_; }
  void next(double) override {
    if (!docs_) {
      if (!expansion_->documents)
        expansion_->documents = std::make_shared<const DocIds>(documents_with_any(db_, expansion_->terms));
      docs_ = expansion_->documents;
      postings_.clear();
      if (started_) {
        at_ = current_ == 0
                  ? docs_->size()
                  : static_cast<std::size_t>(std::upper_bound(docs_->begin(), docs_->end(), current_) - docs_->begin());
        return;
      }
    }
    if (started_)
      ++at_;
    else
      started_ = true;
  }
  void skip_to(Xapian::docid did, double) override {
    if (docs_) {
      if (!started_) started_ = true;
      if (at_ < docs_->size() && (*docs_)[at_] >= did) return;
      at_ = static_cast<std::size_t>(
          std::lower_bound(docs_->begin() + static_cast<std::ptrdiff_t>(at_), docs_->end(), did) - docs_->begin());
      return;
    }
    if (started_ && (current_ == 0 || current_ >= did)) return;
    if (!started_ && expansion_->terms.size() > kFewTerms) {
      // Skipping through many terms' postings at once costs more than
      // gathering them.
      next(0);
      skip_to(did, 0);
      return;
    }
    if (!started_) {
      started_ = true;
      for (const auto& t : expansion_->terms) postings_.emplace_back(db_.postlist_begin(t), db_.postlist_end(t));
    }
    current_ = 0;  // none left, unless a term has one
    for (auto& [p, end] : postings_) {
      if (p == end) continue;
      if (*p < did) p.skip_to(did);
      if (p != end && (current_ == 0 || *p < current_)) current_ = *p;
    }
  }
  PostingSource* clone() const override { return new PrefixPostings(gathered_, prefix_, weight_); }

 private:
  std::shared_ptr<PrefixDocuments> gathered_;
  std::string prefix_;
  double weight_;
  Xapian::Database db_;
  std::shared_ptr<PrefixExpansion> expansion_;
  // Gathered: the documents and the place in them.
  std::shared_ptr<const DocIds> docs_;
  std::size_t at_ = 0;
  // Not gathered: each term's postings, and the least document among them (0: none left).
  std::vector<std::pair<Xapian::PostingIterator, Xapian::PostingIterator>> postings_;
  Xapian::docid current_ = 0;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<PrefixDocuments> new_prefix_documents(bool one_database) {
  return std::make_shared<PrefixDocuments>(one_database);
}

Xapian::Query prefix_match_query(const std::shared_ptr<PrefixDocuments>& gathered, std::string term_prefix,
                                 double weight) {
  return Xapian::Query((new PrefixPostings(gathered, std::move(term_prefix), weight))->release());
}

namespace {

constexpr double kRecencyWeight = 0.25;
constexpr double kRecencyScaleMs = 2592000000.0;
constexpr float kScoreCap = 999.0f;

// ---- the query parser ----------------------------------------------------------
//
// The syntax: words, double-quoted phrases with backslash escapes, a leading
// '+' (required) or '-' (excluded), the operators AND, OR and NOT, and
// field:value for a field of the schema. Words join as required terms.

enum class Occur { Must, Should, MustNot };

struct Clause {
  Occur occur = Occur::Must;
  std::optional<Field> field;  // field:value
  std::string text;            // the word or the phrase's text
};

struct ParseError {};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A quoted text after its opening quote; the closing quote is required.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& i) {
  std::string out;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '\\' && i < text.size()) {
      out += text[i++];
      continue;
    }
    if (c == '"') return out;
    out += c;
  }
  return std::nullopt;
}

common::Result<std::vector<Clause>> parse_clauses(std::string_view text) {
  std::vector<Clause> clauses;
  std::size_t i = 0;
  bool pending_or = false, pending_not = false;
  int depth = 0;
  while (true) {
    while (i < text.size() && (is_space(text[i]) || text[i] == '(' || text[i] == ')')) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth < 0) return Error("unbalanced parenthesis");
      ++i;
    }
    if (i >= text.size()) break;
    Clause clause;
    if (text[i] == '+' || text[i] == '-') {
      clause.occur = text[i] == '+' ? Occur::Must : Occur::MustNot;
      ++i;
      if (i >= text.size() || is_space(text[i])) return Error("dangling modifier");
    }
    if (text[i] == '"') {
      ++i;
      auto quoted = read_quoted(text, i);
      if (!quoted) return Error("unbalanced quote");
      clause.text = std::move(*quoted);
    } else {
      std::size_t start = i;
      while (i < text.size() && !is_space(text[i]) && text[i] != '"' && text[i] != '(' && text[i] != ')') ++i;
      std::string_view word = text.substr(start, i - start);
      if (clause.occur == Occur::Must && (word == "AND" || word == "OR" || word == "NOT")) {
        if (word == "OR") {
          if (clauses.empty()) return Error("dangling OR");
          pending_or = true;
        } else if (word == "NOT") {
          pending_not = true;
        }
        continue;
      }
      std::size_t colon = word.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        auto field = field_by_name(word.substr(0, colon));
        if (!field) return Error("unknown field");
        clause.field = field;
        word.remove_prefix(colon + 1);
        if (word.empty() && i < text.size() && text[i] == '"') {
          ++i;
          auto quoted = read_quoted(text, i);
          if (!quoted) return Error("unbalanced quote");
          clause.text = std::move(*quoted);
        } else {
          clause.text = std::string(word);
        }
      } else {
        clause.text = std::string(word);
      }
    }
    if (pending_not) clause.occur = Occur::MustNot;
    if (pending_or) {
      if (clauses.back().occur == Occur::Must) clauses.back().occur = Occur::Should;
      if (clause.occur == Occur::Must) clause.occur = Occur::Should;
    }
    pending_or = pending_not = false;
    clauses.push_back(std::move(clause));
  }
  if (depth != 0) return Error("unbalanced parenthesis");
  if (pending_or || pending_not) return Error("dangling operator");
  return clauses;
}

bool is_text_field(Field f) {
  return f == Field::Title || f == Field::UserBody || f == Field::AssistantBody || f == Field::ToolTitle;
}

// One clause over the given fields; nullopt when it holds no term.
// `prefix`: the prefix reading of the clause, else the exact one.
common::Result<std::optional<Xapian::Query>> clause_query(const Clause& clause, const FieldBoosts& fields,
                                                          const std::shared_ptr<PrefixDocuments>& prefix,
                                                          std::vector<std::pair<Field, std::string>>& terms) {
  FieldBoosts targets = fields;
  if (clause.field) {
    Field f = *clause.field;
    if (!is_text_field(f)) {
      if (f == Field::IsHidden || f == Field::IsRoot || f == Field::HasUserMessage) {
        if (clause.text != "true" && clause.text != "false") return Error("not a boolean");
        return std::optional<Xapian::Query>(Xapian::Query(bool_term(f, clause.text == "true")));
      }
      if (f == Field::CreatedAt || f == Field::UpdatedAt || f == Field::TranscriptRevision || f == Field::DisplayTitle)
        return Error("field is not searchable");
      return std::optional<Xapian::Query>(Xapian::Query(field_term(f, clause.text)));
    }
    double boost = 1.0;
    for (const auto& [g, b] : fields)
      if (g == f) boost = b;
    targets = {{f, boost}};
  }
  auto tokens = tokenize(clause.text);
  if (tokens.empty()) return std::optional<Xapian::Query>{};
  std::vector<Xapian::Query> per_field;
  for (const auto& [field, boost] : targets) {
    Xapian::Query q;
    if (tokens.size() == 1) {
      terms.emplace_back(field, tokens[0].text);
      if (prefix) {
        per_field.push_back(prefix_match_query(prefix, field_term(field, tokens[0].text), boost / 2));
        continue;
      }
      q = Xapian::Query(field_term(field, tokens[0].text));
    } else {
      std::vector<std::string> phrase;
      for (const auto& t : tokens) {
        terms.emplace_back(field, t.text);
        phrase.push_back(t.text);
      }
      q = phrase_query(field, phrase);
    }
    per_field.push_back(Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, prefix ? boost / 2 : boost));
  }
  return std::optional<Xapian::Query>(Xapian::Query(Xapian::Query::OP_OR, per_field.begin(), per_field.end()));
}

common::Result<Xapian::Query> parse_query(std::string_view text, const FieldBoosts& fields,
                                          const std::shared_ptr<PrefixDocuments>& prefix,
                                          std::vector<std::pair<Field, std::string>>& terms) {
  auto clauses = parse_clauses(text);
  if (!clauses) return std::move(clauses).error();
  std::vector<Xapian::Query> must, should, must_not;
  for (const auto& clause : *clauses) {
    auto q = clause_query(clause, fields, prefix, terms);
    if (!q) return std::move(q).error();
    if (!*q) continue;
    (clause.occur == Occur::Must ? must : clause.occur == Occur::Should ? should : must_not).push_back(**q);
  }
  Xapian::Query positive;
  if (!must.empty()) {
    positive = Xapian::Query(Xapian::Query::OP_AND, must.begin(), must.end());
    if (!should.empty())
      positive = Xapian::Query(Xapian::Query::OP_AND_MAYBE, positive,
                               Xapian::Query(Xapian::Query::OP_OR, should.begin(), should.end()));
  } else if (!should.empty()) {
    positive = Xapian::Query(Xapian::Query::OP_OR, should.begin(), should.end());
  } else {
    return Xapian::Query::MatchNothing;
  }
  if (!must_not.empty())
    positive = Xapian::Query(Xapian::Query::OP_AND_NOT, positive,
                             Xapian::Query(Xapian::Query::OP_OR, must_not.begin(), must_not.end()));
  return positive;
}

// The most the prefix reading of a text can weigh: each word's prefix
// reading weighs the half boosts of the fields it is matched in. None for a
// text with a phrase or a field name, whose reading this does not bound.
std::optional<double> prefix_weight_bound(std::string_view text, const FieldBoosts& fields) {
  auto clauses = parse_clauses(text);
  if (!clauses) return std::nullopt;
  double bound = 0;
  for (const auto& clause : *clauses) {
    if (clause.field) return std::nullopt;
    const auto tokens = tokenize(clause.text);
    if (tokens.size() > 1) return std::nullopt;
    if (tokens.empty() || clause.occur == Occur::MustNot) continue;
    for (const auto& [field, boost] : fields) bound += boost / 2;
  }
  // (The engine may add the same weights in another order.)
  return bound * (1 + 1e-9);
}

}  // namespace

std::optional<std::string> quote_word(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t at = i;
    if (!unicode::is_white_space(unicode::next(rest, at))) break;
    i = at;
  }
  if (i >= rest.size()) {
    rest = {};
    return std::nullopt;
  }
  std::size_t end = i;
  while (end < rest.size()) {
    std::size_t at = end;
    if (unicode::is_white_space(unicode::next(rest, at))) break;
    end = at;
  }
  std::string quoted = "\"";
  for (char c : rest.substr(i, end - i)) {
    if (c == '\\')
      quoted += "\\\\";
    else if (c == '"')
      quoted += "\\\"";
    else
      quoted += c;
  }
  quoted += '"';
  rest.remove_prefix(end);
  return quoted;
}

namespace {

// Each word of a text quoted, for a second parse.
std::string requoted(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (auto word = quote_word(rest)) {
    if (!out.empty()) out += ' ';
    out += *word;
  }
  return out;
}

}  // namespace

common::Result<BuiltQuery> build_text_query(std::string_view text, const FieldBoosts& fields,
                                            std::shared_ptr<PrefixDocuments> gathered) {
  if (!gathered) gathered = new_prefix_documents();
  auto attempt = [&](std::string_view t) -> common::Result<BuiltQuery> {
    BuiltQuery built;
    std::vector<std::pair<Field, std::string>> ignored;
    auto exact = parse_query(t, fields, nullptr, built.terms);
    if (!exact) return std::move(exact).error();
    auto prefix = parse_query(t, fields, gathered, ignored);
    if (!prefix) return std::move(prefix).error();
    built.query = Xapian::Query(Xapian::Query::OP_MAX, *exact, *prefix);
    built.exact = *exact;
    built.prefix_bound = prefix_weight_bound(t, fields);
    return built;
  };
  auto first = attempt(text);
  if (first) return first;
  return attempt(requoted(text));
}

namespace {

// The exact terms that build_text_query gives a text, without its queries
// (the exact and the prefix readings parse alike, or fail alike).
common::Result<std::vector<std::pair<Field, std::string>>> text_terms(std::string_view text,
                                                                      const FieldBoosts& fields) {
  std::vector<std::pair<Field, std::string>> terms;
  if (parse_query(text, fields, nullptr, terms)) return terms;
  terms.clear();
  auto parsed = parse_query(requoted(text), fields, nullptr, terms);
  if (!parsed) return std::move(parsed).error();
  return terms;
}

}  // namespace

bool is_advanced_query(std::string_view query) {
  if (query.find('"') != std::string_view::npos) return true;
  for (auto word : unicode::split_white_space(query)) {
    if (word.starts_with('+') || word.starts_with('-')) return true;
    if (word == "AND" || word == "OR" || word == "NOT") return true;
    std::size_t colon = word.find(':');
    if (colon != std::string_view::npos && field_by_name(word.substr(0, colon))) return true;
  }
  return false;
}

std::vector<std::string> broad_terms(std::string_view query) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& token : tokenize(query)) {
    if (is_search_stop_word(token.text) || !seen.insert(token.text).second) continue;
    out.push_back(std::move(token.text));
  }
  return out;
}

double recency_factor(std::uint64_t updated_at, std::uint64_t now_ms) {
  const double age = updated_at > now_ms ? 0.0 : static_cast<double>(now_ms - updated_at);
  return 1.0 + kRecencyWeight / (1.0 + age / kRecencyScaleMs);
}

// ---- snippets -------------------------------------------------------------------

namespace {

template <typename Weight>
std::optional<Fragment> choose_fragment(std::string_view text, Weight weight_of) {
  constexpr std::size_t kMaxBytes = 220;
  std::optional<Fragment> best;
  Fragment current;
  auto retain = [&] {
    if (current.score > 0 && (!best || current.score > best->score)) best = current;
  };
  for_each_token_span(text, [&](std::size_t start, std::size_t end, bool ascii) {
    if (end - current.start > kMaxBytes) {
      retain();
      current.start = current.end = start;
      current.score = 0;
      current.highlights.clear();
    }
    current.end = end;
    if (auto w = weight_of(text.substr(start, end - start), ascii)) {
      current.score += *w;
      current.highlights.emplace_back(start, end);
    }
  });
  retain();
  return best;
}

}  // namespace

SnippetGenerator::SnippetGenerator(const Xapian::Database& db, Field field,
                                   const std::vector<std::pair<Field, std::string>>& terms)
    : field_(field) {
  for (const auto& [f, term] : terms) {
    if (f != field) continue;
    terms_.push_back(term);
    if (weights_.count(term)) continue;
    const auto df = db.get_termfreq(field_term(f, term));
    if (df > 0) weights_[term] = 1.0f / (1.0f + static_cast<float>(df));
  }
  for (const auto& [term, weight] : weights_) {
    if (term.size() < 64) term_lengths_ |= std::uint64_t{1} << term.size();
    ascii_weights_.emplace_back(term, weight);
  }
  for (const auto& term : terms_) {
    shortest_term_ = std::min(shortest_term_, term.size());
    if (term.empty() || term.size() >= 64) continue;
    prefix_table_.add(term, 1.0f);
    prefix_lengths_ |= std::uint64_t{1} << term.size();
  }
  for (const auto& [term, weight] : weights_) exact_table_.add(term, weight);
}

void SnippetGenerator::TermTable::add(std::string_view term, float weight) {
  if (term.empty()) return;
  std::uint64_t key = start();
  for (char c : term) key = step(key, c);
  if (find(term, key, false)) return;
  if (2 * (used_ + 1) > slots_.size()) {
    // Kept at most half full, so that a miss ends soon.
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    used_ = 0;
    for (auto& slot : old)
      if (!slot.term.empty()) place(std::move(slot));
  }
  keys_[(key >> 58) & 3] |= std::uint64_t{1} << (key >> 52 & 63);
  place(Slot{key, std::string(term), weight});
}

void SnippetGenerator::TermTable::place(Slot slot) {
  std::size_t at = slot.key & (slots_.size() - 1);
  while (!slots_[at].term.empty()) at = (at + 1) & (slots_.size() - 1);
  slots_[at] = std::move(slot);
  ++used_;
}

const float* SnippetGenerator::TermTable::find(std::string_view term, std::uint64_t key, bool folded) const {
  if (slots_.empty()) return nullptr;
  const auto equal = [&](const std::string& held) {
    if (!folded) return held == term;
    if (held.size() != term.size()) return false;
    for (std::size_t i = 0; i < term.size(); ++i)
      if (held[i] != (term[i] >= 'A' && term[i] <= 'Z' ? static_cast<char>(term[i] + 32) : term[i])) return false;
    return true;
  };
  for (std::size_t at = key & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
    const Slot& slot = slots_[at];
    if (slot.term.empty()) return nullptr;
    if (slot.key == key && equal(slot.term)) return &slot.weight;
  }
}

namespace {

constexpr std::size_t kFragmentBytes = 220;
constexpr std::size_t kLongestToken = 39;  // longer runs are not tokens

// Over ASCII, in either case, a byte looked up.
constexpr auto kAsciiAlnum = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  return t;
}();
constexpr auto kLowerByte = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return t;
}();
bool ascii_alnum(char c) { return kAsciiAlnum[static_cast<unsigned char>(c)]; }
char lower_byte(char c) { return kLowerByte[static_cast<unsigned char>(c)]; }

// Over text of ASCII alone: the run of letters and digits that is the first
// token starting at or after `from` (runs of 40 bytes or more are no
// tokens), or none.
std::optional<std::pair<std::size_t, std::size_t>> token_from(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  while (from < n) {
    while (from < n && !ascii_alnum(text[from])) ++from;
    std::size_t end = from;
    while (end < n && ascii_alnum(text[end])) ++end;
    if (end > from && end - from <= kLongestToken) return std::pair{from, end};
    from = end;
  }
  return std::nullopt;
}

// The end of the last token that ends at or before `before` and starts at
// or after `floor`, or none.
std::optional<std::size_t> token_end_before(std::string_view text, std::size_t before, std::size_t floor) {
  std::size_t at = before;
  while (at > floor) {
    while (at > floor && !ascii_alnum(text[at - 1])) --at;
    std::size_t start = at;
    while (start > 0 && ascii_alnum(text[start - 1])) --start;
    if (at > start && at - start <= kLongestToken && start >= floor) return at;
    at = start;
  }
  return std::nullopt;
}

// Whether `text` is ASCII alone, eight bytes at a time.
bool all_ascii(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    any |= x;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return !(any & 0x8080808080808080ull);
}

// The first place of `term` in `text` at or after `from`, or npos. Sixteen
// places are tried at once by their first, second and last bytes, so that
// only the few where all agree are compared whole (words made of a few
// common syllables agree often on two). `kFolded`: `term` is a lower-case
// token, found in text of ASCII in either case (setting bit 5 lower-cases
// a letter, and passes the few other bytes that it turns into the term's,
// which the whole comparison then turns away).
template <bool kFolded = false>
std::size_t find_in(std::string_view text, std::string_view term, std::size_t from) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t n = text.size(), k = term.size();
  if (from > n || k > n - from) return npos;
  if (k == 0) return from;
  using Block = unsigned char __attribute__((vector_size(16)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto first = static_cast<unsigned char>(term.front()), last = static_cast<unsigned char>(term.back());
  const auto second = static_cast<unsigned char>(term[k > 1 ? 1 : 0]);
  const Block firsts = Block{} + first, seconds = Block{} + second, lasts = Block{} + last;
  const Block fold = Block{} + static_cast<unsigned char>(kFolded ? 0x20 : 0);
  const std::size_t second_at = k > 1 ? 1 : 0;
  const auto equal_from = [&](std::size_t place, std::size_t i, std::size_t end) {
    for (; i < end; ++i)
      if ((kFolded ? lower_byte(text[place + i]) : text[place + i]) != term[i]) return false;
    return true;
  };
  // The three bytes agreeing, the bytes between the second and the last are
  // all that is left to compare (all of them, folded).
  const auto rest_equal = [&](std::size_t place) {
    return kFolded ? equal_from(place, 0, k) : k < 4 || equal_from(place, 2, k - 1);
  };
  const std::size_t places = n - k + 1;  // where the term can begin
  std::size_t at = from;
  while (at + 16 <= places) {
    // Blocks without a place where the three agree are passed in a tight loop.
    std::uint64_t halves[2];
    do {
      Block a, b, c;
      std::memcpy(&a, bytes + at, 16);
      std::memcpy(&b, bytes + at + second_at, 16);
      std::memcpy(&c, bytes + at + k - 1, 16);
      const auto all = ((a | fold) == firsts) & ((b | fold) == seconds) & ((c | fold) == lasts);
      std::memcpy(halves, &all, 16);
      if ((halves[0] | halves[1]) != 0) break;
      at += 16;
    } while (at + 16 <= places);
    if ((halves[0] | halves[1]) == 0) break;
    for (std::size_t h = 0; h < 2; ++h)
      for (std::uint64_t w = halves[h]; w;) {
        const auto byte = static_cast<std::size_t>(__builtin_ctzll(w)) / 8;
        w &= ~(std::uint64_t{0xff} << (8 * byte));
        const std::size_t place = at + 8 * h + byte;
        if (rest_equal(place)) return place;
      }
    at += 16;
  }
  for (; at + k <= n; ++at)
    if (equal_from(at, 0, k)) return at;
  return npos;
}

}  // namespace

// The fragment choose_fragment finds, over text of ASCII alone, in either
// case (never copied lower-cased): the tokens that count are found by
// searching for the terms, and each fragment's start by looking only around
// the byte where its predecessor can reach no further, so the tokens between
// are never visited.
// `prefixes`: a token counts (weight 1) when it begins with a term, else
// when it equals one (the term's weight).
std::optional<Fragment> SnippetGenerator::choose_ascii_fragment(std::string_view text, bool prefixes) const {
  struct Match {
    std::size_t start, end;
    float weight;
  };
  std::vector<Match> matches;
  auto search = [&](const std::string& term, float weight) {
    if (term.empty()) return;
    for (std::size_t at = find_in<true>(text, term, 0); at != std::string_view::npos;
         at = find_in<true>(text, term, at + 1)) {
      if (at > 0 && ascii_alnum(text[at - 1])) continue;
      std::size_t end = at + term.size();
      if (prefixes)
        while (end < text.size() && ascii_alnum(text[end])) ++end;
      else if (end < text.size() && ascii_alnum(text[end]))
        continue;
      if (end - at > kLongestToken) continue;
      matches.push_back(Match{at, end, weight});
    }
  };
  // Many terms: one pass over the text's tokens, each looked up, costs
  // less than a search per term (a broad search has dozens).
  constexpr std::size_t kSearchedTerms = 8;
  const bool walked = (prefixes ? terms_.size() : ascii_weights_.size()) > kSearchedTerms;
  if (walked) {
    const std::size_t n = text.size();
    for (std::size_t at = 0; at < n;) {
      while (at < n && !ascii_alnum(text[at])) ++at;
      std::size_t end = at;
      // The token's key, read as it is.
      std::uint64_t token_key = TermTable::start();
      for (; end < n && ascii_alnum(text[end]); ++end) token_key = TermTable::step(token_key, lower_byte(text[end]));
      const std::string_view token = text.substr(at, end - at);
      if (!token.empty() && token.size() <= kLongestToken) {
        if (prefixes) {
          // Each beginning a term's length long is looked up, its key read
          // on the way.
          const std::uint64_t lengths = prefix_lengths_ & ((std::uint64_t{2} << token.size()) - 1);
          if (lengths) {
            const std::size_t longest = static_cast<std::size_t>(63 - __builtin_clzll(lengths));
            std::uint64_t key = TermTable::start();
            for (std::size_t i = 0; i < longest; ++i) {
              key = TermTable::step(key, lower_byte(token[i]));
              if (lengths >> (i + 1) & 1 && prefix_table_.find_folded(token.substr(0, i + 1), key)) {
                matches.push_back(Match{at, end, 1.0f});
                break;
              }
            }
          }
        } else if (term_lengths_ >> token.size() & 1) {
          if (const float* weight = exact_table_.find_folded(token, token_key))
            matches.push_back(Match{at, end, *weight});
        }
      }
      at = end;
    }
  } else if (prefixes) {
    for (const auto& term : terms_) search(term, 1.0f);
  } else {
    for (const auto& [term, weight] : ascii_weights_) search(term, weight);
  }
  if (matches.empty()) return std::nullopt;
  if (!walked) {
    // (The walk finds each token once, in order.)
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
    // A token begun by several terms counts once.
    matches.erase(
        std::unique(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.start == b.start; }),
        matches.end());
  }

  std::optional<Fragment> best;
  std::size_t start = 0, m = 0;
  while (m < matches.size()) {
    // The first token that reaches past the fragment's room starts the next.
    std::optional<std::size_t> next;
    const std::size_t reach = start + kFragmentBytes;
    if (reach < text.size()) {
      std::size_t from = reach;
      while (from > start && ascii_alnum(text[from - 1]) && ascii_alnum(text[from])) --from;
      // (A run reaching past the room is that token, unless too long to be one.)
      if (auto t = token_from(text, from)) next = t->first;
    }
    float score = 0;
    const std::size_t first = m;
    for (; m < matches.size() && (!next || matches[m].start < *next); ++m) score += matches[m].weight;
    if (score > 0 && (!best || score > best->score)) {
      Fragment f;
      f.start = start;
      f.score = score;
      f.end = next ? *token_end_before(text, *next, start) : *token_end_before(text, text.size(), start);
      for (std::size_t i = first; i < m; ++i) f.highlights.emplace_back(matches[i].start, matches[i].end);
      best = std::move(f);
    }
    if (!next) break;
    start = *next;
  }
  return best;
}

std::optional<std::string> SnippetGenerator::render(std::string_view stored) const {
  if (!all_ascii(stored)) return render_token_by_token(stored);
  std::string_view first_text = unicode::trim(stored);
  const std::size_t offset = static_cast<std::size_t>(first_text.data() - stored.data());
  auto fragment = choose_ascii_fragment(first_text, false);
  if (fragment) {
    fragment->start += offset;
    fragment->end += offset;
    for (auto& [b, e] : fragment->highlights) b += offset, e += offset;
  } else {
    fragment = choose_ascii_fragment(stored, true);
    if (!fragment) return std::nullopt;
  }
  return write_snippet(stored, stored, *fragment);
}

std::optional<std::string> SnippetGenerator::render_token_by_token(std::string_view stored) const {
  // Lower-casing keeps an ASCII token's length: one whose length no term has
  // (or shorter than every term, for the prefixes) is passed over unread.
  std::string lowered;
  std::string_view first_text = unicode::trim(stored);
  auto fragment = choose_fragment(first_text, [&](std::string_view token, bool ascii) -> std::optional<float> {
    if (ascii) {
      if (!(term_lengths_ >> token.size() & 1)) return std::nullopt;
      for (const auto& [term, weight] : ascii_weights_)
        if (term.size() == token.size() && ascii_token_starts_with(token, term)) return weight;
      return std::nullopt;
    }
    lower_token(token, ascii, lowered);
    auto it = weights_.find(std::string_view(lowered));
    if (it == weights_.end()) return std::nullopt;
    return it->second;
  });
  std::string_view source = first_text;
  if (!fragment || fragment->highlights.empty()) {
    source = stored;
    fragment = choose_fragment(stored, [&](std::string_view token, bool ascii) -> std::optional<float> {
      if (ascii) {
        if (token.size() < shortest_term_) return std::nullopt;
        for (const auto& term : terms_)
          if (ascii_token_starts_with(token, term)) return 1.0f;
        return std::nullopt;
      }
      lower_token(token, ascii, lowered);
      for (const auto& term : terms_)
        if (std::string_view(lowered).starts_with(term)) return 1.0f;
      return std::nullopt;
    });
    if (!fragment || fragment->highlights.empty()) return std::nullopt;
  }
  return write_snippet(stored, source, *fragment);
}

std::string SnippetGenerator::write_snippet(std::string_view stored, std::string_view source,
                                            const Fragment& fragment) {
  // Merge overlapping ranges; touching ones stay apart.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (auto r : fragment.highlights) {
    if (!ranges.empty() && r.first < ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, r.second);
    else
      ranges.push_back(r);
  }
  const std::string_view text = source.substr(fragment.start, fragment.end - fragment.start);
  // The ellipses follow the fragment's first place in the stored text. The
  // source lies within it, so that place is at `at` or before: at 0 exactly
  // when the stored text begins with the fragment, and short of the end
  // unless it is `at`, the fragment reaches the end and it occurs nowhere
  // earlier.
  const std::size_t at = static_cast<std::size_t>(source.data() - stored.data()) + fragment.start;
  const bool leading = at > 0 && stored.substr(0, text.size()) != text;
  const bool trailing = at + text.size() < stored.size() ||
                        (at > 0 && find_in(stored.substr(0, at + text.size() - 1), text, 0) != std::string_view::npos);
  std::string out;
  if (leading) out += "…";
  std::size_t from = fragment.start;
  for (const auto& [b, e] : ranges) {
    out.append(source.substr(from, b - from));
    out += "⟨mark⟩";
    out.append(source.substr(b, e - b));
    out += "⟨/mark⟩";
    from = e;
  }
  out.append(source.substr(from, fragment.end - from));
  if (trailing) out += "…";
  return out;
}

// ---- tiers -------------------------------------------------------------------------

namespace {

enum class Tier { Title = 3, Phrase = 2, Main = 1, Broad = 0 };

float tier_bonus(Tier t) {
  switch (t) {
    case Tier::Title: return 2000.0f;
    case Tier::Phrase: return 1000.0f;
    case Tier::Main: return 0.0f;
    case Tier::Broad: break;
  }
  return -1000.0f;
}

Xapian::Query term_set(Field f, const std::vector<std::string>& values) {
  std::vector<Xapian::Query> terms;
  for (const auto& v : values) terms.emplace_back(field_term(f, v));
  return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
}

// The filters a request sets, worked out once for all its tiers.
class SearchFilters {
 public:
  SearchFilters(const Xapian::Database& db, const SearchRequest& r) {
    std::vector<Xapian::Query> filters;
    // A flag every document holds filters nothing: left out, the engine
    // never walks its postings, which list the whole index.
    const auto flag = [&](std::string term) {
      if (db.get_termfreq(term) != db.get_doccount()) filters.emplace_back(std::move(term));
    };
    flag(bool_term(Field::IsRoot, true));
    flag(bool_term(Field::HasUserMessage, true));
    if (!r.include_hidden) flag(bool_term(Field::IsHidden, false));
    if (!r.companion_ids.empty()) filters.push_back(term_set(Field::CompanionId, r.companion_ids));
    if (!filters.empty()) filter_ = Xapian::Query(Xapian::Query::OP_AND, filters.begin(), filters.end());
    if (!r.excluded_session_ids.empty()) excluded_ = term_set(Field::SessionId, r.excluded_session_ids);
  }

  Xapian::Query apply(const Xapian::Query& base, const std::vector<Xapian::Query>& extras) const {
    std::vector<Xapian::Query> scored{base};
    scored.insert(scored.end(), extras.begin(), extras.end());
    Xapian::Query q(Xapian::Query::OP_AND, scored.begin(), scored.end());
    if (filter_) q = Xapian::Query(Xapian::Query::OP_FILTER, q, *filter_);
    if (excluded_) q = Xapian::Query(Xapian::Query::OP_AND_NOT, q, *excluded_);
    return q;
  }

 private:
  std::optional<Xapian::Query> filter_;
  std::optional<Xapian::Query> excluded_;
};

struct Candidate {
  Xapian::docid docid;
  double score;
  std::size_t shard;
  Xapian::docid local;
  std::string session;  // the session id column (empty: none), once served
};

// Higher score first; equal scores in document address order.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.shard != b.shard) return a.shard < b.shard;
  return a.local < b.local;
}

// A column of documents, in one pass over it in document order: reads that
// walk its chunks in order, where a read per document would look each one
// up from the top. `read(i, value)`: the value of ids[i], for each that has
// one.
template <typename Read>
void read_column(const Xapian::Database& db, Xapian::valueno slot, const std::vector<Xapian::docid>& ids, Read&& read) {
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  auto column = db.valuestream_begin(slot);
  const auto end = db.valuestream_end(slot);
  for (std::size_t i : order) {
    if (column == end) break;
    column.skip_to(ids[i]);
    if (column == end) break;
    if (column.get_docid() == ids[i]) read(i, *column);
  }
}

constexpr double kRecencyCeiling = 1.0 + kRecencyWeight;  // recency_factor never exceeds it

// One round's candidates: the `want` best matches of a query by adjusted
// score, handed out best first as they are asked for. The engine ranks a
// window of matches by its own weight, cut short; a candidate of the window
// is in its place for good once its adjusted score beats the window's lowest
// weight adjusted by the largest factor any document can have, since no
// match outside the window can reach that. A round mostly ends once enough
// sessions are found, long before `want`, so the window starts from what the
// round still needs and grows only when the candidates in place run out.
class RoundRanking {
 public:
  // `exact`: the query's exact reading, ranked first when its weights can
  // be told apart from the prefix reading's (`prefix_bound`, the most that
  // one weighs): a document the exact reading weighs above that weighs the
  // same in the whole query, and no document it does not match weighs more
  // than that, so while the candidates in place stay above the bound they
  // are the whole query's, and the prefix readings are never gathered.
  RoundRanking(const Xapian::Database& db, const Xapian::Query& query, const Xapian::Query* exact,
               std::optional<double> prefix_bound, std::size_t want, std::size_t needed, std::uint64_t now_ms)
      : db_(db), enquire_(db), query_(query), want_(want), now_ms_(now_ms) {
    enquire_.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    enquire_.set_docid_order(Xapian::Enquire::ASCENDING);
    // The factor grows with `updated_at`, so the column's upper bound (which
    // the engine never lowers below a live value) bounds every document's.
    const std::string newest = db.get_value_upper_bound(kUpdatedAtSlot);
    ceiling_ = newest.size() == 8 ? recency_factor(updated_at_value(newest), now_ms) : kRecencyCeiling;
    // A session has several documents among the best, so a few candidates
    // per needed session; never fewer than the engine's smallest sensible
    // window, never more than twice `want` (a window of exactly `want` could
    // never show its last candidate in place).
    window_ = static_cast<Xapian::doccount>(
        std::min(2 * std::max<std::size_t>(want, 1), std::max<std::size_t>(4 * needed, 32)));
    // This engine's disjunction-max crashes in a ranking cut short over
    // several databases at once: over seven or more with terms alone, over
    // two once a posting source (the prefix readings) is inside it. The index
    // is one database; a reader over more is served every match.
    if (db.size() > 1) {
      window_ = db.get_doccount() + 1;
      exact = nullptr;
    }
    if (exact && prefix_bound) {
      exact_first_ = true;
      prefix_bound_ = *prefix_bound;
    }
    enquire_.set_query(exact_first_ ? *exact : query_);
    rank();
  }

  std::optional<Candidate> next() {
    if (served_ >= want_) return std::nullopt;
    while (served_ >= in_place_) {
      if (exact_first_) {
        if (complete_ || lowest_ <= prefix_bound_) {
          // Below the bound the prefix readings count: the whole query from here.
          exact_first_ = false;
          enquire_.set_query(query_);
        } else {
          window_ *= 4;
        }
        rank();
        continue;
      }
      if (complete_) return std::nullopt;
      window_ *= 4;
      rank();
    }
    if (served_ >= sessions_read_) read_sessions();
    return list_[served_++];
  }

  // Every match of the query has been handed out.
  bool exhausted() const { return !exact_first_ && complete_ && served_ == list_.size(); }

 private:
  void rank() {
    const Xapian::MSet mset = enquire_.get_mset(0, window_);
    std::vector<Xapian::docid> ids;
    ids.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) ids.push_back(*it);
    std::vector<std::uint64_t> updated(ids.size(), 0);
    read_column(db_, kUpdatedAtSlot, ids,
                [&](std::size_t i, const std::string& value) { updated[i] = updated_at_value(value); });
    list_.clear();
    list_.reserve(mset.size());
    std::size_t i = 0;
    for (auto it = mset.begin(); it != mset.end(); ++it, ++i)
      list_.push_back(Candidate{ids[i], it.get_weight() * recency_factor(updated[i], now_ms_), 0, ids[i], {}});
    std::sort(list_.begin(), list_.end(), ranks_before);
    complete_ = mset.size() < window_;
    lowest_ = mset.empty() ? 0 : (mset.end() - 1).get_weight();
    // No match outside the window weighs more than its lowest (none when it
    // holds every match), nor, ranked by the exact reading, than the bound.
    double outside = complete_ ? 0 : lowest_;
    if (exact_first_) outside = std::max(outside, prefix_bound_);
    outside *= ceiling_;
    in_place_ = 0;
    while (in_place_ < list_.size() && (list_[in_place_].score > outside || (complete_ && !exact_first_))) ++in_place_;
    sessions_read_ = served_;
  }

  // The session ids of the next candidates in place, a batch at a time: a
  // round mostly serves far fewer than its window holds.
  void read_sessions() {
    static constexpr std::size_t kBatch = 64;
    const std::size_t to = std::min(in_place_, sessions_read_ + kBatch);
    std::vector<Xapian::docid> ids;
    for (std::size_t k = sessions_read_; k < to; ++k) ids.push_back(list_[k].docid);
    const std::size_t from = sessions_read_;
    read_column(db_, kSessionIdSlot, ids,
                [&](std::size_t i, const std::string& value) { list_[from + i].session = value; });
    sessions_read_ = to;
  }

  const Xapian::Database& db_;
  Xapian::Enquire enquire_;
  Xapian::Query query_;
  std::size_t want_;
  std::uint64_t now_ms_;
  double ceiling_ = kRecencyCeiling;
  bool exact_first_ = false;
  double prefix_bound_ = 0;
  Xapian::doccount window_ = 0;
  std::vector<Candidate> list_;  // the window in adjusted order
  double lowest_ = 0;            // the window's lowest weight
  std::size_t in_place_ = 0;     // leading candidates of the list in their place among every match
  std::size_t served_ = 0;
  std::size_t sessions_read_ = 0;  // candidates of the list whose session id is read
  bool complete_ = false;          // the window holds every match
};

// The broad tier: each broad term weighs by its rarity; a document matches
// with one title word, or with enough body words, and scores the constant
// weights of the words it holds (a word counts where a term of the field
// begins with it). The scores come from each word's documents, gathered
// once per query (PrefixDocuments) and merged in one pass in document
// order, so the tier costs the postings of its words, not their number
// times its matches; the engine then ranks them cut short like the other
// tiers' (RoundRanking).
struct BroadTerm {
  std::string text;
  float weight;
};

// The bits set in `x`, in a few operations (a processor's own count is not
// assumed, and the library's call costs more).
std::size_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

class BroadScores {
 public:
  // `one_database`: scored for one and the same database only.
  BroadScores(std::vector<BroadTerm> terms, std::size_t needed, std::shared_ptr<PrefixDocuments> gathered,
              bool one_database)
      : terms_(std::move(terms)), needed_(needed), gathered_(std::move(gathered)), one_database_(one_database) {}

  struct Scored {
    Xapian::docid docid;
    double score;
  };
  struct Scores {
    std::vector<Scored> documents;  // in order
    double most = 0;
  };

  std::shared_ptr<const Scores> of(const Xapian::Database& db) {
    std::string uuid = one_database_ ? std::string() : db.get_uuid();
    if (!one_database_ && uuid.empty()) return score(db);
    auto& slot = scored_[uuid];
    if (!slot) slot = score(db);
    return slot;
  }

 private:
  // A document with `needed` body words holds one of any n - needed + 1 of
  // them, so only the bodies of that many words, the rarest, are gathered;
  // the others are asked only about the documents found that way (each
  // term's postings skipped to them), which spares the commonest words'
  // postings. Every word's title documents are gathered (titles are one
  // document per transcript).
  std::shared_ptr<const Scores> score(const Xapian::Database& db) {
    const std::size_t n = terms_.size();  // at most 64 (the query's bound)
    static constexpr Field kBodies[] = {Field::UserBody, Field::AssistantBody, Field::ToolTitle};
    std::vector<std::array<std::shared_ptr<PrefixExpansion>, 3>> bodies(n);
    std::vector<std::pair<Xapian::doccount, std::size_t>> by_size;  // (postings, word)
    for (std::size_t i = 0; i < n; ++i) {
      Xapian::doccount postings = 0;
      for (std::size_t f = 0; f < 3; ++f) {
        bodies[i][f] = gathered_->of(db, field_term(kBodies[f], terms_[i].text));
        postings += bodies[i][f]->sum;
      }
      by_size.emplace_back(postings, i);
    }
    std::sort(by_size.begin(), by_size.end());
    const std::size_t gather = needed_ <= 1 ? n : n - needed_ + 1;
    std::vector<bool> gathered(n, false);
    for (std::size_t k = 0; k < gather && k < n; ++k) gathered[by_size[k].second] = true;

    // Per word, its title documents and, when gathered, its bodies'
    // documents, marked word by word in a table by document number, a block
    // of numbers at a time (so that a large index needs no large table), and
    // read back in document order: each document once with its words.
    struct Source {
      std::shared_ptr<const DocIds> docs;
      std::uint64_t bit;
      bool title;
      std::size_t at = 0;
    };
    // A body field's lists no tier has gathered are marked straight from
    // their postings (marking twice changes nothing): this tier is their
    // only reader.
    struct Postings {
      Xapian::PostingIterator at, end;
      std::uint64_t bit;
    };
    std::vector<Source> sources;
    std::vector<Postings> postings;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      sources.push_back({gathered_->documents(db, field_term(Field::Title, terms_[i].text)), bit, true});
      if (!gathered[i]) continue;
      for (const auto& expansion : bodies[i]) {
        if (expansion->documents) {
          sources.push_back({expansion->documents, bit, false});
          continue;
        }
        for (const auto& term : expansion->terms)
          postings.push_back({db.postlist_begin(term), db.postlist_end(term), bit});
      }
    }
    std::erase_if(sources, [](const Source& s) { return s.docs->empty(); });
    struct Found {
      Xapian::docid doc;
      std::uint64_t title = 0, body = 0;  // bit i: word i
    };
    std::vector<Found> found;
    constexpr std::uint64_t kBlock = 1 << 16;
    const std::uint64_t last = db.get_lastdocid();
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, last + 1));
    std::vector<std::uint64_t> title_bits(block), body_bits(block), marked((block + 63) / 64);
    for (std::uint64_t base = 0; base <= last && (!sources.empty() || !postings.empty()); base += kBlock) {
      const std::uint64_t end = base + kBlock;
      bool any = false;
      for (auto& s : sources) {
        auto& bits = s.title ? title_bits : body_bits;
        const DocIds& docs = *s.docs;
        for (; s.at < docs.size() && docs[s.at] < end; ++s.at) {
          const std::size_t k = static_cast<std::size_t>(docs[s.at] - base);
          bits[k] |= s.bit;
          marked[k / 64] |= std::uint64_t{1} << (k % 64);
          any = true;
        }
      }
      for (auto& p : postings) {
        for (; p.at != p.end && *p.at < end; ++p.at) {
          const std::size_t k = static_cast<std::size_t>(*p.at - base);
          body_bits[k] |= p.bit;
          marked[k / 64] |= std::uint64_t{1} << (k % 64);
          any = true;
        }
      }
      if (!any) continue;
      for (std::size_t w = 0; w < marked.size(); ++w) {
        for (std::uint64_t m = marked[w]; m; m &= m - 1) {
          const std::size_t k = w * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
          found.push_back(Found{static_cast<Xapian::docid>(base + k), title_bits[k], body_bits[k]});
          title_bits[k] = body_bits[k] = 0;
        }
        marked[w] = 0;
      }
    }

    // The other words' bodies, rarest first, asked about the documents that
    // could still reach `needed` with the words left to ask: one word
    // without the document leaves one fewer, so most documents found drop
    // out after a word or two. A word with fewer postings than documents
    // left to ask about is gathered and walked beside them instead.
    std::vector<std::size_t> alive;  // indices into `found`, in document order
    std::size_t left = n - std::min(gather, n);
    const auto hits_of = [&](std::size_t k) { return bits_set(found[k].body); };
    for (std::size_t k = 0; k < found.size(); ++k)
      if (hits_of(k) + left >= needed_) alive.push_back(k);
    std::vector<std::uint64_t> has(last / 64 + 1);
    for (const auto& [postings_of_word, i] : by_size) {
      if (gathered[i] || alive.empty()) continue;
      --left;
      const std::uint64_t bit = std::uint64_t{1} << i;
      std::size_t terms = 0;
      for (const auto& expansion : bodies[i]) terms += expansion->terms.size();
      if (postings_of_word <= alive.size() * terms) {
        // The word's documents as bits by number, from the lists another
        // tier gathered or straight from the postings, then each document
        // left looked up.
        std::fill(has.begin(), has.end(), 0);
        const auto mark = [&has](Xapian::docid d) { has[d / 64] |= std::uint64_t{1} << (d % 64); };
        for (const auto& expansion : bodies[i]) {
          if (expansion->documents) {
            for (Xapian::docid d : *expansion->documents) mark(d);
            continue;
          }
          for (const auto& term : expansion->terms)
            for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) mark(*p);
        }
        for (std::size_t k : alive)
          if (has[found[k].doc / 64] >> (found[k].doc % 64) & 1) found[k].body |= bit;
      } else {
        std::vector<std::pair<Xapian::PostingIterator, Xapian::PostingIterator>> postings;
        for (const auto& expansion : bodies[i])
          for (const auto& term : expansion->terms)
            postings.emplace_back(db.postlist_begin(term), db.postlist_end(term));
        for (std::size_t k : alive) {
          auto& f = found[k];
          for (auto& [p, end] : postings) {
            if (p != end && *p < f.doc) p.skip_to(f.doc);
            if (p != end && *p == f.doc) {
              f.body |= bit;
              break;
            }
          }
        }
      }
      std::erase_if(alive, [&](std::size_t k) { return hits_of(k) + left < needed_; });
    }

    auto out = std::make_shared<Scores>();
    for (const auto& f : found) {
      // The weights add up word by word, as the tier's clauses are listed.
      float title = 0, body = 0;
      for (std::uint64_t b = f.title; b; b &= b - 1)
        title += 4 * terms_[static_cast<std::size_t>(__builtin_ctzll(b))].weight;
      for (std::uint64_t b = f.body; b; b &= b - 1) body += terms_[static_cast<std::size_t>(__builtin_ctzll(b))].weight;
      const auto body_hits = bits_set(f.body);
      if (body_hits < needed_) body = 0;
      if (f.title == 0 && body_hits < needed_) continue;
      const double score = static_cast<double>(title + body);
      out->documents.push_back({f.doc, score});
      out->most = std::max(out->most, score);
    }
    return out;
  }

  std::vector<BroadTerm> terms_;
  std::size_t needed_;
  std::shared_ptr<PrefixDocuments> gathered_;
  bool one_database_;
  std::map<std::string, std::shared_ptr<const Scores>> scored_;
};

// The broad tier's matches with their scores, as a posting source.
class BroadPostings : public Xapian::PostingSource {
 public:
  explicit BroadPostings(std::shared_ptr<BroadScores> scores) : scores_(std::move(scores)) {}

  void init(const Xapian::Database& db) override {
    scored_ = scores_->of(db);
    at_ = 0;
    started_ = false;
    set_maxweight(scored_->most);
  }
  Xapian::doccount get_termfreq_min() const override { return size(); }
  Xapian::doccount get_termfreq_est() const override { return size(); }
  Xapian::doccount get_termfreq_max() const override { return size(); }
  double get_weight() const override { return scored_->documents[at_].score; }
  Xapian::docid get_docid() const override { return scored_->documents[at_].docid; }
  bool at_end() const override { return at_ >= scored_->documents.size(); }
  void next(double) override {
    if (started_)
      ++at_;
    else
      started_ = true;
  }
  void skip_to(Xapian::docid did, double) override {
    started_ = true;
    const auto& docs = scored_->documents;
    if (at_ < docs.size() && docs[at_].docid >= did) return;
    at_ = static_cast<std::size_t>(
        std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(at_), docs.end(), did,
                         [](const BroadScores::Scored& s, Xapian::docid d) { return s.docid < d; }) -
        docs.begin());
  }
  PostingSource* clone() const override { return new BroadPostings(scores_); }

 private:
  Xapian::doccount size() const { return static_cast<Xapian::doccount>(scored_->documents.size()); }

  std::shared_ptr<BroadScores> scores_;
  std::shared_ptr<const BroadScores::Scores> scored_;
  std::size_t at_ = 0;
  bool started_ = false;
};

}  // namespace

common::Result<std::vector<SearchHit>> run_search(const Xapian::Database& db, const SearchRequest& r,
                                                  std::uint64_t now_ms) {
  // The engine refuses to search a database made of no segments at all.
  if (db.size() == 0) return std::vector<SearchHit>{};
  const std::size_t limit = r.limit;
  std::string q_text = r.query;
  std::vector<std::string> terms;
  if (r.broad && !is_advanced_query(r.query)) {
    terms = broad_terms(r.query);
    // The query's bound keeps it to 64 words; the broad tier counts them in
    // 64 bits.
    if (terms.size() > 64) terms.resize(64);
    if (!terms.empty()) {
      q_text.clear();
      for (const auto& t : terms) q_text += (q_text.empty() ? "" : " ") + t;
    }
  }
  const FieldBoosts main_fields = {
      {Field::Title, 8.0}, {Field::UserBody, 3.0}, {Field::AssistantBody, 1.0}, {Field::ToolTitle, 0.5}};
  // Every tier reads each word's prefix documents from one place.
  const auto gathered = new_prefix_documents(db.size() == 1);
  auto m = build_text_query(q_text, main_fields, gathered);
  if (!m) return std::move(m).error();
  auto t = build_text_query(q_text, {{Field::Title, 8.0}}, gathered);
  if (!t) return std::move(t).error();

  struct TierPlan {
    Tier tier;
    Xapian::Query query;
    std::vector<std::pair<Field, std::string>> snippet_terms;
    std::optional<Xapian::Query> exact = {};  // the exact reading alone, with the same filters
    std::optional<double> prefix_bound = {};
  };
  std::vector<TierPlan> plans;
  const SearchFilters filters(db, r);
  const Xapian::Query metadata(field_term(Field::DocumentKind, "metadata"));
  plans.push_back({Tier::Title, filters.apply(t->query, {metadata}), m->terms, filters.apply(t->exact, {metadata}),
                   t->prefix_bound});
  auto phrase_tokens = tokenize(r.query);
  if (phrase_tokens.size() >= 2 && !(r.broad && phrase_tokens.size() >= 5)) {
    std::vector<std::string> tokens;
    for (const auto& tok : phrase_tokens) tokens.push_back(tok.text);
    Xapian::Query phrase(
        Xapian::Query::OP_OR, Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, phrase_query(Field::UserBody, tokens), 3.0),
        Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, phrase_query(Field::AssistantBody, tokens), 1.0));
    plans.push_back({Tier::Phrase, filters.apply(m->query, {phrase}), m->terms});
  }
  const Xapian::Query main_query = filters.apply(m->query, {});
  plans.push_back({Tier::Main, main_query, m->terms, filters.apply(m->exact, {}), m->prefix_bound});

  // The broad tier (BroadScores).
  std::vector<BroadTerm> broad;
  std::size_t needed = 1;
  std::vector<std::pair<Field, std::string>> broad_snippet_terms;
  Xapian::Query broad_query;
  if (terms.size() >= 3) {
    const double n_docs = static_cast<double>(db.get_doccount());
    for (const auto& term : terms) {
      auto qt = text_terms(term, {{Field::Title, 8.0}});
      if (!qt) return std::move(qt).error();
      auto qb = text_terms(term, {{Field::UserBody, 3.0}, {Field::AssistantBody, 1.0}, {Field::ToolTitle, 0.5}});
      if (!qb) return std::move(qb).error();
      double df = 0;
      for (Field f : {Field::Title, Field::UserBody, Field::AssistantBody, Field::ToolTitle})
        df += db.get_termfreq(field_term(f, term));
      float w = std::max(std::log(static_cast<float>((n_docs + 1) / (df + 1))), 0.1f);
      broad.push_back({term, w});
      broad_snippet_terms.insert(broad_snippet_terms.end(), qt->begin(), qt->end());
      broad_snippet_terms.insert(broad_snippet_terms.end(), qb->begin(), qb->end());
    }
    needed = r.any_word ? 1 : static_cast<std::size_t>(std::ceil(static_cast<double>(terms.size()) * 0.5));
    auto scores = std::make_shared<BroadScores>(broad, needed, gathered, db.size() == 1);
    broad_query = filters.apply(Xapian::Query((new BroadPostings(scores))->release()), {});
    plans.push_back({Tier::Broad, broad_query, broad_snippet_terms});
  }
  const bool has_broad = !broad.empty();
  const std::size_t upper_cap = has_broad ? limit - limit / 2 : limit;

  std::vector<SearchHit> hits;
  std::unordered_set<std::string> seen;
  for (const auto& plan : plans) {
    const std::size_t cap = plan.tier == Tier::Broad ? limit : upper_cap;
    if (hits.size() >= cap) continue;
    // Each field's snippets are made ready (a term count per word) only for
    // a tier that has a hit to show with them.
    std::optional<SnippetGenerator> user, assistant, tool;
    auto snippet = [&](std::optional<SnippetGenerator>& generator, Field field, std::string_view text) {
      if (!generator) generator.emplace(db, field, plan.snippet_terms);
      return generator->render(text);
    };
    auto add_hits = [&](auto& matches) {
      while (hits.size() < cap) {
        auto c = matches.next();
        if (!c) break;
        if (c->session.empty() || seen.count(c->session)) continue;
        const Xapian::Document doc = db.get_document(c->docid, Xapian::DOC_ASSUME_VALID);
        // Each body is a column read of its own: only the one shown is
        // read (a hit's document holds one role's text).
        bool bodies_left = false;
        auto stored = stored_fields(doc, &bodies_left);
        if (stored.session_id.empty()) continue;
        seen.insert(stored.session_id);
        SearchHit hit;
        hit.session_id = stored.session_id;
        std::size_t cut = 0;
        for (std::size_t n = 0; n < 512 && cut < stored.display_title.size(); ++n)
          unicode::next(stored.display_title, cut);
        hit.title = stored.display_title.substr(0, cut);
        // The title tier's documents are the "metadata" ones, which hold
        // the title alone: their body columns are never written.
        const bool no_bodies = plan.tier == Tier::Title;
        auto body = [&](std::string& held, Xapian::valueno slot) -> const std::string& {
          if (bodies_left && !no_bodies && held.empty()) held = doc.get_value(slot);
          return held;
        };
        if (!body(stored.user_body, kUserBodySlot).empty())
          hit.snippet = snippet(user, Field::UserBody, stored.user_body);
        else if (!body(stored.assistant_body, kAssistantBodySlot).empty())
          hit.snippet = snippet(assistant, Field::AssistantBody, stored.assistant_body);
        else if (!body(stored.tool_title, kToolTitleSlot).empty())
          hit.snippet = snippet(tool, Field::ToolTitle, stored.tool_title);
        hit.companion_id = stored.companion_id;
        hit.created_at = stored.created_at;
        hit.updated_at = stored.updated_at;
        hit.is_hidden = stored.is_hidden;
        hit.score = std::min(static_cast<float>(c->score), kScoreCap) + tier_bonus(plan.tier);
        hit.partial_match = plan.tier == Tier::Broad;
        hits.push_back(std::move(hit));
      }
    };
    // Rounds of the 8 x limit best documents of sessions not yet seen, while
    // a round adds a session.
    while (hits.size() < cap) {
      Xapian::Query round = plan.query;
      if (!seen.empty())
        round = Xapian::Query(Xapian::Query::OP_AND_NOT, plan.query,
                              term_set(Field::SessionId, std::vector<std::string>(seen.begin(), seen.end())));
      std::optional<Xapian::Query> exact_round = plan.exact;
      if (exact_round && !seen.empty())
        exact_round = Xapian::Query(Xapian::Query::OP_AND_NOT, *plan.exact,
                                    term_set(Field::SessionId, std::vector<std::string>(seen.begin(), seen.end())));
      RoundRanking ranking(db, round, exact_round ? &*exact_round : nullptr, plan.prefix_bound, 8 * limit,
                           cap - hits.size(), now_ms);
      const std::size_t before = hits.size();
      add_hits(ranking);
      if (hits.size() == before) break;
      // Every match was looked at, so each one's session is now seen (or it
      // has none): the next round could only come back empty.
      if (ranking.exhausted()) break;
    }
  }

  // Broad hits whose session the main query matches as well are not partial,
  // once the other tiers had their full share.
  std::vector<std::string> partial;
  for (const auto& h : hits)
    if (h.partial_match) partial.push_back(h.session_id);
  if (!partial.empty() && hits.size() - partial.size() >= upper_cap) {
    // Every match is asked for, but only its session column is read.
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query(Xapian::Query::OP_FILTER, main_query, term_set(Field::SessionId, partial)));
    enquire.set_weighting_scheme(Xapian::BoolWeight());
    std::unordered_set<std::string> full;
    const Xapian::MSet mset = enquire.get_mset(0, db.get_doccount() + 1);
    for (auto it = mset.begin(); it != mset.end(); ++it) full.insert(it.get_document().get_value(kSessionIdSlot));
    for (auto& h : hits)
      if (h.partial_match && full.count(h.session_id)) h.partial_match = false;
  }
  return hits;
}

}  // namespace chat_indexer
