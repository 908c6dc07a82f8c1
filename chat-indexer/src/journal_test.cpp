#include "chat-indexer/src/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"

namespace chat_indexer {
namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) { return *read_whole_file(path); }

std::string error_of(std::string_view contents) {
  auto parsed = parse_journal(contents);
  return parsed ? "" : parsed.error().message();
}

TEST(JournalFiles, GenerationFromName) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> generation;
  } cases[] = {
      {"operation-journal-12.ndjson", 12},
      {"operation-journal-007.ndjson", 7},
      {"operation-journal-+7.ndjson", 7},
      {"operation-journal-18446744073709551615.ndjson", UINT64_MAX},
      {"operation-journal-18446744073709551616.ndjson", std::nullopt},
      {"operation-journal-.ndjson", std::nullopt},
      {"operation-journal-+.ndjson", std::nullopt},
      {"operation-journal--3.ndjson", std::nullopt},
      {"operation-journal-3.json", std::nullopt},
      {"operation-journal-3a.ndjson", std::nullopt},
      {"operation-journal- 3.ndjson", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_generation(c.name), c.generation) << c.name;
}

TEST(JournalFiles, ListsRegularFilesOnly) {
  testing_support::TempDir dir;
  dir.write("operation-journal-3.ndjson", "");
  dir.mkdir("operation-journal-4.ndjson");
  dir.symlink("operation-journal-5.ndjson", dir / "operation-journal-3.ndjson");
  dir.write("other.ndjson", "");
  auto files = list_journal_files(dir.path());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].generation, 3u);
}

