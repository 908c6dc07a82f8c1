// Indexing, search, discovery and pacing through the built program.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "chat-indexer/src/test_support.hpp"

namespace chat_indexer {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Session {
 public:
  // The functional tests run the build without processor pacing, which
  // would otherwise stretch each commit into seconds; pacing is tested on
  // the real program.
  Session(const fs::path& index, const fs::path& root, const std::string& mode, bool paced = false)
      : Session(std::vector<std::string>{paced ? CHAT_INDEXER_BIN : CHAT_INDEXER_UNPACED_BIN}, index, root, mode) {
    EXPECT_EQ(initialized_["ok"], true) << initialized_;
  }
  // The unpaced program run as `command` (its last word), whatever
  // initialize answers.
  Session(std::vector<std::string> command, const fs::path& index, const fs::path& root, const std::string& mode)
      : child_(std::move(command)) {
    initialized_ =
        call("initialize", {{"indexDir", index.string()}, {"transcriptRoot", root.string()}, {"resourceMode", mode}});
  }
  const Json& initialized() const { return initialized_; }

  Json call(const std::string& method, const Json& params = nullptr) {
    child_.write(test::request(++id_, method, params));
    auto line = child_.read_line(300s);
    return line ? Json::parse(*line) : Json();
  }
  Json status() { return call("status")["result"]; }
  Json search(Json params) { return call("search", std::move(params))["result"]["results"]; }

  // Polls the status until `done` holds. The limit only ends a hang: a
  // transcript streamed under the sanitizer on a busy machine takes well
  // over the 20 s once allowed here.
  template <typename Done>
  Json wait_for(Done done, std::chrono::milliseconds limit = 300s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json s = status();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      s = status();
    }
    EXPECT_TRUE(done(s)) << s;
    return s;
  }

 private:
  testing_support::Child child_;
  std::uint64_t id_ = 0;
  Json initialized_;
};

std::string header(const std::string& session, const std::string& title, Json extra = Json::object()) {
  Json meta{{"sessionId", session}, {"title", title}, {"createdAt", 5}, {"updatedAt", 1700000000000ull}};
  meta.update(extra);
  return Json{{"_meta", meta}}.dump() + "\n";
}

std::string user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}.dump() + "\n"; }
std::string assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}.dump() + "\n"; }

std::vector<std::string> sessions_of(const Json& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r["sessionId"]);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Indexing : public testing::Test {
 protected:
  fs::path transcript(const std::string& name) { return dir_ / "root/sessions" / name / "transcript.jsonl"; }
  std::string rel(const std::string& name) { return "sessions/" + name + "/transcript.jsonl"; }
  test::ScratchDir dir_;
};

TEST_F(Indexing, LifecycleOfOneTranscript) {
  test::write_file(transcript("a"), header("sa", "First") + user("alpha bravo"));
  test::write_file(transcript("b"), header("sb", "Second") + user("alpha charlie"));
  Session s(dir_ / "index", dir_ / "root", "background");
  EXPECT_EQ(s.call("enqueue", {{"paths", {rel("a"), rel("b")}}})["ok"], true);
  auto st = s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 2 && j["state"] == "ready"; });
  EXPECT_EQ(st["commitCount"], 1);
  EXPECT_EQ(st["journalPendingOperations"], 0);
  EXPECT_EQ(st["journalCheckpointCount"], 1);
  EXPECT_EQ(st["segmentCount"], 1);
  EXPECT_EQ(sessions_of(s.search({{"query", "alpha"}})).size(), 2u);

  // Touched, not changed: unchanged, one ledger line with the new time, no commit.
  timespec times[2] = {{0, UTIME_OMIT}, {1800000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, transcript("a").c_str(), times, 0), 0);
  s.call("enqueue", {{"paths", {rel("a")}}});
  st = s.wait_for([](const Json& j) { return j["unchangedTranscripts"] == 1 && j["state"] == "ready"; });
  EXPECT_EQ(st["commitCount"], 1);
  const std::string ledger = read_file(dir_ / "index/indexed-transcripts.ndjson");
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 3);
  EXPECT_NE(ledger.find("\"modifiedNs\":1800000000000000000"), std::string::npos) << ledger;

  // A malformed line: rejected, old documents stay, its operation completes.
  std::ofstream(transcript("b"), std::ios::app) << "{not json\n";
  s.call("enqueue", {{"paths", {rel("b")}}});
  st = s.wait_for([](const Json& j) { return j["rejectedTranscripts"] == 1 && j["state"] == "ready"; });
  EXPECT_EQ(st["journalPendingOperations"], 0);
  EXPECT_EQ(sessions_of(s.search({{"query", "charlie"}})), (std::vector<std::string>{"sb"}));

  // Changed: the earlier version's documents all go.
  test::write_file(transcript("b"), header("sb", "Second") + user("delta"));
  s.call("enqueue", {{"paths", {rel("b")}}});
  s.wait_for([](const Json& j) { return j["commitCount"] == 2 && j["state"] == "ready"; });
  EXPECT_TRUE(s.search({{"query", "charlie"}}).empty());
  EXPECT_EQ(sessions_of(s.search({{"query", "delta"}})), (std::vector<std::string>{"sb"}));

  // Gone: its documents go and the ledger forgets it.
  fs::remove(transcript("a"));
  s.call("enqueue", {{"paths", {rel("a")}}});
  s.wait_for([](const Json& j) { return j["commitCount"] == 3 && j["state"] == "ready"; });
  EXPECT_TRUE(s.search({{"query", "bravo"}}).empty());
  const std::string after = read_file(dir_ / "index/indexed-transcripts.ndjson");
  EXPECT_TRUE(after.ends_with("{\"path\":\"sessions/a/transcript.jsonl\",\"indexed\":null}\n")) << after;
}

