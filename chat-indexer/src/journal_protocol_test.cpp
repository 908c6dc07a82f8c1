// Durability of enqueue through the built program: the files it leaves in the
// index directory, restarts after SIGKILL, and refusals at open.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "chat-indexer/src/test_support.hpp"

namespace chat_indexer {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> journal_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("operation-journal-")) names.push_back(e.path().filename());
  return names;
}

// The pending paths of the current generation's checkpoint, in sequence order.
std::vector<std::string> checkpoint_paths(const fs::path& dir) {
  auto names = journal_files(dir);
  EXPECT_EQ(names.size(), 1u);
  std::string text = read_file(dir / names.at(0));
  Json checkpoint = Json::parse(text.substr(0, text.find('\n')));
  std::vector<std::string> out;
  for (const auto& op : checkpoint["pending"]) out.push_back(op["path"]);
  return out;
}

TEST(JournalProtocol, FreshDirectoryAndOneEnqueueRecord) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  std::string input = test::initialize_line(dir / "index", dir / "root");
  input += test::request(2, "enqueue", {{"paths", {"sessions/a/transcript.jsonl", "sessions/b/transcript.jsonl"}}});
  input += "[3,1,\"status\"]\n";
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"id":2,"ok":true,"result":{"queueDepth":2}})");
  auto status = Json::parse(lines[2])["result"];
  EXPECT_EQ(status["journalPendingOperations"], 2);
  EXPECT_EQ(read_file(dir / "index/operation-journal-1.ndjson"),
            "{\"kind\":\"checkpoint\",\"version\":1,\"nextSequence\":1,\"pending\":[]}\n"
            R"({"kind":"enqueue","version":1,"operations":[{"sequence":1,"path":"sessions/a/transcript.jsonl"},)"
            R"({"sequence":2,"path":"sessions/b/transcript.jsonl"}]})"
            "\n");
  EXPECT_EQ(read_file(dir / "index/indexed-transcripts.ndjson"), "");
}

TEST(JournalProtocol, BadJournalsRefuseInitialize) {
  struct Case {
    const char* name;
    std::string file;
    std::string contents;
    bool opens;
  } cases[] = {
      {"only line feeds", "operation-journal-1.ndjson", "\n\n", false},
      {"gap in sequence", "operation-journal-1.ndjson",
       "{\"kind\":\"checkpoint\",\"version\":1,\"nextSequence\":7,\"pending\":[]}\n"
       R"({"kind":"enqueue","version":1,"operations":[{"sequence":7,"path":"s/transcript.jsonl"},{"sequence":9,"path":"s/transcript.jsonl"}]})"
       "\n",
       false},
      {"partial newest alone", "operation-journal-3.ndjson", "{\"kind\":\"checkp", true},
      {"generation written +7", "operation-journal-+7.ndjson",
       "{\"kind\":\"checkpoint\",\"version\":1,\"nextSequence\":1,\"pending\":[]}\n", true},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    fs::create_directories(dir / "root");
    test::write_file(dir / "index" / c.file, c.contents);
    auto lines = test::split_lines(test::run_indexer(test::initialize_line(dir / "index", dir / "root")).out);
    ASSERT_EQ(lines.size(), 1u);
    if (c.opens) {
      EXPECT_EQ(Json::parse(lines[0])["ok"], true) << c.name;
    } else {
      EXPECT_EQ(lines[0],
                R"({"error":{"code":"initializeFailed","message":"index initialization failed"},"id":1,"ok":false})")
          << c.name;
    }
  }
}

// Another hand puts a FIFO at the name of a file the program reads at
// initialize: its open once waited for a writer for good, so that neither
// initialize nor anything after it was answered (the engine's own files
// too, which the engine opens by name). A file that is not a regular one is
// a damaged index directory (refused, the diagnostic line naming it), or,
// for a journal generation, no generation at all (passed over).
TEST(JournalProtocol, FifoAtAFileReadAtInitializeIsAnsweredNotWaitedOn) {
  struct Case {
    const char* name;
    const char* file;
    bool opens;
  } cases[] = {
      {"the ledger", "indexed-transcripts.ndjson", false},
      {"the schema", "chat-index-schema", false},
      {"the lock", "chat-index.lock", false},
      {"a journal generation", "operation-journal-5.ndjson", true},
      {"the database's version file", "engine/iamglass", false},
      {"the database's lock", "engine/flintlock", false},
      {"a table of the database", "engine/postlist.glass", false},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories((dir / "index" / c.file).parent_path());
    ASSERT_EQ(mkfifo((dir / "index" / c.file).c_str(), 0600), 0) << c.name;
    const auto run =
        test::run_indexer(test::initialize_line(dir / "index", dir / "root") + test::request(2, "shutdown", Json()));
    EXPECT_FALSE(run.timed_out) << c.name;
    auto lines = test::split_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << run.out;
    EXPECT_EQ(Json::parse(lines[0])["ok"], c.opens) << c.name << ": " << lines[0];
    EXPECT_EQ(Json::parse(lines[1])["ok"], true) << c.name << ": " << lines[1];
    if (!c.opens) {
      EXPECT_NE(run.err.find(std::string(c.file) + ": not a regular file"), std::string::npos) << run.err;
    }
  }
}

