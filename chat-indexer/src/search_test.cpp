#include "chat-indexer/src/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/prefix_postings.hpp"
#include "chat-indexer/src/query.hpp"
#include "chat-indexer/src/request_loop.hpp"
#include "chat-indexer/src/snippets.hpp"
#include "common/testing/fixtures.hpp"

namespace chat_indexer {
namespace {

// Words over few syllables, so that many are prefixes of others.
std::string random_word(std::mt19937& rng) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "kal", "lom"};
  std::string w;
  for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) w += syllables[rng() % 6];
  return w;
}

ChatDocument random_document(std::mt19937& rng, int n) {
  ChatDocument d;
  d.session_id = "s" + std::to_string(n % 40);
  d.transcript_path = "sessions/" + d.session_id + "/transcript.jsonl";
  d.document_kind = "user";
  std::string text;
  for (int w = 0, len = 1 + static_cast<int>(rng() % 12); w < len; ++w) text += random_word(rng) + " ";
  (n % 3 == 0 ? d.user_body : d.assistant_body) = text;
  d.has_user_message = true;
  return d;
}

using Ranked = std::vector<std::pair<Xapian::docid, double>>;

Ranked ranked(const Xapian::Database& db, const Xapian::Query& q, Xapian::doccount count) {
  Xapian::Enquire enquire(db);
  enquire.set_query(q);
  enquire.set_docid_order(Xapian::Enquire::ASCENDING);
  Ranked out;
  const auto mset = enquire.get_mset(0, count);
  for (auto it = mset.begin(); it != mset.end(); ++it) out.emplace_back(*it, it.get_weight());
  return out;
}

// The terms a prefix reading stands for in `db`, by the rule: the
// kPrefixTerms commonest that begin with the prefix, byte order between
// equals.
std::vector<std::string> commonest_terms(const Xapian::Database& db, const std::string& prefix) {
  std::vector<std::pair<Xapian::doccount, std::string>> all;
  for (auto t = db.allterms_begin(prefix); t != db.allterms_end(prefix); ++t) all.emplace_back(t.get_termfreq(), *t);
  std::sort(all.begin(), all.end(),
            [](const auto& x, const auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; });
  if (all.size() > kPrefixTerms) all.resize(kPrefixTerms);
  std::vector<std::string> out;
  for (auto& [count, term] : all) out.push_back(term);
  return out;
}

// The engine's own disjunction of those terms with a constant weight: what a
// prefix reading must match and score, gathered again on every use.
Xapian::Query plain_prefix(const Xapian::Database& db, const std::string& prefix, double weight) {
  const auto terms = commonest_terms(db, prefix);
  return Xapian::Query(
      Xapian::Query::OP_SCALE_WEIGHT,
      Xapian::Query(Xapian::Query::OP_FILTER, Xapian::Query((new Xapian::FixedWeightPostingSource(1.0))->release()),
                    Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end())),
      weight);
}

