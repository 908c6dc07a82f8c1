#include "chat-indexer/src/index.hpp"

#include <gtest/gtest.h>

#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/query.hpp"
#include "chat-indexer/src/search.hpp"
#include "chat-indexer/src/snippets.hpp"
#include "chat-indexer/src/unicode.hpp"
#include "common/testing/fixtures.hpp"

namespace chat_indexer {
namespace {

TranscriptContent content(std::vector<std::string> user, std::vector<std::string> assistant = {},
                          std::vector<std::string> tools = {}) {
  TranscriptContent c;
  c.meta.session_id = "s";
  c.meta.title = "Title";
  c.user_texts = std::move(user);
  c.assistant_texts = std::move(assistant);
  c.tool_titles = std::move(tools);
  return c;
}

std::vector<std::size_t> user_chunk_sizes(const std::vector<ChatDocument>& docs) {
  std::vector<std::size_t> sizes;
  for (const auto& d : docs)
    if (d.document_kind == "user") sizes.push_back(d.user_body.size());
  return sizes;
}

TEST(Tokenizer, DefaultRules) {
  auto tokens = tokenize("Hello, wörld_x 42! " + std::string(39, 'a') + " " + std::string(40, 'b'));
  std::vector<std::string> texts;
  for (const auto& t : tokens) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "wörld", "x", "42", std::string(39, 'a')}));
  EXPECT_EQ(tokens[1].start, 7u);
  EXPECT_EQ(tokens[1].end, 13u);
}

// Snippets compare ASCII tokens with the query's terms in place; it must
// agree with lower-casing the token first, for every pair of random tokens
// and terms (terms as the tokenizer gives them, some not ASCII).
TEST(Tokenizer, AsciiTokensCompareAsTheirLowerCase) {
  const std::string alphabet = "aAbBzZ09mM";
  const std::vector<std::string> terms_extra = {"é", "kelvin", "a\xC3\xA9"};
  std::uint32_t seed = 3;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  auto word = [&](std::size_t max) {
    std::string w;
    for (std::size_t k = 0, n = next() % max; k < n; ++k) w += alphabet[next() % alphabet.size()];
    return w;
  };
  std::string lowered;
  int matched = 0;
  for (int n = 0; n < 20000; ++n) {
    const std::string token = word(6) + "a";
    std::string term = n % 50 == 0 ? terms_extra[next() % terms_extra.size()] : word(5);
    term = unicode::to_lower(term);
    lower_token(token, /*ascii=*/true, lowered);
    const bool expected = std::string_view(lowered).starts_with(term);
    EXPECT_EQ(ascii_token_starts_with(token, term), expected) << token << " " << term;
    matched += expected;
  }
  EXPECT_GT(matched, 1000);
}

TEST(TranscriptDocuments, KindsAndChunks) {
  EXPECT_EQ(build_transcript_documents("p", content({})).size(), 1u);
  EXPECT_EQ(
      user_chunk_sizes(build_transcript_documents("p", content({std::string(20000, 'a'), std::string(20000, 'b')}))),
      (std::vector<std::size_t>{20000, 20000}));
  EXPECT_EQ(
      user_chunk_sizes(build_transcript_documents("p", content({std::string(10000, 'a'), std::string(10000, 'b')}))),
      (std::vector<std::size_t>{20001}));
  EXPECT_EQ(user_chunk_sizes(build_transcript_documents("p", content({std::string(70000, 'a')}))),
            (std::vector<std::size_t>{32768, 32768, 4464}));
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "é";  // 60000 bytes
  for (auto size : user_chunk_sizes(build_transcript_documents("p", content({wide})))) EXPECT_EQ(size % 2, 0u);

  auto docs = build_transcript_documents("p", content({"u"}, {"a"}, {"run cmd"}));
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].document_kind, "metadata");
  EXPECT_EQ(docs[0].title, "Title");
  EXPECT_EQ(docs[1].document_kind, "user");
  EXPECT_EQ(docs[1].title, "");
  EXPECT_EQ(docs[1].display_title, "Title");
  EXPECT_EQ(docs[2].assistant_body, "a");
  EXPECT_EQ(docs[3].tool_title, "run cmd");

  auto c = content({});
  c.meta.title = std::string(600, 'x');
  c.meta.parent_session_id = "parent";
  for (const auto& d : build_transcript_documents("p", c)) {
    EXPECT_EQ(d.display_title.size(), 512u);
    EXPECT_FALSE(d.is_root);
    EXPECT_EQ(d.transcript_revision, 0u);
  }
}