// The engine holds what a batch hands it until the batch commits: a batch of
// large transcripts held all of them (24 of nearly 8 MiB peaked at 1.4 GiB).
// A batch now ends once 16 MiB of text waits for its commit, and the rest of
// it is taken by the next one; nothing is lost or indexed twice.
TEST_F(Indexing, ABatchOfLargeTranscriptsCommitsWithinTheWritersBudget) {
  constexpr int kTranscripts = 12;
  std::vector<std::string> paths;
  for (int t = 0; t < kTranscripts; ++t) {
    const std::string name = "large" + std::to_string(t);
    std::string text = header(name, "Large");
    // About 1.5 MiB of words, in messages of 64 KiB.
    for (int m = 0; m < 24; ++m) {
      std::string words;
      while (words.size() < 65536) words += "word" + std::to_string((t * 7919 + m * 131 + words.size()) % 5000) + " ";
      text += user(words);
    }
    text += user("marker" + std::to_string(t) + "z");
    test::write_file(transcript(name), text);
    paths.push_back(rel(name));
  }
  Session s(dir_ / "index", dir_ / "root", "migration");
  EXPECT_EQ(s.call("enqueue", {{"paths", paths}})["ok"], true);
  auto st = s.wait_for([](const Json& j) { return j["indexedTranscripts"] == kTranscripts && j["state"] == "ready"; });
  EXPECT_GE(st["commitCount"], 2) << st;
  EXPECT_EQ(st["journalPendingOperations"], 0) << st;
  for (int t = 0; t < kTranscripts; ++t)
    EXPECT_EQ(sessions_of(s.search({{"query", "marker" + std::to_string(t) + "z"}})),
              (std::vector<std::string>{"large" + std::to_string(t)}));
  EXPECT_EQ(s.call("shutdown")["ok"], true);
}

// Transcripts that can never be indexed as they stand complete their journal
// operations, so that they cannot fill the journal.
TEST_F(Indexing, PermanentlyBadTranscriptsCompleteTheirOperations) {
  test::write_file(transcript("v2"), header("v2", "Later", {{"schemaVersion", 2}}) + user("words"));
  test::write_file(transcript("empty"), "");
  test::write_file(dir_ / "outside/transcript.jsonl", header("out", "Outside") + user("words"));
  fs::create_directories(transcript("link").parent_path());
  fs::create_symlink(dir_ / "outside/transcript.jsonl", transcript("link"));
  // Not files: a FIFO and a directory under the transcript's name.
  fs::create_directories(transcript("fifo").parent_path());
  ASSERT_EQ(mkfifo(transcript("fifo").c_str(), 0600), 0);
  fs::create_directories(transcript("dir"));
  Session s(dir_ / "index", dir_ / "root", "background");
  s.call("enqueue", {{"paths", {rel("v2"), rel("empty"), rel("link"), rel("fifo"), rel("dir")}}});
  auto st = s.wait_for([](const Json& j) { return j["rejectedTranscripts"] == 5 && j["state"] == "ready"; });
  EXPECT_EQ(st["journalPendingOperations"], 0);
  EXPECT_EQ(st["commitCount"], 0);
  EXPECT_TRUE(s.search({{"query", "words"}}).empty());
}

// The system reads a path only up to a NUL, so a path with one names
// another file: refused wherever a path is taken.
TEST_F(Indexing, PathsWithANulAreRefused) {
  test::write_file(transcript("nul"), header("nul", "Nul") + user("words"));
  const std::string nul_path = std::string("sessions/nul/transcript.jsonl") + '\0' + "/transcript.jsonl";
  Session s(dir_ / "index", dir_ / "root", "background");
  auto refused = s.call("enqueue", {{"paths", {rel("nul"), nul_path}}});
  EXPECT_EQ(refused["error"]["message"], "invalid transcript path") << refused;
  EXPECT_EQ(s.status()["journalPendingOperations"], 0);

  const std::string root = (dir_ / "root").string();
  struct Case {
    const char* name;
    Json params;
  } cases[] = {
      {"index directory", {{"indexDir", (dir_ / "other").string() + '\0' + "x"}, {"transcriptRoot", root}}},
      {"transcript root", {{"indexDir", (dir_ / "other").string()}, {"transcriptRoot", root + '\0' + "x"}}},
  };
  for (auto& c : cases) {
    c.params["resourceMode"] = "paused";
    testing_support::Child child({CHAT_INDEXER_UNPACED_BIN});
    child.write(test::request(1, "initialize", c.params));
    auto reply = Json::parse(child.read_line().value_or("null"));
    EXPECT_EQ(reply["error"]["message"], "invalid initialize params") << c.name << reply;
  }
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// A path with a NUL that an earlier version journaled does not keep the
// index from opening: the writer refuses it for good, which completes it.
TEST_F(Indexing, JournaledPathWithANulIsRefusedForGood) {
  test::write_file(transcript("nul"), header("nul", "Nul") + user("words"));
  Json op{{"sequence", 1}, {"path", std::string("sessions/nul") + '\0' + "/transcript.jsonl"}};
  test::write_file(dir_ / "index/operation-journal-1.ndjson",
                   "{\"kind\":\"checkpoint\",\"version\":1,\"nextSequence\":1,\"pending\":[]}\n" +
                       Json{{"kind", "enqueue"}, {"version", 1}, {"operations", {op}}}.dump() + "\n");
  Session s(dir_ / "index", dir_ / "root", "background");
  auto st = s.wait_for([](const Json& j) { return j["journalPendingOperations"] == 0 && j["state"] == "ready"; });
  EXPECT_EQ(st["journalReplayedOperations"], 1);
  EXPECT_EQ(st["rejectedTranscripts"], 1);
  EXPECT_EQ(st["indexedTranscripts"], 0);
}

TEST_F(Indexing, LimitIsClampedToOneAndAHundred) {
  fs::create_directories(dir_ / "root/sessions");
  std::vector<std::string> paths;
  for (int i = 0; i < 101; ++i) {
    const std::string name = "l" + std::to_string(i);
    test::write_file(transcript(name), header(name, "Many") + user("shared word"));
    paths.push_back(rel(name));
  }
  Session s(dir_ / "index", dir_ / "root", "migration");
  s.call("enqueue", {{"paths", paths}});
  s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 101; });
  EXPECT_EQ(s.search({{"query", "shared"}, {"limit", 1000}}).size(), 100u);
  EXPECT_EQ(s.search({{"query", "shared"}, {"limit", 0}}).size(), 1u);
  auto all = s.search({{"query", "shared"}, {"limit", 100}});
  std::set<std::string> distinct;
  for (const auto& hit : all) distinct.insert(hit["sessionId"].get<std::string>());
  EXPECT_EQ(distinct.size(), 100u) << "one hit per session";
}

