#include "chat-indexer/src/query.hpp"

#include <unordered_set>

#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/stop_words.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

using common::Error;

namespace {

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
                                                          const SearchAids& aids,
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
      q = phrase_query(field, phrase, aids);
    }
    per_field.push_back(Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, prefix ? boost / 2 : boost));
  }
  return std::optional<Xapian::Query>(Xapian::Query(Xapian::Query::OP_OR, per_field.begin(), per_field.end()));
}

common::Result<Xapian::Query> parse_query(std::string_view text, const FieldBoosts& fields,
                                          const std::shared_ptr<PrefixDocuments>& prefix, const SearchAids& aids,
                                          std::vector<std::pair<Field, std::string>>& terms) {
  auto clauses = parse_clauses(text);
  if (!clauses) return std::move(clauses).error();
  std::vector<Xapian::Query> must, should, must_not;
  for (const auto& clause : *clauses) {
    auto q = clause_query(clause, fields, prefix, aids, terms);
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
                                            std::shared_ptr<PrefixDocuments> gathered, const SearchAids& aids) {
  if (!gathered) gathered = new_prefix_documents();
  auto attempt = [&](std::string_view t) -> common::Result<BuiltQuery> {
    BuiltQuery built;
    std::vector<std::pair<Field, std::string>> ignored;
    auto exact = parse_query(t, fields, nullptr, aids, built.terms);
    if (!exact) return std::move(exact).error();
    auto prefix = parse_query(t, fields, gathered, aids, ignored);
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

common::Result<std::vector<std::pair<Field, std::string>>> text_terms(std::string_view text,
                                                                      const FieldBoosts& fields) {
  std::vector<std::pair<Field, std::string>> terms;
  if (parse_query(text, fields, nullptr, {}, terms)) return terms;
  terms.clear();
  auto parsed = parse_query(requoted(text), fields, nullptr, {}, terms);
  if (!parsed) return std::move(parsed).error();
  return terms;
}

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

}  // namespace chat_indexer