TEST(Snippets, ExactStrings) {
  testing_support::TempDir dir;
  auto store = SegmentStore::open(dir.path());
  ASSERT_TRUE(store);
  const std::string long_text = std::string(300, ' ') + "lead words here and there " + std::string(200, 'z') + " x";
  std::vector<ChatDocument> docs;
  for (const char* text : {"alpha beta gamma", "alpha beta gamma.", "authentication <b> & more"}) {
    ChatDocument d;
    d.session_id = "s";
    d.transcript_path = "p";
    d.user_body = text;
    docs.push_back(d);
  }
  ASSERT_TRUE((*store)->commit({}, docs));
  ASSERT_TRUE((*store)->reload());
  auto view = (*store)->view();
  auto terms = [](std::string q) { return build_text_query(q, {{Field::UserBody, 3.0}})->terms; };
  SnippetGenerator beta(view->database, Field::UserBody, terms("beta"));
  EXPECT_EQ(beta.render("alpha beta gamma"), "alpha ⟨mark⟩beta⟨/mark⟩ gamma");
  EXPECT_EQ(beta.render("alpha beta gamma."), "alpha ⟨mark⟩beta⟨/mark⟩ gamma…");
  EXPECT_EQ(beta.render("nothing here"), std::nullopt);
  SnippetGenerator both(view->database, Field::UserBody, terms("alpha gamma"));
  EXPECT_EQ(both.render("alpha beta gamma"), "⟨mark⟩alpha⟨/mark⟩ beta ⟨mark⟩gamma⟨/mark⟩");
  SnippetGenerator prefix(view->database, Field::UserBody, terms("auth"));
  EXPECT_EQ(prefix.render("authentication <b> & more"), "⟨mark⟩authentication⟨/mark⟩ <b> & more");

  std::string tail = std::string(400, 'q');
  for (int i = 0; i < 40; ++i) tail += " word";
  tail += " beta end";
  auto near_end = beta.render(tail);
  ASSERT_TRUE(near_end);
  EXPECT_TRUE(near_end->starts_with("…"));
  EXPECT_TRUE(near_end->ends_with("⟨mark⟩beta⟨/mark⟩ end"));
  std::string head = "beta start";
  for (int i = 0; i < 80; ++i) head += " word";
  auto near_start = beta.render(head);
  ASSERT_TRUE(near_start);
  EXPECT_TRUE(near_start->starts_with("⟨mark⟩beta⟨/mark⟩ start"));
  EXPECT_TRUE(near_start->ends_with("…"));
  EXPECT_LE(near_start->size(), 220u + std::string("⟨mark⟩⟨/mark⟩…").size());

  // The best fragment, "beta gamma" at the very end, occurs earlier too,
  // across the end of the first fragment: the ellipses follow that first
  // place, which leaves text after it.
  std::string twice;
  for (int i = 0; i < 43; ++i) twice += "word ";
  twice += "beta gamma";
  for (int i = 0; i < 43; ++i) twice += " word";
  twice += " beta gamma";
  SnippetGenerator pair(view->database, Field::UserBody, terms("beta gamma"));
  EXPECT_EQ(pair.render(twice), "…⟨mark⟩beta⟨/mark⟩ ⟨mark⟩gamma⟨/mark⟩…");
  EXPECT_EQ(pair.render_token_by_token(twice), "…⟨mark⟩beta⟨/mark⟩ ⟨mark⟩gamma⟨/mark⟩…");
  // Once only, at the end: no ellipsis after it.
  EXPECT_EQ(pair.render(twice.substr(220)), "…⟨mark⟩beta⟨/mark⟩ ⟨mark⟩gamma⟨/mark⟩");
}