TEST_F(Indexing, OverlongLinesAreSkippedAndCounted) {
  test::write_file(transcript("c"), header("sc", "Big") + user("small words") + user(std::string(8388609, 'y')));
  Session s(dir_ / "index", dir_ / "root", "background");
  s.call("enqueue", {{"paths", {rel("c")}}});
  auto st = s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1; });
  EXPECT_EQ(st["skippedTranscriptLines"], 1);
  EXPECT_EQ(sessions_of(s.search({{"query", "small"}})), (std::vector<std::string>{"sc"}));
}

// Waits until `file` holds `lines` lines, woken by the directory's change
// events rather than by asking the program: every status reply costs the
// paced program processor time that its pacing charges to the writer, so
// polling it would hold back the very work waited for. The limit is only a
// backstop.
bool wait_for_lines(const fs::path& file, std::size_t lines, std::chrono::seconds limit = 300s) {
  const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events < 0) return false;
  inotify_add_watch(events, file.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(file);
    done = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    if (done) break;
    pollfd p{events, POLLIN, 0};
    poll(&p, 1, 1000);
    char drain[4096];
    while (read(events, drain, sizeof drain) > 0) {}
  }
  close(events);
  return done;
}

TEST_F(Indexing, PausedIndexesNothing) {
  test::write_file(transcript("a"), header("sa", "First") + user("alpha"));
  Session s(dir_ / "index", dir_ / "root", "paused", /*paced=*/true);
  s.call("enqueue", {{"paths", {rel("a")}}});
  // Paused, the writer still takes the batch, and then holds it.
  auto st = s.wait_for([](const Json& j) { return j["queueDepth"] == 0; });
  EXPECT_EQ(st["indexedTranscripts"], 0);
  EXPECT_EQ(st["state"], "ready");
  EXPECT_EQ(st["segmentCount"], 0);
  auto empty = s.call("search", {{"query", "alpha"}});
  EXPECT_EQ(empty["ok"], true) << "an index without segments answers with no hits";
  EXPECT_TRUE(empty["result"]["results"].empty());
  EXPECT_EQ(read_file(dir_ / "index/indexed-transcripts.ndjson"), "");
  EXPECT_EQ(s.call("setResourceMode", {{"resourceMode", "background"}})["ok"], true);
  // The ledger's line comes right before the counters move, with no pacing
  // step between: once it is there, the status follows at once.
  ASSERT_TRUE(wait_for_lines(dir_ / "index/indexed-transcripts.ndjson", 1));
  s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1; });
  EXPECT_EQ(sessions_of(s.search({{"query", "alpha"}})), (std::vector<std::string>{"sa"}));
}

TEST_F(Indexing, DiscoveryWalksSessionTrees) {
  test::write_file(dir_ / "root/sessions/x/transcript.jsonl", header("s1", "One") + user("walk"));
  test::write_file(dir_ / "root/team/sessions/deep/er/transcript.jsonl", header("s2", "Two") + user("walk"));
  test::write_file(dir_ / "root/sessions/y/Transcript.jsonl", header("s3", "Three") + user("walk"));
  test::write_file(dir_ / "root/sessions/y/notes.txt", "x");
  test::write_file(dir_ / "root/other/transcript.jsonl", header("s4", "Four") + user("walk"));
  fs::create_directory_symlink(dir_ / "root/sessions/x", dir_ / "root/sessions/link");
  fs::create_symlink(dir_ / "root/sessions/x/transcript.jsonl", dir_ / "root/sessions/y/transcript.jsonl");
  Session s(dir_ / "index", dir_ / "root", "updates");
  EXPECT_EQ(s.call("discover")["result"]["accepted"], true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.status()["discoveryState"], "running") << "walks do not advance in updates";
  s.call("setResourceMode", {{"resourceMode", "migration"}});
  auto st = s.wait_for([](const Json& j) { return j["discoveryState"] == "complete" && j["indexedTranscripts"] == 2; });
  EXPECT_EQ(st["discoveredTranscripts"], 2);
  EXPECT_EQ(st["discoveryErrors"], 0);
  EXPECT_EQ(sessions_of(s.search({{"query", "walk"}})).size(), 2u);
  // A second walk finds both unchanged.
  s.call("discover");
  st = s.wait_for([](const Json& j) { return j["discoveryState"] == "complete" && j["unchangedTranscripts"] == 2; });
  EXPECT_EQ(st["commitCount"], 1);
}