// Gathered prefix readings against the engine's wildcard on random corpora,
// alone and in the shapes a search builds (conjunctions, disjunctions,
// exclusions, a disjunction-max with exact terms), over one database with
// deleted documents and over three at once; every match with its weight,
// and the ranking cut short.
TEST(PrefixMatch, SameMatchesAndWeightsAsTheEnginesWildcard) {
  testing_support::TempDir dir;
  std::mt19937 rng(5);
  std::vector<Xapian::WritableDatabase> shards;
  for (int i = 0; i < 3; ++i)
    shards.emplace_back((std::filesystem::path(dir.path()) / ("db" + std::to_string(i))).string(),
                        Xapian::DB_CREATE_OR_OVERWRITE);
  for (int n = 0; n < 600; ++n)
    shards[n < 300 ? 0 : 1 + n % 2].add_document(to_engine_document(random_document(rng, n)));
  for (Xapian::docid id = 1; id <= 300; id += 7) shards[0].delete_document(id);
  Xapian::Database several;
  for (auto& shard : shards) {
    shard.commit();
    several.add_database(shard);
  }
  const Xapian::Database one = shards[0];

  // A prefix of more than kPrefixTerms terms stands for the commonest of
  // each database's own: over several, only prefixes within the cap in each
  // and in all of them together are compared with one disjunction.
  auto within_cap = [&](const std::string& prefix) {
    if (commonest_terms(several, prefix).size() == kPrefixTerms) return false;
    return std::all_of(shards.begin(), shards.end(),
                       [&](const auto& shard) { return commonest_terms(shard, prefix).size() < kPrefixTerms; });
  };
  int capped = 0, compared_several = 0;
  for (const Xapian::Database* db : std::vector<const Xapian::Database*>{&one, &several}) {
    for (int round = 0; round < 60; ++round) {
      const std::string a = random_word(rng).substr(0, 1 + rng() % 4);
      const std::string b = random_word(rng).substr(0, 1 + rng() % 4);
      const Field fa = rng() % 2 ? Field::UserBody : Field::AssistantBody;
      const Field fb = rng() % 2 ? Field::UserBody : Field::AssistantBody;
      if (db == &one) capped += commonest_terms(one, field_term(fa, a)).size() == kPrefixTerms;
      if (db == &several && !(within_cap(field_term(fa, a)) && within_cap(field_term(fb, b)))) continue;
      compared_several += db == &several;
      // Shared by every shape of the round, the documents are gathered once
      // and read from there; fresh for each, a conjunction only skips.
      const auto shared = new_prefix_documents();
      std::shared_ptr<PrefixDocuments> gathered = shared;
      auto fast = [&](const std::string& w, Field f, double weight) {
        return prefix_match_query(gathered, field_term(f, w), weight);
      };
      auto plain = [&](const std::string& w, Field f, double weight) {
        return plain_prefix(*db, field_term(f, w), weight);
      };
      auto shapes = [&](auto prefix) {
        using Q = Xapian::Query;
        return std::vector<Q>{
            prefix(a, fa, 1.5),
            Q(Q::OP_AND, prefix(a, fa, 1.5), prefix(b, fb, 0.5)),
            Q(Q::OP_OR, prefix(a, fa, 1.5), prefix(b, fb, 0.5)),
            Q(Q::OP_AND_NOT, prefix(a, fa, 1.5), prefix(b, fb, 0.5)),
            Q(Q::OP_MAX, Q(Q::OP_SCALE_WEIGHT, Q(field_term(fa, a)), 3.0), prefix(a, fa, 1.5)),
            Q(Q::OP_MAX, Q(Q::OP_AND, Q(Q::OP_SCALE_WEIGHT, Q(field_term(fa, a)), 3.0), Q(field_term(fb, b))),
              Q(Q::OP_AND, prefix(a, fa, 1.5), prefix(b, fb, 0.5))),
        };
      };
      const auto fast_shapes = shapes(fast);
      const auto plain_shapes = shapes(plain);
      for (std::size_t s = 0; s < fast_shapes.size(); ++s) {
        for (Xapian::doccount count : {Xapian::doccount{1000}, Xapian::doccount{10}, Xapian::doccount{0}}) {
          // (A ranking cut short over several databases crashes the
          // engine's disjunction-max; the search asks for every match there.)
          if (db == &several && count < 1000 && count > 0) continue;
          gathered = count == 0 ? new_prefix_documents() : shared;
          const Ranked got = ranked(*db, count == 0 ? shapes(fast)[s] : fast_shapes[s], count ? count : 1000);
          const Ranked want = ranked(*db, plain_shapes[s], count ? count : 1000);
          ASSERT_EQ(got.size(), want.size()) << a << " " << b << " shape " << s << " count " << count;
          for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first) << a << " " << b << " shape " << s << " at " << i;
            EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << a << " " << b << " shape " << s << " at " << i;
          }
        }
      }
    }
  }
  EXPECT_GT(capped, 5) << "prefixes past the cap";
  EXPECT_GT(compared_several, 10) << "prefixes compared over several databases";
}

// A word found only as the beginning of longer words scores its field's half
// boost, times the recency factor, whatever the words and their counts.
TEST(Search, PrefixOnlyMatchesScoreTheirFieldsHalfBoost) {
  testing_support::TempDir dir;
  auto store = SegmentStore::open(dir.path());
  ASSERT_TRUE(store);
  const std::uint64_t now = 1800000000000ull;
  std::vector<ChatDocument> docs;
  auto add = [&](std::string session, std::string kind, std::string text) {
    ChatDocument d;
    d.session_id = session;
    d.transcript_path = "sessions/" + session + "/transcript.jsonl";
    d.document_kind = kind;
    d.display_title = "T";
    d.updated_at = now;
    d.has_user_message = true;
    if (kind == "metadata")
      d.title = text;
    else
      (kind == "user" ? d.user_body : d.assistant_body) = text;
    docs.push_back(d);
  };
  add("title", "metadata", "Authoring tools");
  add("user", "user", "authentication authentication and more words here");
  add("assistant", "assistant", "authorization");
  ASSERT_TRUE((*store)->commit({}, docs));
  ASSERT_TRUE((*store)->reload());
  SearchRequest r;
  r.query = "auth";
  auto hits = run_search((*store)->view()->database, r, now);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].session_id, "title");
  EXPECT_FLOAT_EQ((*hits)[0].score, 2000.0f + 4.0f * 1.25f);
  EXPECT_EQ((*hits)[1].session_id, "user");
  EXPECT_FLOAT_EQ((*hits)[1].score, 1.5f * 1.25f);
  EXPECT_EQ((*hits)[1].snippet, "⟨mark⟩authentication⟨/mark⟩ ⟨mark⟩authentication⟨/mark⟩ and more words here");
  EXPECT_EQ((*hits)[2].session_id, "assistant");
  EXPECT_FLOAT_EQ((*hits)[2].score, 0.5f * 1.25f);
}

