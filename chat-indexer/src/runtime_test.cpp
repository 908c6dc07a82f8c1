#include "chat-indexer/src/runtime.hpp"

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"

namespace chat_indexer {
namespace {

std::string path_of(std::size_t i) { return "sessions/" + std::to_string(i) + "/transcript.jsonl"; }

std::vector<std::string> paths(std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < from + count; ++i) out.push_back(path_of(i));
  return out;
}

// A journal whose checkpoint holds `per_path` pending operations for each of
// `distinct` paths, sequences interleaved path by path.
std::string journal_fixture(std::size_t distinct, std::size_t per_path) {
  std::string pending;
  std::uint64_t seq = 1;
  for (std::size_t round = 0; round < per_path; ++round)
    for (std::size_t i = 0; i < distinct; ++i) {
      if (seq > 1) pending += ",";
      pending += R"({"sequence":)" + std::to_string(seq++) + R"(,"path":")" + path_of(i) + "\"}";
    }
  return R"({"kind":"checkpoint","version":1,"nextSequence":)" + std::to_string(seq) + R"(,"pending":[)" + pending +
         "]}\n";
}

class Runtime : public testing::Test {
 protected:
  void SetUp() override { dir_.mkdir("root"); }
  common::Result<std::shared_ptr<ChatIndex>> open() {
    return open_chat_index(dir_ / "index", dir_ / "root", ResourceMode::Paused, {.start_writer = false});
  }
  testing_support::TempDir dir_;
};

TEST_F(Runtime, EnqueueDropsRepeatsAndKeepsOrder) {
  auto index = open();
  ASSERT_TRUE(index);
  auto& ix = **index;
  EXPECT_EQ(*ix.enqueue({path_of(2), path_of(1), path_of(2)}), 2u);
  EXPECT_EQ(*ix.enqueue({path_of(1)}), 2u) << "already queued: nothing added";
  EXPECT_EQ(*ix.enqueue({}), 2u);
  EXPECT_EQ(ix.enqueue({path_of(3), "sessions/../x/transcript.jsonl"}).error(), "invalid transcript path");
  EXPECT_EQ(ix.enqueue({"/abs/transcript.jsonl"}).error(), "invalid transcript path");
  auto items = ix.queued_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, path_of(2));
  EXPECT_EQ(items[0].sequences, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(items[1].sequences, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ix.status_snapshot().journal_pending_operations, 2u);
}

TEST_F(Runtime, QueueLimit) {
  auto index = open();
  ASSERT_TRUE(index);
  auto& ix = **index;
  EXPECT_EQ(ix.enqueue(paths(0, 4097)).error(), "transcript queue is full");
  EXPECT_EQ(ix.status_snapshot().queue_depth, 0u) << "a refused enqueue changes nothing";
  EXPECT_EQ(*ix.enqueue(paths(0, 4096)), 4096u);
  EXPECT_EQ(ix.enqueue(paths(4096, 1)).error(), "transcript queue is full");
  EXPECT_EQ(ix.status_snapshot().journal_pending_operations, 4096u);
}

TEST_F(Runtime, ReplayRebuildsTheQueueInSequenceOrder) {
  dir_.write("index/operation-journal-4.ndjson",
             journal_fixture(2, 2) +
                 R"({"kind":"enqueue","version":1,"operations":[{"sequence":5,"path":"sessions/9/transcript.jsonl"}]})"
                 "\n");
  auto index = open();
  ASSERT_TRUE(index) << index.error().message();
  auto& ix = **index;
  auto items = ix.queued_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, path_of(0));
  EXPECT_EQ(items[0].sequences, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(items[1].sequences, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(items[2].path, path_of(9));
  auto status = ix.status_snapshot();
  EXPECT_EQ(status.journal_replayed_operations, 5u);
  EXPECT_EQ(status.journal_pending_operations, 5u);
  EXPECT_EQ(status.queue_depth, 3u);
}

TEST_F(Runtime, ReplayLimits) {
  struct Case {
    std::size_t distinct, per_path;
    bool opens;
  } cases[] = {{4096, 2, true}, {4097, 1, false}, {1, 8192, true}, {1, 8193, false}};
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    dir.mkdir("root");
    dir.write("index/operation-journal-1.ndjson", journal_fixture(c.distinct, c.per_path));
    auto index = open_chat_index(dir / "index", dir / "root", ResourceMode::Paused);
    EXPECT_EQ(index.ok(), c.opens) << c.distinct << " x " << c.per_path;
  }
}

TEST_F(Runtime, InvalidPendingPathFailsTheOpen) {
  for (const char* bad : {"/abs/transcript.jsonl", "a/../transcript.jsonl", "a/transcript.json"}) {
    testing_support::TempDir dir;
    dir.mkdir("root");
    dir.write("index/operation-journal-1.ndjson",
              std::string(R"({"kind":"checkpoint","version":1,"nextSequence":2,"pending":[{"sequence":1,"path":")") +
                  bad + "\"}]}\n");
    auto index = open_chat_index(dir / "index", dir / "root", ResourceMode::Paused);
    ASSERT_FALSE(index) << bad;
    EXPECT_EQ(index.error().message(), "operation journal contains an invalid pending queue");
  }
}

TEST_F(Runtime, PendingOperationLimitOnEnqueue) {
  // Two paths with 4095 pending operations each: the queue holds two items,
  // the journal 8190 operations.
  dir_.write("index/operation-journal-1.ndjson", journal_fixture(2, 4095));
  auto index = open();
  ASSERT_TRUE(index);
  auto& ix = **index;
  EXPECT_EQ(*ix.enqueue(paths(100, 2)), 4u);
  EXPECT_EQ(ix.enqueue(paths(200, 1)).error(), "operation journal is full");
  EXPECT_EQ(ix.status_snapshot().journal_pending_operations, 8192u);
}

TEST_F(Runtime, AWriterThatIsNotRunningShowsAsStopped) {
  {
    auto index = open();
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)->status_snapshot().state, "stopped") << "never started";
  }
  auto index = open_chat_index(dir_ / "index", dir_ / "root", ResourceMode::Paused);
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->status_snapshot().state, "ready");
  (*index)->stop();
  EXPECT_EQ((*index)->status_snapshot().state, "stopped");
}

TEST_F(Runtime, SecondOpenOfTheSameDirectoryIsRefused) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_FALSE(open());
  (*first)->stop();
  first->reset();
  EXPECT_TRUE(open()) << "the lock goes with the index";
}

}  // namespace
}  // namespace chat_indexer