TEST_F(Indexing, SearchTiersFiltersAndSnippets) {
  struct T {
    const char* name;
    std::string text;
  } files[] = {
      {"t1", header("t1", "Paris guide") + user("museums to visit")},
      {"t2", header("t2", "Trip") + user("paris hotels and more paris food") + assistant("paris again")},
      {"t3", header("t3", "Hidden", {{"isHidden", true}}) + user("paris secret")},
      {"t4", header("t4", "Companion", {{"companionId", "c1"}}) + user("paris companion")},
      {"t5", header("t5", "Child", {{"parentSessionId", "t1"}}) + user("paris child")},
      {"t6", header("t6", "Silent") + assistant("paris from the assistant")},
      {"t7", header("t7", "Fares") + user("cheap flights for everyone")},
  };
  std::vector<std::string> paths;
  for (const auto& f : files) {
    test::write_file(transcript(f.name), f.text);
    paths.push_back(rel(f.name));
  }
  Session s(dir_ / "index", dir_ / "root", "background");
  s.call("enqueue", {{"paths", paths}});
  s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 7; });

  auto all = s.search({{"query", "Paris"}});
  ASSERT_EQ(all.size(), 3u) << all;
  if (all[1]["sessionId"] == "t4") std::swap(all[1], all[2]);
  ASSERT_EQ(sessions_of(all), (std::vector<std::string>{"t1", "t2", "t4"})) << all;
  EXPECT_GE(all[0]["score"].get<double>(), 2000.0);
  EXPECT_LT(all[0]["score"].get<double>(), 3000.0);
  EXPECT_EQ(all[0]["snippet"], nullptr) << "the title document has no body";
  EXPECT_LT(all[1]["score"].get<double>(), 1000.0);
  EXPECT_EQ(all[1]["snippet"], "⟨mark⟩paris⟨/mark⟩ hotels and more ⟨mark⟩paris⟨/mark⟩ food");
  EXPECT_EQ(all[1]["partialMatch"], false);
  EXPECT_EQ(all[1]["title"], "Trip");
  EXPECT_EQ(all[1]["createdAt"], 5);
  EXPECT_EQ(all[1]["updatedAt"], 1700000000000ull);

  EXPECT_EQ(sessions_of(s.search({{"query", "paris"}, {"includeHidden", true}})).size(), 4u);
  EXPECT_EQ(sessions_of(s.search({{"query", "paris"}, {"companionIds", {"c1"}}})), (std::vector<std::string>{"t4"}));
  EXPECT_EQ(sessions_of(s.search({{"query", "paris"}, {"excludedSessionIds", {"t2", "t1"}}})),
            (std::vector<std::string>{"t4"}));
  EXPECT_EQ(s.search({{"query", "paris"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(s.search({{"query", "paris"}, {"limit", 1000}}).size(), 3u);

  auto phrase = s.search({{"query", "paris hotels"}});
  ASSERT_EQ(sessions_of(phrase), (std::vector<std::string>{"t2"}));
  EXPECT_GE(phrase[0]["score"].get<double>(), 1000.0);
  EXPECT_LT(phrase[0]["score"].get<double>(), 2000.0);

  auto broad = s.search({{"query", "cheap flights to lisbon"}, {"broad", true}});
  ASSERT_EQ(sessions_of(broad), (std::vector<std::string>{"t7"}));
  EXPECT_LT(broad[0]["score"].get<double>(), 0.0);
  EXPECT_EQ(broad[0]["partialMatch"], true);
  EXPECT_TRUE(s.search({{"query", "cheap trains to lisbon"}, {"broad", true}}).empty()) << "k = 2 of 3";
  EXPECT_EQ(sessions_of(s.search({{"query", "cheap trains to lisbon"}, {"broad", true}, {"anyWord", true}})),
            (std::vector<std::string>{"t7"}));
  EXPECT_TRUE(s.search({{"query", "the and of"}, {"broad", true}}).empty());
  EXPECT_TRUE(s.search({{"query", "cheap flights -everyone lisbon"}, {"broad", true}}).empty()) << "advanced";

  EXPECT_EQ(s.call("search", {{"query", "\"paris"}})["ok"], true);
  EXPECT_EQ(sessions_of(s.search({{"query", "\"paris"}})).size(), 3u);
  EXPECT_EQ(sessions_of(s.search({{"query", "muse"}})), (std::vector<std::string>{"t1"})) << "prefix matching";
}

// The test build waits 1.5 s of idleness instead of a minute.
TEST_F(Indexing, CompactionMergesSmallSegmentsOnceIdleInBackground) {
  // Forty commits of one small transcript each, in a mode without compaction.
  fs::create_directories(dir_ / "root/sessions");
  Session s(dir_ / "index", dir_ / "root", "migration");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "m" + std::to_string(i);
    test::write_file(transcript(name), header(name, "Note " + std::to_string(i)) + user("merge me " + name));
    s.call("enqueue", {{"paths", {rel(name)}}});
    s.wait_for([i](const Json& j) { return j["commitCount"] == i + 1 && j["state"] == "ready"; });
  }
  auto st = s.status();
  EXPECT_EQ(st["segmentCount"], 40);
  EXPECT_EQ(st["compactionState"], "pending");
  EXPECT_EQ(st["compactionCount"], 0);

  // In background, once idle: the 32 smallest segments merge, the state stays
  // pending, and the next pass merges the eight left with the merged one; one
  // segment cannot be merged, so compaction settles.
  s.call("setResourceMode", {{"resourceMode", "background"}});
  st = s.wait_for([](const Json& j) { return j["compactionState"] == "settled"; });
  EXPECT_EQ(st["compactionCount"], 2);
  EXPECT_EQ(st["compactionErrors"], 0);
  EXPECT_EQ(st["segmentCount"], 1);
  EXPECT_EQ(s.search({{"query", "merge"}, {"limit", 100}}).size(), 40u);
  EXPECT_EQ(sessions_of(s.search({{"query", "m17"}})), (std::vector<std::string>{"m17"}));

  // A commit makes compaction pending again (held there by a mode without
  // compaction).
  s.call("setResourceMode", {{"resourceMode", "updates"}});
  test::write_file(transcript("late"), header("late", "Late") + user("late words"));
  s.call("enqueue", {{"paths", {rel("late")}}});
  st = s.wait_for([](const Json& j) { return j["commitCount"] == 41; });
  EXPECT_EQ(st["segmentCount"], 2);
  EXPECT_EQ(st["compactionState"], "pending");
}

// What someone who can make names in the index folder puts there: the
// index's own files are never written through a link (the link's target
// stays as it was, a dangling link's target is not made), and never waited
// on as a FIFO; the program refuses with an error that names the file, or
// puts a file of its own in the link's place, and answers every request.
class IndexFolder : public Indexing {
 protected:
  // A first run that indexed one transcript, the folder as it left it.
  void index_one() {
    test::write_file(transcript("first"), header("first", "First") + user("first words"));
    Session s(dir_ / "index", dir_ / "root", "migration");
    s.call("enqueue", {{"paths", {rel("first")}}});
    s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1 && j["state"] == "ready"; });
    EXPECT_EQ(s.call("shutdown")["ok"], true);
  }
  // A second run: refused naming `file`, or opened, indexing and finding a
  // new transcript.
  void run_again(const std::string& what, bool opens) {
    test::write_file(transcript("second"), header("second", "Second") + user("second words"));
    Session s(std::vector<std::string>{CHAT_INDEXER_UNPACED_BIN}, dir_ / "index", dir_ / "root", "migration");
    ASSERT_EQ(s.initialized()["ok"], opens) << what << ": " << s.initialized();
    if (opens) {
      s.call("enqueue", {{"paths", {rel("second")}}});
      s.wait_for([](const Json& j) { return j["indexedTranscripts"] >= 1 && j["state"] == "ready"; });
      EXPECT_EQ(sessions_of(s.search({{"query", "second"}})), (std::vector<std::string>{"second"})) << what;
    } else {
      EXPECT_EQ(s.call("status")["error"]["code"], "notInitialized") << what;
    }
    EXPECT_EQ(s.call("shutdown")["ok"], true) << what;
  }
};