TEST(Compaction, PlanAndMerge) {
  testing_support::TempDir dir;
  auto store = SegmentStore::open(dir.path());
  ASSERT_TRUE(store);
  for (int i = 0; i < 40; ++i) {
    ChatDocument d;
    d.session_id = "s" + std::to_string(i);
    d.transcript_path = "p" + std::to_string(i);
    d.user_body = "common word";
    d.is_root = true;
    d.has_user_message = true;
    std::vector<ChatDocument> docs(1 + (i % 3), d);
    ASSERT_TRUE((*store)->commit({}, docs));
  }
  auto segments = (*store)->segments();
  ASSERT_EQ(segments.size(), 40u);
  auto plan = plan_compaction(segments, &SegmentStore::segment_bytes);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 32u);
  std::size_t ones = 0;
  for (const auto& s : *plan) ones += s.documents == 1;
  EXPECT_EQ(ones, 14u) << "the segments with the fewest documents go first";
  ASSERT_TRUE((*store)->merge(*plan));
  ASSERT_TRUE((*store)->reload());
  EXPECT_EQ((*store)->view()->segments, 9u);
  EXPECT_EQ((*store)->view()->database.get_doccount(), 79u);

  auto seven = (*store)->segments();
  seven.resize(7);
  EXPECT_TRUE(plan_compaction(seven, &SegmentStore::segment_bytes)->empty()) << "fewer than 8 segments: settled";
}

TEST(Index, SchemaMismatchRefusesTheOpen) {
  testing_support::TempDir dir;
  dir.write("chat-index-schema", "another schema\n");
  EXPECT_FALSE(SegmentStore::open(dir.path()));
}

}  // namespace
}  // namespace chat_indexer

