#include "chat-indexer/src/ledger.hpp"

#include <gtest/gtest.h>

#include "chat-indexer/src/journal.hpp"
#include "common/testing/fixtures.hpp"

namespace chat_indexer {
namespace {

std::string line(const std::string& path, std::uint64_t size) {
  std::string out;
  append_ledger_record(out, path, Indexed{{size, 7}, 9});
  return out;
}

std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Ledger, LineFormatRoundTrips) {
  std::string out;
  append_ledger_record(out, "a/transcript.jsonl", Indexed{{10, 20}, 30});
  append_ledger_record(out, "q\"\x01/transcript.jsonl", std::nullopt);
  EXPECT_EQ(out,
            R"({"path":"a/transcript.jsonl","indexed":{"fingerprint":{"size":10,"modifiedNs":20},"contentHash":30}})"
            "\n"
            R"({"path":"q\"\u0001/transcript.jsonl","indexed":null})"
            "\n");
  auto back = read_ledger_record(out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "q\"\x01/transcript.jsonl");
}

TEST(Ledger, InvalidLines) {
  const char* invalid[] = {
      "",
      R"({"path":"a","indexed":{"fingerprint":{"size":1,"modifiedNs":2},"contentHash":"3"}})",
      R"({"path":"a","indexed":{"fingerprint":{"size":-1,"modifiedNs":2},"contentHash":3}})",
      R"({"path":"a","indexed":{"fingerprint":{"size":1},"contentHash":3}})",
      R"({"path":"a","path":"b"})",
      R"({"path":"a","indexed":{"fingerprint":{"size":1,"modif)",
      R"(["a",null])",
  };
  for (const char* l : invalid) EXPECT_FALSE(read_ledger_record(l)) << l;
  auto only_path = read_ledger_record(R"({"path":"a","extra":[1]})");
  ASSERT_TRUE(only_path);
  EXPECT_FALSE(only_path->indexed);
}

TEST(Ledger, CompactsOnlyPastTheSupersededLimit) {
  for (std::size_t lines : {1025u, 1026u}) {
    testing_support::TempDir dir;
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += line("a/transcript.jsonl", i);
    text += "not json\n\n";
    dir.write("indexed-transcripts.ndjson", text);
    auto ledger = Ledger::load(dir.path());
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->lookup("a/transcript.jsonl")->fingerprint.size, lines - 1);
    const std::string after = *read_whole_file(dir / "indexed-transcripts.ndjson");
    if (lines == 1025) {
      EXPECT_EQ(after, text) << "1025 valid lines for one entry stay";
    } else {
      EXPECT_EQ(after, line("a/transcript.jsonl", lines - 1));
    }
  }
}

TEST(Ledger, RemovalsAndDistinctPaths) {
  testing_support::TempDir dir;
  std::string text;
  for (int i = 0; i < 1500; ++i) text += line("p" + std::to_string(i) + "/transcript.jsonl", 1);
  text += R"({"path":"p0/transcript.jsonl"})"
          "\n";
  dir.write("indexed-transcripts.ndjson", text);
  auto ledger = Ledger::load(dir.path());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->entries().size(), 1499u);
  EXPECT_FALSE(ledger->lookup("p0/transcript.jsonl"));
  EXPECT_EQ(*read_whole_file(dir / "indexed-transcripts.ndjson"), text) << "distinct paths are not rewritten";
}

TEST(Ledger, RecordAppendsOnlyChanges) {
  testing_support::TempDir dir;
  auto ledger = Ledger::load(dir.path());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(*read_whole_file(dir / "indexed-transcripts.ndjson"), "");
  const Indexed a{{1, 2}, 3};
  ASSERT_TRUE(ledger->record({{"a", a}, {"b", std::nullopt}}));
  ASSERT_TRUE(ledger->record({{"a", a}}));
  ASSERT_TRUE(ledger->record({{"a", Indexed{{1, 5}, 3}}, {"a", std::nullopt}}));
  const std::string text = *read_whole_file(dir / "indexed-transcripts.ndjson");
  EXPECT_EQ(line_count(text), 3u) << text;
  EXPECT_NE(text.find(R"({"path":"a","indexed":null})"), std::string::npos);
  EXPECT_FALSE(ledger->lookup("a"));
}

TEST(Ledger, CutLastLineDoesNotSwallowTheNextAppend) {
  testing_support::TempDir dir;
  dir.write("indexed-transcripts.ndjson", line("a", 1) + R"({"path":"b","indexed":{"finger)");
  {
    auto ledger = Ledger::load(dir.path());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE(ledger->record({{"c", Indexed{{1, 1}, 1}}}));
  }
  auto reloaded = Ledger::load(dir.path());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->lookup("a"));
  EXPECT_TRUE(reloaded->lookup("c"));
}

TEST(Ledger, ContentHash) {
  EXPECT_EQ(fnv1a_64(kFnvOffsetBasis, ""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64(kFnvOffsetBasis, "a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace chat_indexer