TEST_F(IndexFolder, LinksAtItsNamesAreNeverWrittenThrough) {
  const fs::path victim = dir_ / "victim", absent = dir_ / "made-through-a-link";
  const std::string victim_text = "not the index's\n";
  // Superseded lines enough for the ledger to be rewritten at open.
  std::string superseded;
  for (int i = 0; i < 1100; ++i)
    superseded += Json{{"path", rel("first")},
                       {"indexed", {{"fingerprint", {{"size", i}, {"modifiedNs", i}}}, {"contentHash", i}}}}
                      .dump() +
                  "\n";
  struct Case {
    const char* what;
    const char* name;  // in the index folder
    bool first_run, opens;
    bool dangling = false;
    std::string ledger = {};  // written before the link, when not empty
  } cases[] = {
      {"the ledger", "indexed-transcripts.ndjson", true, false},
      {"the ledger's temporary, at a rewrite", "indexed-transcripts.ndjson.tmp", true, true, false, superseded},
      {"the schema's temporary", "chat-index-schema.tmp", false, true},
      {"the schema", "chat-index-schema", true, false},
      {"the lock, dangling", "chat-index.lock", false, false, true},
      {"a database file", "engine/postlist.glass", true, false},
      {"the database's version file", "engine/iamglass", true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "index");
    fs::remove_all(dir_ / "root");
    fs::remove(absent);
    fs::create_directories(dir_ / "index");
    if (c.first_run) index_one();
    if (!c.ledger.empty()) test::write_file(dir_ / "index/indexed-transcripts.ndjson", c.ledger);
    const fs::path at = dir_ / "index" / c.name;
    // What the name held, kept aside as the link's target.
    if (fs::exists(at)) {
      fs::copy_file(at, victim, fs::copy_options::overwrite_existing);
    } else {
      test::write_file(victim, victim_text);
    }
    const std::string before = read_file(victim);
    fs::remove(at);
    fs::create_symlink(c.dangling ? absent : victim, at);
    run_again(c.what, c.opens);
    EXPECT_EQ(read_file(victim), before) << c.what;
    EXPECT_FALSE(fs::exists(absent)) << c.what;
    if (c.opens) { EXPECT_FALSE(fs::is_symlink(dir_ / "index/chat-index-schema")) << c.what; }
  }
}

// A crash during a rewrite leaves the database before it at `engine.old`
// and nothing at `engine`; the next start puts it back. A link at
// `engine.old` (to a database moved elsewhere) is refused rather than put in
// place, so the engine never writes through it.
TEST_F(IndexFolder, TheDatabaseBeforeARewriteIsNeverPutBackAsALink) {
  fs::create_directories(dir_ / "index");
  index_one();
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::rename(dir_ / "index/engine", elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "index/engine.old");
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(elsewhere)) before[entry.path().filename()] = read_file(entry.path());
  run_again("the database before a rewrite", false);
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(elsewhere)) after[entry.path().filename()] = read_file(entry.path());
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::is_symlink(dir_ / "index/engine"));
  // The real folder there is put back and opened.
  fs::remove(dir_ / "index/engine.old");
  fs::rename(elsewhere, dir_ / "index/engine.old");
  run_again("the database before a rewrite, a folder", true);
}

// A FIFO put at a database file's name under a running program, after it
// opened the database (the table moved aside): the next commit goes to the
// file the writer holds, and the readers, which once opened the name and
// waited on it with every request behind them, keep the view they had.
// The database's folder itself a link to a folder elsewhere (the database
// moved there): the program refuses it rather than write its files there.
TEST_F(IndexFolder, TheDatabasesFolderAsALinkIsNotWrittenThrough) {
  fs::create_directories(dir_ / "index");
  index_one();
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::rename(dir_ / "index/engine", elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "index/engine");
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(elsewhere)) before[entry.path().filename()] = read_file(entry.path());
  run_again("the database's folder", false);
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(elsewhere)) after[entry.path().filename()] = read_file(entry.path());
  EXPECT_EQ(after, before);
}

TEST_F(IndexFolder, AFifoAtADatabaseFileUnderARunningProgramHoldsNoRequest) {
  index_one();
  Session s(dir_ / "index", dir_ / "root", "migration");
  EXPECT_EQ(sessions_of(s.search({{"query", "first"}})), (std::vector<std::string>{"first"}));
  fs::rename(dir_ / "index/engine/postlist.glass", dir_ / "index/engine/postlist.aside");
  ASSERT_EQ(mkfifo((dir_ / "index/engine/postlist.glass").c_str(), 0600), 0);
  test::write_file(transcript("second"), header("second", "Second") + user("second words"));
  s.call("enqueue", {{"paths", {rel("second")}}});
  s.wait_for([](const Json& j) { return j["commitCount"] >= 1 && j["state"] == "ready"; });
  EXPECT_EQ(sessions_of(s.search({{"query", "first"}})), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(s.status().is_object());
  EXPECT_EQ(s.call("shutdown")["ok"], true);
}

// A folder the program's user cannot read, made inside the database's
// folder: the compaction pass, its clean-up and every later start go on
// (the walk that sized the database once threw from the folder's entry and
// ended the program, and every start after it). Root reads any folder, so
// as root the program runs as nobody.
TEST_F(IndexFolder, AnUnreadableFolderInTheDatabasesFolderEndsNothing) {
  std::vector<std::string> command{CHAT_INDEXER_UNPACED_BIN};
  if (::geteuid() == 0) {
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto reach = testing_support::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                       "/usr/bin/test", "-x", CHAT_INDEXER_UNPACED_BIN});
    if (reach.exit_code != 0) GTEST_SKIP() << "nobody cannot reach the program in the build tree";
  }
  fs::create_directories(dir_ / "index");
  fs::create_directories(dir_ / "root/sessions");
  auto own = [&] {
    if (::geteuid() != 0) return;
    for (const auto& top : {dir_ / "index", dir_ / "root"}) {
      ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
  };
  for (int i = 0; i < 3; ++i)
    test::write_file(transcript("t" + std::to_string(i)),
                     header("t" + std::to_string(i), "Notes") + user("tidy words"));
  own();
  {
    Session s(command, dir_ / "index", dir_ / "root", "migration");
    ASSERT_EQ(s.initialized()["ok"], true) << s.initialized();
    for (int i = 0; i < 3; ++i) {
      s.call("enqueue", {{"paths", {rel("t" + std::to_string(i))}}});
      s.wait_for([i](const Json& j) { return j["commitCount"] == i + 1 && j["state"] == "ready"; });
    }
    fs::create_directories(dir_ / "index/engine/locked/inner");
    own();
    ASSERT_EQ(::chmod((dir_ / "index/engine/locked").c_str(), 0), 0);
    // Idle in background: the pass merges what it can and gives back room.
    s.call("setResourceMode", {{"resourceMode", "background"}});
    s.wait_for([](const Json& j) { return j["compactionState"] == "settled"; });
    EXPECT_EQ(s.search({{"query", "tidy"}, {"limit", 10}}).size(), 3u);
    EXPECT_EQ(s.call("shutdown")["ok"], true);
  }
  Session again(command, dir_ / "index", dir_ / "root", "migration");
  EXPECT_EQ(again.initialized()["ok"], true) << again.initialized();
  EXPECT_EQ(again.search({{"query", "tidy"}, {"limit", 10}}).size(), 3u);
  EXPECT_EQ(again.call("shutdown")["ok"], true);
}