// Readers over two to eight databases (as a test or an older index may open)
// are served every match, never a ranking cut short, so every tier's query
// shape runs without crashing the engine and finds as many hits as over one.
TEST(Search, EveryShardCountRunsEveryTierShape) {
  testing_support::TempDir dir;
  std::mt19937 rng(9);
  const std::uint64_t now = 1800000000000ull;
  std::vector<std::vector<ChatDocument>> sessions;
  for (int s = 0; s < 48; ++s) {
    std::vector<ChatDocument> docs;
    ChatDocument meta = random_document(rng, s);
    meta.session_id = "s" + std::to_string(s);
    meta.transcript_path = "sessions/" + meta.session_id + "/transcript.jsonl";
    meta.updated_at = now - static_cast<std::uint64_t>(s) * 3600000;
    meta.document_kind = "metadata";
    meta.title = meta.user_body + meta.assistant_body;
    meta.user_body.clear();
    meta.assistant_body.clear();
    docs.push_back(meta);
    for (int d = 0; d < 3; ++d) {
      ChatDocument body = random_document(rng, d);
      body.session_id = meta.session_id;
      body.transcript_path = meta.transcript_path;
      body.updated_at = meta.updated_at;
      docs.push_back(body);
    }
    sessions.push_back(docs);
  }
  struct Shape {
    const char* query;
    bool broad = false;
  } shapes[] = {{"ka"}, {"kalo mi"}, {"lo \"mi ne\""}, {"kal -mine"}, {"ka lo mi ne", true}, {"title:kalo OR mi"}};
  std::vector<std::size_t> counts_over_one;
  std::vector<Xapian::WritableDatabase> open;
  for (std::size_t shards = 1; shards <= 8; ++shards) {
    Xapian::Database reader;
    for (std::size_t i = 0; i < shards; ++i) {
      open.emplace_back(
          (std::filesystem::path(dir.path()) / ("k" + std::to_string(shards) + "-" + std::to_string(i))).string(),
          Xapian::DB_CREATE_OR_OVERWRITE);
      for (std::size_t s = i; s < sessions.size(); s += shards)
        for (const auto& d : sessions[s]) open.back().add_document(to_engine_document(d));
      open.back().commit();
      reader.add_database(open.back());
    }
    std::size_t at = 0;
    for (const auto& shape : shapes)
      for (std::uint64_t limit : {1u, 5u, 50u}) {
        SearchRequest r;
        r.query = shape.query;
        r.limit = limit;
        r.broad = shape.broad;
        auto hits = run_search(reader, r, now);
        ASSERT_TRUE(hits) << shape.query << " over " << shards;
        if (shards == 1)
          counts_over_one.push_back(hits->size());
        else
          EXPECT_EQ(hits->size(), counts_over_one[at]) << shape.query << " limit " << limit << " over " << shards;
        ++at;
      }
  }
  EXPECT_GT(counts_over_one[2], 0u);
}