TEST(ParseJournal, Verdicts) {
  const std::string cp = R"({"kind":"checkpoint","version":1,"nextSequence":5,"pending":[{"sequence":2,"path":"a"}]})";
  struct Case {
    const char* name;
    std::string contents;
    std::string error;
  } cases[] = {
      {"no line feed", cp, "operation journal has no complete checkpoint"},
      {"empty", "", "operation journal has no complete checkpoint"},
      {"only line feeds", "\n\n\n", "operation journal is empty"},
      {"valid", cp + "\n", ""},
      {"unfinished last record ignored", cp + "\n{\"kind\":\"enq", ""},
      {"keys in any order, unknown keys",
       R"({"pending":[],"x":1,"nextSequence":1,"version":1,"kind":"checkpoint"})"
       "\n",
       ""},
      {"carriage return before line feed", cp + "\r\n", ""},
      {"enqueue first",
       R"({"kind":"enqueue","version":1,"operations":[{"sequence":1,"path":"a"}]})"
       "\n",
       "operation journal does not start with a checkpoint"},
      {"kind in other case",
       R"({"kind":"Checkpoint","version":1,"nextSequence":1,"pending":[]})"
       "\n",
       "operation journal contains an invalid record"},
      {"version 2",
       R"({"kind":"checkpoint","version":2,"nextSequence":1,"pending":[]})"
       "\n",
       "operation journal format version is unsupported"},
      {"next sequence 0",
       R"({"kind":"checkpoint","version":1,"nextSequence":0,"pending":[]})"
       "\n",
       "operation journal checkpoint has an invalid sequence"},
      {"pending not below next",
       R"({"kind":"checkpoint","version":1,"nextSequence":5,"pending":[{"sequence":5,"path":"a"}]})"
       "\n",
       "operation journal checkpoint contains an invalid pending sequence"},
      {"pending zero",
       R"({"kind":"checkpoint","version":1,"nextSequence":5,"pending":[{"sequence":0,"path":"a"}]})"
       "\n",
       "operation journal checkpoint contains an invalid pending sequence"},
      {"duplicate pending",
       R"({"kind":"checkpoint","version":1,"nextSequence":5,"pending":[{"sequence":2,"path":"a"},{"sequence":2,"path":"b"}]})"
       "\n",
       "operation journal checkpoint contains a duplicate sequence"},
      {"second checkpoint", cp + "\n" + cp + "\n", "operation journal contains a second checkpoint"},
      {"empty enqueue",
       cp + "\n"
            R"({"kind":"enqueue","version":1,"operations":[]})"
            "\n",
       "operation journal contains an empty enqueue"},
      {"gap in sequence",
       cp + "\n"
            R"({"kind":"enqueue","version":1,"operations":[{"sequence":7,"path":"a"},{"sequence":9,"path":"b"}]})"
            "\n",
       "operation journal enqueue sequence is not contiguous"},
      {"not starting at next",
       cp + "\n"
            R"({"kind":"enqueue","version":1,"operations":[{"sequence":6,"path":"a"}]})"
            "\n",
       "operation journal enqueue sequence is not contiguous"},
      {"sequence exhausted",
       R"({"kind":"checkpoint","version":1,"nextSequence":18446744073709551615,"pending":[]})"
       "\n"
       R"({"kind":"enqueue","version":1,"operations":[{"sequence":18446744073709551615,"path":"a"}]})"
       "\n",
       "operation journal sequence exhausted"},
      {"float number",
       R"({"kind":"checkpoint","version":1.0,"nextSequence":1,"pending":[]})"
       "\n",
       "operation journal contains an invalid record"},
      {"negative number",
       R"({"kind":"checkpoint","version":1,"nextSequence":-1,"pending":[]})"
       "\n",
       "operation journal contains an invalid record"},
      {"repeated key",
       R"({"kind":"checkpoint","version":1,"version":1,"nextSequence":1,"pending":[]})"
       "\n",
       "operation journal contains an invalid record"},
      {"missing key",
       R"({"kind":"checkpoint","version":1,"pending":[]})"
       "\n",
       "operation journal contains an invalid record"},
      {"array",
       R"(["checkpoint",1,1,[]])"
       "\n",
       "operation journal contains an invalid record"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.contents), c.error) << c.name;

  auto parsed = parse_journal(
      cp +
      "\n"
      R"({"kind":"enqueue","version":1,"operations":[{"sequence":5,"path":"b"},{"sequence":6,"path":"a"}]})"
      "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->next_sequence, 7u);
  EXPECT_EQ(parsed->pending, (PendingMap{{2, "a"}, {5, "b"}, {6, "a"}}));
  EXPECT_EQ(index_pending_by_path(parsed->pending).at("a"), (std::vector<std::uint64_t>{2, 6}));
}

TEST(OperationJournal, FreshDirectoryStartsGenerationOne) {
  testing_support::TempDir dir;
  auto journal = OperationJournal::open(dir.path());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->generation(), 1u);
  EXPECT_EQ(read(dir / "operation-journal-1.ndjson"),
            "{\"kind\":\"checkpoint\",\"version\":1,\"nextSequence\":1,\"pending\":[]}\n");
}

TEST(OperationJournal, SkipsNewestWithoutCompleteRecordAndNumbersPastIt) {
  testing_support::TempDir dir;
  dir.write(
      "operation-journal-007.ndjson",
      R"({"kind":"checkpoint","version":1,"nextSequence":3,"pending":[{"sequence":2,"path":"x/transcript.jsonl"}]})"
      "\n");
  dir.write("operation-journal-8.ndjson", R"({"kind":"checkpoint","vers)");
  dir.write("operation-journal-5.ndjson", "garbage that is never read\n");
  auto journal = OperationJournal::open(dir.path());
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(journal->generation(), 9u);
  EXPECT_EQ(journal->next_sequence(), 3u);
  EXPECT_EQ(journal->pending(), (PendingMap{{2, "x/transcript.jsonl"}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"operation-journal-9.ndjson"}));
}

TEST(OperationJournal, InvalidNewestFailsRecovery) {
  testing_support::TempDir dir;
  dir.write("operation-journal-1.ndjson", R"({"kind":"checkpoint","version":1,"nextSequence":1,"pending":[]})"
                                          "\n");
  dir.write("operation-journal-2.ndjson", "\n\n");
  auto journal = OperationJournal::open(dir.path());
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(), "operation journal is empty");
  EXPECT_TRUE(fs::exists(dir / "operation-journal-2.ndjson")) << "nothing is repaired";
}