// The pairs file beside the index is a copy the program can do without.
class PairsFile : public Indexing {
 protected:
  PairsFile() {
    std::mt19937 rng(5);
    const char* words[] = {"red", "fox", "jumps", "over", "lazy", "dog", "blue", "cat", "sleeps", "under"};
    auto sentence = [&] {
      std::string text;
      for (int w = 0; w < 14; ++w) text += std::string(words[rng() % 10]) + (rng() % 5 ? " " : ", ");
      return text;
    };
    for (int t = 0; t < 24; ++t) {
      // Updated in the future: the recency factor stays 1.25 from one
      // search to the next, so that the scores compare exactly.
      std::string text = header("s" + std::to_string(t), "Notes", {{"updatedAt", 4000000000000ull}});
      for (int m = 0; m < 3; ++m) text += user(sentence()) + assistant(sentence());
      test::write_file(transcript("s" + std::to_string(t)), text);
    }
    for (int q = 0; q < 30; ++q) {
      std::string query = q % 5 == 0 ? "\"" : "";
      for (int w = 0, n = 2 + q % 2; w < n; ++w) query += std::string(w ? " " : "") + words[rng() % 10];
      queries_.push_back(query + (q % 5 == 0 ? "\"" : ""));
    }
  }

  // Indexes `names` in one session, each enqueued alone, in order.
  void index(const std::vector<std::string>& names) {
    Session s(dir_ / "index", dir_ / "root", "background");
    for (const auto& name : names) s.call("enqueue", {{"paths", {rel(name)}}});
    const std::size_t n = names.size();
    s.wait_for([n](const Json& j) { return j["indexedTranscripts"] == n && j["state"] == "ready"; });
    s.call("shutdown");
  }
  static std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int t = from; t < to; ++t) out.push_back("s" + std::to_string(t));
    return out;
  }

  // Every query's hits, from a program that only reads `index`.
  std::vector<Json> answers(const fs::path& index) {
    Session s(index, dir_ / "root", "paused");
    std::vector<Json> out;
    for (const auto& q : queries_) out.push_back(s.search({{"query", q}, {"limit", 30}}));
    s.call("shutdown");
    return out;
  }
  // The same of a copy of the index where a folder holds the file's name,
  // which the program can neither read nor replace: every filter is read
  // from the engine's column.
  std::vector<Json> answers_without_file() {
    const fs::path copy = dir_ / "without-file";
    fs::remove_all(copy);
    fs::copy(dir_ / "index", copy, fs::copy_options::recursive);
    fs::remove(copy / "pair-filters");
    test::write_file(copy / "pair-filters" / "kept", "a folder the program cannot remove");
    return answers(copy);
  }
  fs::path file() { return dir_ / "index" / "pair-filters"; }

  std::vector<std::string> queries_;
};

// Removed, cut short, altered, emptied or taken from another index: the
// program answers every phrase as it does without the file, and writes the
// file afresh, as it was.
TEST_F(PairsFile, DamagedFileChangesNoAnswerAndIsWrittenAfresh) {
  // Another index, for its file.
  index(names(20, 24));
  fs::rename(dir_ / "index", dir_ / "other");
  index(names(0, 12));
  index(names(12, 24));
  const std::string good = read_file(file());
  ASSERT_GT(good.size(), 1000u);
  const auto expected = answers_without_file();
  std::size_t found = 0;
  for (const auto& hits : expected) found += hits.size();
  ASSERT_GT(found, 20u) << "the phrases find something";
  EXPECT_EQ(answers(dir_ / "index"), expected) << "the file as written";

  const fs::path victim = dir_ / "victim";
  test::write_file(victim, "not the index's");
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"cut inside its last record", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5); }},
      {"cut to half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"a filter's byte changed",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
         f.put('\x5a');
       }},
      {"another index's",
       [this](const fs::path& p) {
         fs::copy_file(dir_ / "other/pair-filters", p, fs::copy_options::overwrite_existing);
       }},
      // Names planted in the index folder are replaced, not followed.
      {"a link to another file",
       [&victim](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(victim, p);
       }},
      {"removed, a link where its copy is written",
       [&victim](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(victim, p.string() + ".tmp");
       }},
  };
  for (const auto& damage : damages) {
    damage.apply(file());
    EXPECT_EQ(answers(dir_ / "index"), expected) << damage.what;
    EXPECT_TRUE(read_file(file()) == good) << damage.what << ": written afresh";
    EXPECT_FALSE(fs::is_symlink(file())) << damage.what;
  }
  EXPECT_EQ(read_file(victim), "not the index's");
}

// A file ahead of the database (the index folder restored from before
// later documents, the file not), whose records name documents the
// database then numbers again for other transcripts; and a program killed
// during intake.
TEST_F(PairsFile, FileAheadOfTheDatabaseOrCutByAKillChangesNoAnswer) {
  index(names(0, 12));
  fs::copy(dir_ / "index", dir_ / "backup", fs::copy_options::recursive);
  index(names(12, 24));
  const std::string ahead = read_file(file());
  fs::remove_all(dir_ / "index");
  fs::rename(dir_ / "backup", dir_ / "index");
  test::write_file(file(), ahead);
  // Numbered in the other order, the documents hold other texts.
  auto later = names(12, 24);
  std::reverse(later.begin(), later.end());
  index(later);
  EXPECT_EQ(answers(dir_ / "index"), answers_without_file()) << "restored";

  fs::remove_all(dir_ / "index");
  {
    Session s(dir_ / "index", dir_ / "root", "background");
    for (const auto& name : names(0, 24)) s.call("enqueue", {{"paths", {rel(name)}}});
    s.wait_for([](const Json& j) { return j["commitCount"] >= 1; });
  }  // killed
  {
    Session s(dir_ / "index", dir_ / "root", "background");
    s.wait_for([](const Json& j) { return j["journalPendingOperations"] == 0 && j["state"] == "ready"; });
    s.call("shutdown");
  }
  const auto expected = answers_without_file();
  std::size_t found = 0;
  for (const auto& hits : expected) found += hits.size();
  EXPECT_GT(found, 20u);
  EXPECT_EQ(answers(dir_ / "index"), expected) << "after a kill";
}