namespace chat_indexer {
namespace {

// Sessions of a few documents each, with words that are also prefixes of
// other words ("plan", "planet"), so that the exact and the prefix reading
// of a query word both match; each session updated on another day.
std::vector<ChatDocument> search_corpus(std::uint64_t now_ms) {
  const char* words[] = {"plan", "planet", "train", "trains", "paris", "lyon", "cheap", "flights", "note", "map"};
  std::vector<ChatDocument> docs;
  std::uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
  for (int s = 0; s < 60; ++s) {
    ChatDocument shared;
    shared.session_id = "s" + std::to_string(s);
    shared.transcript_path = "sessions/" + shared.session_id + "/transcript.jsonl";
    shared.updated_at = now_ms - static_cast<std::uint64_t>(s) * 86400000ull * 3 - next();
    shared.is_hidden = s % 11 == 0;
    shared.is_root = s % 13 != 5;
    shared.has_user_message = true;
    shared.companion_id = s % 2 ? "c1" : "c2";
    ChatDocument meta = shared;
    meta.document_kind = "metadata";
    meta.title = meta.display_title = std::string(words[next() % 10]) + " " + words[next() % 10];
    docs.push_back(meta);
    for (int d = 0, n = 1 + static_cast<int>(next() % 5); d < n; ++d) {
      ChatDocument body = shared;
      body.document_kind = d % 2 ? "assistant" : "user";
      std::string text;
      for (int w = 0, len = 3 + static_cast<int>(next() % 30); w < len; ++w)
        text += std::string(words[next() % 10]) + " ";
      (d % 2 ? body.assistant_body : body.user_body) = text;
      docs.push_back(body);
    }
  }
  // Sessions alike but for their age, the newer added later (the last one
  // dated in the future): equal weights, ranked by recency alone, against the
  // engine's order of equal weights.
  for (int s = 60; s < 100; ++s) {
    ChatDocument body;
    body.session_id = "s" + std::to_string(s);
    body.transcript_path = "sessions/" + body.session_id + "/transcript.jsonl";
    body.updated_at = now_ms - static_cast<std::uint64_t>(99 - s) * 3600000ull + (s == 99 ? 86400000ull : 0);
    body.has_user_message = true;
    body.document_kind = "user";
    body.user_body = "rowing boat";
    docs.push_back(body);
  }
  return docs;
}

// The index is one database, where each tier's ranking is cut short. The
// same documents spread over eight databases, where this engine's
// disjunction-max would crash in a ranking cut short, are served whole; both
// must give the same hits for every tier's query shape, and neither crashes.
TEST(Search, RankingCutShortMatchesEveryMatchRanked) {
  const std::uint64_t now_ms = 1800000000000ull;
  const auto docs = search_corpus(now_ms);
  testing_support::TempDir dir;
  std::filesystem::create_directories(std::filesystem::path(dir.path()) / "index");
  auto store = SegmentStore::open(std::filesystem::path(dir.path()) / "index");
  ASSERT_TRUE(store);
  // A commit every ten sessions, each session's documents handed over together.
  std::vector<ChatDocument> transcript;
  int sessions = 0;
  for (std::size_t i = 0; i <= docs.size(); ++i) {
    if (i == docs.size() || (!transcript.empty() && docs[i].transcript_path != transcript[0].transcript_path)) {
      ASSERT_TRUE((*store)->add(transcript));
      transcript.clear();
      if (++sessions % 10 == 0) { ASSERT_TRUE((*store)->commit({})); }
    }
    if (i < docs.size()) transcript.push_back(docs[i]);
  }
  ASSERT_TRUE((*store)->reload());
  auto view = (*store)->view();
  ASSERT_EQ(view->database.size(), 1u);
  ASSERT_EQ(view->database.get_doccount(), docs.size());

  // The same database with seven empty ones beside it: the same statistics
  // and order, but more databases than a ranking cut short may serve.
  Xapian::Database padded = view->database;
  std::vector<Xapian::WritableDatabase> shards;
  for (int i = 0; i < 7; ++i) {
    shards.emplace_back((std::filesystem::path(dir.path()) / ("empty" + std::to_string(i))).string(),
                        Xapian::DB_CREATE_OR_OVERWRITE);
    padded.add_database(shards.back());
  }
  // The documents spread over eight databases (the engine's term statistics
  // of a prefix differ there, so only the number of hits is compared).
  Xapian::Database sharded;
  for (int i = 0; i < 8; ++i)
    shards.emplace_back((std::filesystem::path(dir.path()) / ("shard" + std::to_string(i))).string(),
                        Xapian::DB_CREATE_OR_OVERWRITE);
  for (std::size_t i = 0; i < docs.size(); ++i) shards[7 + i % 8].add_document(to_engine_document(docs[i]));
  for (int i = 7; i < 15; ++i) {
    shards[i].commit();
    sharded.add_database(shards[i]);
  }

  struct Shape {
    const char* query;
    bool broad = false, any_word = false, hidden = false;
    std::vector<std::string> companions = {}, excluded = {};
  } shapes[] = {
      {"plan"},                                // title and main
      {"plan train"},                          // title, phrase and main
      {"pla"},                                 // prefix only
      {"cheap flights to paris", true},        // broad tier
      {"cheap flights lyon map", true, true},  // broad, any word
      {"train -map", false, false, true},      // excluded word, hidden included
      {"paris", false, false, false, {"c1"}},  // companion filter
      {"note", false, false, false, {}, {"s3", "s4"}},
      {"title:plan OR trains"},
      {"rowing"},
  };
  // Three years on, every document's recency factor is nearly the newest
  // one's, the bound a ranking cut short relies on.
  for (const std::uint64_t now : {now_ms, now_ms + std::uint64_t{94608000000}})
    for (const auto& shape : shapes) {
      for (std::uint64_t limit : {1u, 3u, 10u, 100u}) {
        SearchRequest r;
        r.query = shape.query;
        r.limit = limit;
        r.broad = shape.broad;
        r.any_word = shape.any_word;
        r.include_hidden = shape.hidden;
        r.companion_ids = shape.companions;
        r.excluded_session_ids = shape.excluded;
        auto cut = run_search(view->database, r, now);
        auto whole = run_search(padded, r, now);
        auto spread = run_search(sharded, r, now);
        ASSERT_TRUE(cut && whole && spread) << shape.query;
        ASSERT_EQ(cut->size(), whole->size()) << shape.query << " limit " << limit;
        EXPECT_EQ(cut->size(), spread->size()) << shape.query << " limit " << limit;
        if (limit >= 10 && !shape.broad) { EXPECT_GT(cut->size(), 0u) << shape.query; }
        for (std::size_t i = 0; i < cut->size(); ++i) {
          const auto& a = (*cut)[i];
          const auto& b = (*whole)[i];
          EXPECT_EQ(a.session_id, b.session_id) << shape.query << " limit " << limit << " hit " << i;
          EXPECT_FLOAT_EQ(a.score, b.score) << shape.query << " limit " << limit << " hit " << i;
          EXPECT_EQ(a.partial_match, b.partial_match) << shape.query;
          EXPECT_EQ(a.snippet, b.snippet) << shape.query;
        }
      }
    }
}

// Segment directories of the earlier layout, one engine database each, are
// folded into the one database at open and keep their documents.
TEST(Index, EarlierSegmentDirectoriesAreFoldedIn) {
  testing_support::TempDir dir;
  const auto docs = search_corpus(1800000000000ull);
  for (int n = 1; n <= 3; ++n) {
    char name[40];
    std::snprintf(name, sizeof name, "segment-%012d", n * 4);
    Xapian::WritableDatabase old((std::filesystem::path(dir.path()) / name).string(), Xapian::DB_CREATE_OR_OVERWRITE);
    for (std::size_t i = static_cast<std::size_t>(n - 1); i < docs.size(); i += 3)
      old.add_document(to_engine_document(docs[i]));
    old.commit();
  }
  {
    auto store = SegmentStore::open(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->segment_count(), 3u);
    EXPECT_EQ((*store)->view()->database.get_doccount(), docs.size());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / "segment-000000000004"));
    // New commits number after the old segments.
    ASSERT_TRUE((*store)->commit({docs[0].transcript_path}, {docs[0]}));
    EXPECT_EQ((*store)->segments().back().number, 13u);
  }
  auto again = SegmentStore::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->segment_count(), 4u);
}

