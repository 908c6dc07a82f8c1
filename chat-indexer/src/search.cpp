#include "chat-indexer/src/search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/query.hpp"
#include "chat-indexer/src/ranking.hpp"
#include "chat-indexer/src/snippets.hpp"
#include "chat-indexer/src/unicode.hpp"

namespace chat_indexer {

namespace {

constexpr float kScoreCap = 999.0f;

}  // namespace

namespace {

common::Result<std::vector<SearchHit>> search_tiers(const Xapian::Database& db, const SearchRequest& r,
                                                    std::uint64_t now_ms, const SearchAids& aids) {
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
  auto m = build_text_query(q_text, main_fields, gathered, aids);
  if (!m) return std::move(m).error();
  auto t = build_text_query(q_text, {{Field::Title, 8.0}}, gathered, aids);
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
        Xapian::Query::OP_OR,
        Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, phrase_query(Field::UserBody, tokens, aids), 3.0),
        Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, phrase_query(Field::AssistantBody, tokens, aids), 1.0));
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
    broad_query = filters.apply(broad_tier_query(broad, needed, gathered, db.size() == 1), {});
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
        const auto hit_started =
            aids.phases ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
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
        if (aids.phases) {
          ++aids.phases->hits;
          aids.phases->hit_reads += std::chrono::steady_clock::now() - hit_started;
        }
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

}  // namespace

common::Result<std::vector<SearchHit>> run_search(const Xapian::Database& db, const SearchRequest& r,
                                                  std::uint64_t now_ms, const SearchAids& aids) {
  if (!aids.phases) return search_tiers(db, r, now_ms, aids);
  const auto started = std::chrono::steady_clock::now();
  auto hits = search_tiers(db, r, now_ms, aids);
  ++aids.phases->searches;
  aids.phases->total += std::chrono::steady_clock::now() - started;
  return hits;
}

}  // namespace chat_indexer