// Another user in a shared place (a sticky folder others may write, as /tmp
// is) makes the index folder, or a folder on its way, before the user's
// program does: whoever owns it could plant links the next commit writes
// through, or read the words indexed. Refused before anything is written,
// the diagnostic line naming the folder; the user's own folder there opens,
// made 0700. Handing folders to another user needs root, as CI runs.
TEST(JournalProtocol, AnIndexFolderAnotherUserControlsIsRefusedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  auto made_by = [&](const fs::path& p, uid_t owner, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  made_by(dir / "shared", 0, 01777);
  made_by(dir / "shared/theirs", 65534, 0777);
  made_by(dir / "shared/their-parent", 65534, 0755);
  made_by(dir / "open", 0, 0777);
  const struct {
    const char* name;
    const char* index;
    const char* refusal;  // nullptr: opens
  } cases[] = {
      {"an index folder another user made", "shared/theirs", "shared/theirs is owned by uid 65534"},
      {"a parent another user made", "shared/their-parent/index", "shared/their-parent is owned by uid 65534"},
      {"a folder on the way anyone may write", "open/index", "/open is writable by others"},
      {"the user's own folder in the shared place", "shared/mine", nullptr},
  };
  for (const auto& c : cases) {
    const auto run =
        test::run_indexer(test::initialize_line(dir / c.index, dir / "root") + test::request(2, "shutdown", Json()));
    auto lines = test::split_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << run.out;
    EXPECT_EQ(Json::parse(lines[0])["ok"], c.refusal == nullptr) << c.name << ": " << lines[0];
    if (c.refusal != nullptr) {
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.name << ": " << run.err;
      const fs::path index = dir / c.index;
      EXPECT_TRUE(!fs::exists(index) || fs::is_empty(index)) << c.name << ": something was written";
    } else {
      struct stat st {};
      ASSERT_EQ(::stat((dir / c.index).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    }
  }
}

TEST(JournalProtocol, SecondProcessOnTheSameDirectoryIsRefused) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  testing_support::Child first({CHAT_INDEXER_BIN});
  first.write(test::initialize_line(dir / "index", dir / "root"));
  auto reply = first.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply)["ok"], true);
  auto second = test::run_indexer(test::initialize_line(dir / "index", dir / "root"));
  EXPECT_EQ(Json::parse(second.out)["error"]["code"], "initializeFailed");
  EXPECT_EQ(journal_files(dir / "index").size(), 1u) << "the refused process touched no journal";
}

// Kill the program at random points, many times, on one index directory:
// every acknowledged enqueue must come back at the next initialize, in order.
TEST(JournalProtocol, NothingAcceptedIsLostAcrossKills) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  std::mt19937 rng(12345);
  std::vector<std::string> truth;      // acknowledged pending paths, in sequence order
  std::vector<std::string> in_flight;  // sent but unanswered when killed
  std::size_t next_path = 0;
  for (int round = 0; round < 15; ++round) {
    testing_support::Child child({CHAT_INDEXER_BIN});
    child.write(test::initialize_line(dir / "index", dir / "root"));
    auto init = child.read_line();
    ASSERT_TRUE(init);
    const Json status = Json::parse(*init)["result"]["status"];
    // What the previous round left must be what comes back.
    const auto replayed = checkpoint_paths(dir / "index");
    EXPECT_EQ(status["journalReplayedOperations"], replayed.size());
    // An enqueue under way at the kill is either wholly in or wholly out.
    auto with_in_flight = truth;
    with_in_flight.insert(with_in_flight.end(), in_flight.begin(), in_flight.end());
    ASSERT_TRUE(replayed == truth || replayed == with_in_flight)
        << "round " << round << ": an acknowledged path was lost or reordered";
    truth = replayed;
    in_flight.clear();

    const int requests = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < requests; ++i) {
      std::vector<std::string> paths;
      for (unsigned n = 1 + rng() % 3; n > 0; --n)
        paths.push_back("sessions/p" + std::to_string(next_path++) + "/transcript.jsonl");
      child.write(test::request(10 + i, "enqueue", {{"paths", paths}}));
      const bool last = i == requests - 1;
      if (last && rng() % 2) {
        in_flight = paths;  // killed while this one may be under way
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        break;
      }
      auto reply = child.read_line();
      ASSERT_TRUE(reply);
      ASSERT_EQ(Json::parse(*reply)["ok"], true) << *reply;
      truth.insert(truth.end(), paths.begin(), paths.end());
    }
    child.kill(SIGKILL);
    int status_word = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status_word));
  }
}

}  // namespace
}  // namespace chat_indexer