TEST(OperationJournal, AppendCheckpointAndReplay) {
  testing_support::TempDir dir;
  {
    auto journal = OperationJournal::open(dir.path());
    ASSERT_TRUE(journal);
    auto first = journal->append({"a/transcript.jsonl", "b/transcript.jsonl"});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_TRUE(journal->append({"a/transcript.jsonl"}));
    EXPECT_EQ(journal->pending_by_path().at("a/transcript.jsonl"), (std::vector<std::uint64_t>{1, 3}));

    auto unknown = journal->checkpoint({1, 9});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "operation journal checkpoint references an unknown sequence");
    EXPECT_EQ(journal->generation(), 1u);
    EXPECT_EQ(journal->pending().size(), 3u);

    ASSERT_TRUE(journal->checkpoint({1, 2}));
    EXPECT_EQ(journal->generation(), 2u);
    EXPECT_FALSE(fs::exists(dir / "operation-journal-1.ndjson"));
    EXPECT_EQ(
        read(dir / "operation-journal-2.ndjson"),
        R"({"kind":"checkpoint","version":1,"nextSequence":4,"pending":[{"sequence":3,"path":"a/transcript.jsonl"}]})"
        "\n");
    ASSERT_TRUE(journal->append({"c/transcript.jsonl"}));
  }
  auto reopened = OperationJournal::open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->pending(), (PendingMap{{3, "a/transcript.jsonl"}, {4, "c/transcript.jsonl"}}));
  EXPECT_EQ(reopened->next_sequence(), 5u);
  EXPECT_EQ(reopened->generation(), 3u);
}

// A write that failed (a full device) may leave the file ending in a torn
// record: nothing more is written after it. The next append or checkpoint
// goes to a new generation holding what is pending, once one can be written;
// until then each is refused.
TEST(OperationJournal, FailedWriteMovesAppendsToANewGeneration) {
  testing_support::TempDir dir;
  auto journal = OperationJournal::open(dir.path());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->append({"a/transcript.jsonl"}));
  const std::uint64_t generation = journal->generation();
  journal->replace_file_for_testing(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(journal->append({"b/transcript.jsonl"}));
  EXPECT_TRUE(journal->failed());
  EXPECT_EQ(journal->pending().size(), 1u) << "a failed append changes nothing in memory";
  auto again = journal->append({"c/transcript.jsonl"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(journal->failed());
  EXPECT_GT(journal->generation(), generation);
  auto recovered = recover_journal(dir.path());
  ASSERT_TRUE(recovered);
  std::vector<std::string> pending;
  for (const auto& [sequence, path] : recovered->pending) pending.push_back(path);
  EXPECT_EQ(pending, (std::vector<std::string>{"a/transcript.jsonl", "c/transcript.jsonl"}));

  journal->replace_file_for_testing(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(journal->append({"d/transcript.jsonl"}));
  EXPECT_TRUE(journal->checkpoint({1}));
  EXPECT_EQ(journal->pending().size(), 1u);
}

TEST(OperationJournal, SequenceExhaustionFailsBeforeWriting) {
  testing_support::TempDir dir;
  dir.write("operation-journal-1.ndjson",
            R"({"kind":"checkpoint","version":1,"nextSequence":18446744073709551614,"pending":[]})"
            "\n");
  auto journal = OperationJournal::open(dir.path());
  ASSERT_TRUE(journal);
  auto two = journal->append({"a/transcript.jsonl", "b/transcript.jsonl"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "operation journal sequence exhausted");
  EXPECT_FALSE(journal->failed());
  EXPECT_TRUE(journal->append({"a/transcript.jsonl"}));
}

}  // namespace
}  // namespace chat_indexer