// Snippets over ASCII text, found by searching for the terms and stepping
// from fragment to fragment, against the same generator visiting every
// token: random texts (upper case, digits, punctuation, runs too long to be
// tokens, white space at the ends, fragments of every length) and random
// queries (exact words, prefixes, words no document holds).
TEST(Snippets, ShorterWayOverAsciiMatchesEveryTokenVisited) {
  testing_support::TempDir dir;
  auto store = SegmentStore::open(dir.path());
  ASSERT_TRUE(store);
  std::mt19937 rng(3);
  const char* words[] = {"ka", "kal", "kalo", "lo", "lomi", "mi", "ne", "nek", "2024", "x9", "kalomikalomikalominek",
                         "k",  "2"};
  std::vector<ChatDocument> docs;
  for (int n = 0; n < 30; ++n) {
    ChatDocument d;
    d.session_id = "s" + std::to_string(n);
    d.transcript_path = "p" + std::to_string(n);
    for (int w = 0; w < 8; ++w) d.user_body += std::string(words[rng() % 13]) + " ";
    docs.push_back(d);
  }
  ASSERT_TRUE((*store)->commit({}, docs));
  ASSERT_TRUE((*store)->reload());
  const auto view = (*store)->view();
  auto random_text = [&] {
    static const char* pieces[] = {"Kalo",
                                   "kal",
                                   "KA",
                                   "lomi",
                                   "ne",
                                   "nek",
                                   "2024",
                                   "x9",
                                   "mi.",
                                   "lo,",
                                   "zz",
                                   "kalomiKALOMIkalominek",
                                   "kalomikalomikalominekx",
                                   "K",
                                   "2"};
    std::string text(rng() % 3, ' ');
    for (int i = 0, n = static_cast<int>(rng() % 120); i < n; ++i) {
      switch (rng() % 12) {
        case 0: text += std::string(30 + rng() % 30, 'q'); break;  // sometimes 40 or more: no token
        case 1: text += "\n"; break;
        case 2: text += "--"; break;
        default: text += pieces[rng() % 15];
      }
      text += rng() % 5 ? " " : "";
    }
    text += std::string(rng() % 3, ' ');
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    std::string query;
    // Every third query has many words, as a broad search has, which the
    // shorter way looks up token by token rather than searching for each.
    const int words_in_query = round % 3 == 0 ? 9 + static_cast<int>(rng() % 12) : 1 + static_cast<int>(rng() % 3);
    for (int w = 0; w < words_in_query; ++w)
      query += std::string(w ? " " : "") + (rng() % 4 ? words[rng() % 13] : "zzz");
    auto built = build_text_query(query, {{Field::UserBody, 3.0}});
    ASSERT_TRUE(built);
    const SnippetGenerator generator(view->database, Field::UserBody, built->terms);
    for (int k = 0; k < 20; ++k) {
      const std::string text = random_text();
      EXPECT_EQ(generator.render(text), generator.render_token_by_token(text)) << query << " | " << text;
    }
  }
}

// The search reply written straight from the hits, against the same reply
// built as objects and written by the JSON library: strings that need
// escapes, text beyond ASCII, bytes that are not UTF-8, scores of every
// kind.
TEST(SearchReply, WrittenAsTheLibraryWritesIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  static const char kControls[] = "\x01\x1f\b\f\n\r\t\x7f end\0nul";
  const std::string strings[] = {"",
                                 "plain",
                                 "quote\" back\\slash /",
                                 std::string(kControls, sizeof kControls - 1),
                                 "caf\xc3\xa9 \xe2\x9f\xa8mark\xe2\x9f\xa9 \xe2\x80\xa6",
                                 "bad \xff\xfe bytes",
                                 "cut \xc3"};
  const float scores[] = {0.0f, 2000.0f, 999.0f + 2000.0f, -1000.25f, 1e-7f, 3.4e38f, 17.508566f, -0.0f, nan, inf};
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i < 12; ++i) {
    SearchHit h;
    h.session_id = strings[i % 7];
    h.title = strings[(i + 2) % 7];
    if (i % 4 != 3) h.snippet = strings[(i + 4) % 7];
    h.companion_id = strings[(i + 5) % 7];
    h.created_at = i == 0 ? std::numeric_limits<std::uint64_t>::max() : i * 1000;
    h.updated_at = i;
    h.is_hidden = i % 2;
    h.partial_match = i % 3 == 0;
    h.score = scores[i % 10];
    hits.push_back(h);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, hits.size()}) {
    const std::vector<SearchHit> some(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
    Json results = Json::array();
    for (const auto& h : some) {
      Json hit{{"companionId", h.companion_id},
               {"createdAt", h.created_at},
               {"isHidden", h.is_hidden},
               {"partialMatch", h.partial_match},
               {"score", static_cast<double>(h.score)},
               {"sessionId", h.session_id},
               {"title", h.title},
               {"updatedAt", h.updated_at}};
      hit["snippet"] = h.snippet ? Json(*h.snippet) : Json(nullptr);
      results.push_back(std::move(hit));
    }
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{42}, std::numeric_limits<std::uint64_t>::max()})
      EXPECT_EQ(search_reply_line(id, some), reply_line(success_reply(id, Json{{"results", results}}))) << n;
  }
}

}  // namespace
}  // namespace chat_indexer
