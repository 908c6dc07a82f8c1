#include "chat-indexer/src/index.hpp"

#include <gtest/gtest.h>

#include "chat-indexer/src/search.hpp"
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