// Cut short under a running program (the file copied over in place, a
// tool that empties it), then grown again by the program's next commit: the
// records the search had checked now name bytes of another kind.
TEST_F(PairsFile, FileCutUnderARunningProgramChangesNoAnswer) {
  Session s(dir_ / "index", dir_ / "root", "background");
  auto index_in = [&](const std::vector<std::string>& list, std::size_t total) {
    for (const auto& name : list) s.call("enqueue", {{"paths", {rel(name)}}});
    s.wait_for([total](const Json& j) { return j["indexedTranscripts"] == total && j["state"] == "ready"; });
  };
  auto search_all = [&] {
    std::vector<Json> out;
    for (const auto& q : queries_) out.push_back(s.search({{"query", q}, {"limit", 30}}));
    return out;
  };
  index_in(names(0, 12), 12);
  ASSERT_EQ(search_all(), answers_without_file()) << "the file as written";
  const std::string header = read_file(file()).substr(0, 64);
  {
    std::ofstream cut(file(), std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    cut << header;
  }
  index_in(names(12, 24), 24);
  const auto expected = answers_without_file();
  std::size_t found = 0;
  for (const auto& hits : expected) found += hits.size();
  ASSERT_GT(found, 20u);
  EXPECT_EQ(search_all(), expected) << "cut, then grown by a commit";
  s.call("shutdown");
}

// Something that is no file of ours put at the file's name under a running
// program, after a commit and before the search that reads the file again:
// a FIFO (whose open once waited for a writer for good, holding every
// request after it), a folder, a link to another file. Every request is
// answered, every phrase as without the file.
TEST_F(PairsFile, NoFileAtItsNameHoldsOrMisleadsARunningProgram) {
  Session s(dir_ / "index", dir_ / "root", "background");
  const fs::path victim = dir_ / "victim";
  test::write_file(victim, "not the index's");
  struct Plant {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } plants[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { test::write_file(p / "kept", "x"); }},
      {"a link to another file", [&victim](const fs::path& p) { fs::create_symlink(victim, p); }},
  };
  std::size_t total = 12;
  {
    for (const auto& name : names(0, 12)) s.call("enqueue", {{"paths", {rel(name)}}});
    s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 12 && j["state"] == "ready"; });
  }
  for (const auto& plant : plants) {
    for (const auto& name : names(static_cast<int>(total), static_cast<int>(total + 4)))
      s.call("enqueue", {{"paths", {rel(name)}}});
    total += 4;
    s.wait_for([total](const Json& j) { return j["indexedTranscripts"] == total && j["state"] == "ready"; });
    const auto expected = answers_without_file();
    fs::remove(file());
    plant.apply(file());
    std::vector<Json> got;
    for (const auto& q : queries_) got.push_back(s.search({{"query", q}, {"limit", 30}}));
    EXPECT_EQ(got, expected) << plant.what;
    EXPECT_EQ(s.status()["state"], "ready") << plant.what;
    fs::remove_all(file());
  }
  EXPECT_EQ(read_file(victim), "not the index's");
  EXPECT_EQ(s.call("shutdown")["ok"], true);
}

// A cut while the program appends to the file, between two of its writes
// (held there by the test build): once the second write went to the
// program's own offset, growing the file back to the length it expected
// over zeros where the records a search had checked stood, and most phrase
// searches missed sessions that hold the phrase until a restart.
TEST_F(PairsFile, CutBetweenTwoWritesOfAnAppendChangesNoAnswer) {
  std::mt19937 rng(11);
  // The small transcripts' words, and the large ones' apart: a phrase of the
  // small ones is found only where a small transcript's record says so.
  const std::vector<std::string> small_words = {"red", "fox",    "jumps", "lazy", "dog",  "blue",
                                                "cat", "sleeps", "green", "owl",  "runs", "fast"};
  const std::vector<std::string> large_words = {"alpha", "bravo", "charlie", "delta", "echo", "golf",
                                                "hotel", "india", "kilo",    "lima",  "mike", "oscar"};
  auto text = [&](const std::vector<std::string>& words, int n) {
    std::vector<std::string> out;
    for (int w = 0; w < n; ++w) out.push_back(words[rng() % words.size()]);
    return out;
  };
  auto joined = [](const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += w + " ";
    return out;
  };
  std::vector<std::string> small, large;
  // Each small session's two bodies, as word lists, for the reference.
  std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> bodies;
  for (int t = 0; t < 1500; ++t) {
    const std::string name = "small" + std::to_string(t);
    small.push_back(rel(name));
    auto asked = text(small_words, 12), answered = text(small_words, 12);
    test::write_file(transcript(name), header(name, "Notes", {{"updatedAt", 4000000000000ull}}) + user(joined(asked)) +
                                           assistant(joined(answered)));
    bodies.push_back({name, {asked, answered}});
  }
  // Each a filter of 32 KiB or more: one commit's append takes several writes.
  for (int t = 0; t < 64; ++t) {
    const std::string name = "large" + std::to_string(t);
    large.push_back(rel(name));
    test::write_file(transcript(name),
                     header(name, "Notes", {{"updatedAt", 4000000000000ull}}) + user(joined(text(large_words, 20000))));
  }
  // Phrases of three words taken from the small transcripts, each held by
  // fewer sessions than a search's largest limit, so that an answer lists
  // every session that holds it, and the sessions that do (a brute-force
  // read of the written words).
  auto holders = [&](const std::vector<std::string>& phrase) {
    std::set<std::string> out;
    for (const auto& [name, texts] : bodies)
      for (const auto& words : texts)
        if (std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end()) out.insert(name);
    return out;
  };
  queries_.clear();
  std::vector<std::set<std::string>> reference;
  while (queries_.size() < 400) {
    const auto& words = bodies[rng() % bodies.size()].second[rng() % 2];
    const std::size_t at = rng() % (words.size() - 2);
    const std::vector<std::string> phrase(words.begin() + at, words.begin() + at + 3);
    auto held = holders(phrase);
    if (held.size() > 100) continue;
    std::string quoted = joined(phrase);
    quoted.pop_back();
    queries_.push_back("\"" + quoted + "\"");
    reference.push_back(std::move(held));
  }

  const fs::path hold = dir_ / "hold";
  fs::create_directories(hold);
  ::setenv("TAMSEL_CHAT_INDEXER_TEST_HOLD", hold.c_str(), 1);
  // Migration: no compaction, whose rewrite would write the file afresh.
  Session s(dir_ / "index", dir_ / "root", "migration");
  ::unsetenv("TAMSEL_CHAT_INDEXER_TEST_HOLD");
  // How many phrases' answers are not exactly the sessions that hold them.
  auto wrong_answers = [&] {
    std::size_t wrong = 0;
    for (std::size_t q = 0; q < queries_.size(); ++q) {
      std::set<std::string> found;
      for (const auto& hit : s.search({{"query", queries_[q]}, {"limit", 100}}))
        found.insert(hit["sessionId"].get<std::string>());
      if (found != reference[q]) ++wrong;
    }
    return wrong;
  };
  s.call("enqueue", {{"paths", small}});
  s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1500 && j["state"] == "ready"; });
  // The searches check the records written so far.
  EXPECT_EQ(wrong_answers(), 0u) << "the file as written";

  s.call("enqueue", {{"paths", large}});
  for (auto deadline = std::chrono::steady_clock::now() + 600s;
       !fs::exists(hold / "held") && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(hold / "held")) << "the writer reached its second write";
  fs::resize_file(file(), 64);  // the header alone
  test::write_file(hold / "go", "go");
  s.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1564 && j["state"] == "ready"; }, 600s);

  EXPECT_EQ(wrong_answers(), 0u) << "of " << queries_.size() << " phrases, after the cut";
  s.call("shutdown");
}