// Transcripts replaced commit after commit leave room free in the files;
// the rewrite gives it back and keeps every document and segment, and a
// crash between its two renames leaves the database before it.
TEST(Index, RewriteGivesBackFreeRoomAndKeepsEverything) {
  testing_support::TempDir dir;
  const std::filesystem::path root(dir.path());
  const auto docs = search_corpus(1800000000000ull);
  auto store = SegmentStore::open(root);
  ASSERT_TRUE(store);
  auto reader = (*store)->view();  // a reader that still holds the old database
  for (int round = 0; round < 3; ++round) {
    for (std::size_t at = 0; at < docs.size();) {
      std::size_t end = at;
      while (end < docs.size() && docs[end].transcript_path == docs[at].transcript_path) ++end;
      ASSERT_TRUE((*store)->add(std::vector<ChatDocument>(docs.begin() + at, docs.begin() + end)));
      at = end;
      if (at % 5 == 0) { ASSERT_TRUE((*store)->commit({})); }
    }
    ASSERT_TRUE((*store)->commit({}));
  }
  ASSERT_TRUE((*store)->reload());
  reader = (*store)->view();
  const auto segments = (*store)->segments();
  auto bytes = [&] {
    std::uint64_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(root / "engine")) n += f.file_size();
    return n;
  };
  const auto before = bytes();
  ASSERT_TRUE((*store)->tidy());
  EXPECT_LT(bytes(), before * 3 / 4);
  EXPECT_EQ(reader->database.get_doccount(), docs.size()) << "the old view still reads";
  auto view = (*store)->view();
  EXPECT_EQ(view->database.get_doccount(), docs.size());
  EXPECT_EQ((*store)->segments().size(), segments.size());
  ASSERT_TRUE((*store)->commit({docs[0].transcript_path}));
  store->reset();

  // Killed after the old database was moved aside, before the new one took
  // its name.
  std::filesystem::rename(root / "engine", root / "engine.old");
  std::filesystem::create_directories(root / "engine.tmp");
  auto again = SegmentStore::open(root);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->segment_count(), segments.size());
  EXPECT_FALSE(std::filesystem::exists(root / "engine.old"));
  EXPECT_FALSE(std::filesystem::exists(root / "engine.tmp"));
  EXPECT_LT((*again)->view()->database.get_doccount(), docs.size());
}

}  // namespace
}  // namespace chat_indexer