// The index on a device that fills during intake (a tmpfs of 3 MiB, in a
// mount namespace of the test's own): the engine's error once ended the
// process (thrown while its commit unwound). The program keeps answering,
// says why it cannot write (status, and the reply to an enqueue it keeps),
// loses no enqueue it acknowledged, and indexes them all once there is room.
TEST_F(Indexing, FullDeviceIsReportedAndEveryAcknowledgedEnqueueIndexedOnceThereIsRoom) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path index = dir_ / "index";
  fs::create_directories(index);
  ASSERT_EQ(::mount("tmpfs", index.c_str(), "tmpfs", 0, "size=3m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{index};

  std::mt19937 rng(3);
  auto text = [&](int n) {
    std::string out;
    for (int w = 0; w < n; ++w) out += "w" + std::to_string(rng() % 5000) + " ";
    return out;
  };
  auto name = [](int t) { return "t" + std::to_string(t); };
  const int kTranscripts = 760;
  for (int t = 0; t < kTranscripts; ++t) {
    std::string body = header(name(t), "Notes") + user("only" + std::to_string(t) + "x " + text(200));
    for (int m = 0; m < 5; ++m) body += (m % 2 ? user(text(200)) : assistant(text(200)));
    test::write_file(transcript(name(t)), body);
  }
  Session s(index, dir_ / "root", "migration");
  std::vector<int> acknowledged;
  Json refused_reply, kept_reply;
  auto enqueue = [&](int from, int to) {
    std::vector<std::string> paths;
    for (int t = from; t < to; ++t) paths.push_back(rel(name(t)));
    Json reply = s.call("enqueue", {{"paths", paths}});
    if (reply["ok"] == true) {
      for (int t = from; t < to; ++t) acknowledged.push_back(t);
      if (reply["result"].contains("writeError")) kept_reply = reply;
    } else {
      refused_reply = reply;
    }
    return reply;
  };
  Json st;
  for (int slice = 0; slice < 3; ++slice) {
    ASSERT_FALSE(enqueue(slice * 250, slice * 250 + 250).is_null()) << "slice " << slice << ": the program ended";
    st =
        s.wait_for([](const Json& j) { return j.is_null() || j.contains("writeError") || j["queueDepth"] == 0; }, 600s);
    ASSERT_FALSE(st.is_null()) << "slice " << slice << ": the program ended";
    if (st.contains("writeError")) break;
  }
  ASSERT_TRUE(st.contains("writeError")) << "the device filled: " << st;
  EXPECT_FALSE(st["writeError"].get<std::string>().empty());
  // Asked while the index cannot be written: kept and answered so, or
  // refused (the journal could not hold it either) and answered so.
  for (int t = 750; t < kTranscripts; ++t) {
    Json reply = enqueue(t, t + 1);
    ASSERT_FALSE(reply.is_null()) << "the program ended";
  }
  EXPECT_TRUE(!kept_reply.is_null() || !refused_reply.is_null());
  if (!kept_reply.is_null()) {
    EXPECT_FALSE(kept_reply["result"]["writeError"].get<std::string>().empty()) << kept_reply;
  }
  if (!refused_reply.is_null()) {
    EXPECT_EQ(refused_reply["error"]["message"], "operation journal could not be written") << refused_reply;
  }
  EXPECT_EQ(s.status()["state"].is_string(), true) << "still answering";

  // Room again: every acknowledged transcript is indexed, without a restart.
  ASSERT_EQ(::mount(nullptr, index.c_str(), nullptr, MS_REMOUNT, "size=256m"), 0) << std::strerror(errno);
  st = s.wait_for(
      [](const Json& j) {
        return j.is_null() || (!j.contains("writeError") && j["queueDepth"] == 0 &&
                               j["journalPendingOperations"] == 0 && j["state"] == "ready");
      },
      600s);
  ASSERT_FALSE(st.is_null()) << "the program ended";
  EXPECT_FALSE(st.contains("writeError")) << st;
  for (int t : acknowledged)
    EXPECT_EQ(sessions_of(s.search({{"query", "only" + std::to_string(t) + "x"}})), std::vector<std::string>{name(t)})
        << name(t);
  EXPECT_EQ(s.call("shutdown")["ok"], true);
}

}  // namespace
}  // namespace chat_indexer
