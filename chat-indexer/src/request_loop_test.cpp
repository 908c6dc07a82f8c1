// The request loop and the protocol, driven through the built program.

#include <chrono>

#include <gtest/gtest.h>

#include "chat-indexer/src/test_support.hpp"

namespace chat_indexer {
namespace {

using test::run_indexer;
using test::split_lines;
using Json = nlohmann::json;

const std::string kInvalid = R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})";
const std::string kNotInitialized = R"({"error":{"code":"notInitialized","message":"not initialized"},"id":)";

std::string not_initialized(const std::string& id) { return kNotInitialized + id + R"(,"ok":false})"; }

TEST(RequestLoop, InvalidLinesAnswerInvalidRequestWithIdZero) {
  const std::string depth127 = R"({"id":4,"protocolVersion":1,"method":"status","params":)" + std::string(126, '[') +
                               std::string(126, ']') + "}";
  const std::string depth128 = R"({"id":4,"protocolVersion":1,"method":"status","params":)" + std::string(127, '[') +
                               std::string(127, ']') + "}";
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"", kInvalid},
      {"   ", kInvalid},
      {"[]", kInvalid},
      {R"({"id":5})", kInvalid},
      {R"({"id":5,"protocolVersion":1,"method":"status"} {})", kInvalid},
      {R"({"id":5,"protocolVersion":1,"method":"status","method":"status"})", kInvalid},
      {R"({"id":-1,"protocolVersion":1,"method":"status"})", kInvalid},
      {R"({"id":1.0,"protocolVersion":1,"method":"status"})", kInvalid},
      {R"({"id":1e2,"protocolVersion":1,"method":"status"})", kInvalid},
      {R"({"id":"1","protocolVersion":1,"method":"status"})", kInvalid},
      {R"({"id":18446744073709551616,"protocolVersion":1,"method":"status"})", kInvalid},
      {R"({"id":1,"protocolVersion":4294967296,"method":"status"})", kInvalid},
      {R"([1,1])", kInvalid},
      {R"([1,1,"status",null,5])", kInvalid},
      {R"("status")", kInvalid},
      {"null", kInvalid},
      {depth128, kInvalid},
      {depth127, not_initialized("4")},
      {R"({"id":18446744073709551615,"protocolVersion":1,"method":"status","extra":{"x":[1]}})",
       not_initialized("18446744073709551615")},
      {R"([9,1,"status"])", not_initialized("9")},
      {R"([9,1,"status",{"any":1}])", not_initialized("9")},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  auto result = run_indexer(input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].reply) << cases[i].line.substr(0, 80);
}

TEST(RequestLoop, ChecksVersionThenMethodThenInitialization) {
  auto result = run_indexer(R"({"id":2,"protocolVersion":2,"method":"nope"})"
                            "\n"
                            R"({"id":3,"protocolVersion":1,"method":"Status"})"
                            "\n"
                            R"({"id":4,"protocolVersion":1,"method":"search","params":null})"
                            "\n"
                            R"({"id":5,"protocolVersion":1,"method":"discover"})"
                            "\n"
                            R"({"id":6,"protocolVersion":2,"method":"shutdown"})"
                            "\n"
                            R"({"id":7,"protocolVersion":1,"method":"shutdown","params":[1,2]})"
                            "\n");
  EXPECT_EQ(result.out,
            R"({"error":{"code":"protocolMismatch","message":"protocol version mismatch"},"id":2,"ok":false})"
            "\n"
            R"({"error":{"code":"methodNotFound","message":"method not found"},"id":3,"ok":false})"
            "\n" +
                not_initialized("4") + "\n" + not_initialized("5") + "\n" +
                R"({"error":{"code":"protocolMismatch","message":"protocol version mismatch"},"id":6,"ok":false})"
                "\n"
                R"({"id":7,"ok":true,"result":{"stopped":true}})"
                "\n");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(RequestLoop, EndsOnShutdownEndOfInputOrBadBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t replies;
  } cases[] = {
      {"no input", "", 0},
      {"shutdown stops reading", "[1,1,\"shutdown\"]\n[2,1,\"status\"]\n[3,1,\"status\"]\n", 1},
      {"invalid UTF-8 ends without a reply", "[1,1,\"status\"]\n[2,1,\"st\xff\"]\n[3,1,\"status\"]\n", 1},
      {"last line without line feed", "[1,1,\"status\"]\n[2,1,\"status\"]", 2},
  };
  for (const auto& c : cases) {
    auto result = run_indexer(c.input);
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(split_lines(result.out).size(), c.replies) << c.name << ": " << result.out;
  }
  // A line past the 64 MiB bound is answered once, as a line that cannot be
  // understood, also when it is the last and has no line feed: no part of
  // it is read as a request, not even a tail that would be one.
  const std::string past_the_bound = std::string((std::size_t{65} << 20), ' ') + "[2,1,\"status\"]";
  testing_support::RunOptions options;
  options.stdin_data = "[1,1,\"status\"]\n" + past_the_bound;
  options.timeout = std::chrono::minutes(10);  // ends a hang: 65 MiB on a busy machine took minutes
  auto refused = testing_support::run({CHAT_INDEXER_BIN}, options);
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(split_lines(refused.out), (std::vector<std::string>{not_initialized("1"), kInvalid})) << refused.out;
  auto crlf = run_indexer("[1,1,\"status\"]\r\n");
  EXPECT_EQ(crlf.out, not_initialized("1") + "\n");
}

TEST(RequestLoop, InitializeOrderAndState) {
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "root");
  const auto idx = dir / "index";
  std::string input;
  input += test::request(
      1, "initialize",
      {{"indexDir", idx.string()}, {"transcriptRoot", (dir / "missing").string()}, {"resourceMode", "paused"}});
  input += test::request(
      2, "initialize",
      {{"indexDir", idx.string()}, {"transcriptRoot", (dir / "root").string()}, {"resourceMode", "Paused"}});
  input += test::request(3, "search", {{"query", "x"}});
  input += test::initialize_line(idx, dir / "root", "updates", 4);
  input += test::initialize_line(idx, dir / "root", "paused", 5);
  input += test::request(6, "initialize", {{"transcriptRoot", (dir / "root").string()}, {"resourceMode", "paused"}});
  input += test::request(7, "search", {{"query", "   "}});
  input += test::request(8, "search", {{"query", "x"}, {"limit", nullptr}});
  input += test::request(9, "search", {{"query", "x"}, {"limit", -1}});
  input += "[10,1,\"search\"]\n";
  input += test::request(11, "setResourceMode", {{"resourceMode", "updates"}});
  input += test::request(12, "setResourceMode", {{"resourceMode", "Background"}});
  input += "[13,1,\"status\"]\n";
  input += "[14,1,\"discover\"]\n[15,1,\"discover\"]\n[16,1,\"status\"]\n";
  auto failed_only = run_indexer(input.substr(0, input.find('\n') + 1));
  EXPECT_FALSE(std::filesystem::exists(idx)) << "the root is checked before the index directory is made";
  auto result = run_indexer(input);
  ASSERT_EQ(result.exit_code, 0);
  auto lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 16u) << result.out;
  EXPECT_EQ(lines[0],
            R"({"error":{"code":"initializeFailed","message":"index initialization failed"},"id":1,"ok":false})");
  EXPECT_EQ(lines[1], R"({"error":{"code":"invalidRequest","message":"invalid resource mode"},"id":2,"ok":false})");
  EXPECT_EQ(lines[2], not_initialized("3"));
  auto init = Json::parse(lines[3]);
  EXPECT_EQ(init["result"]["protocolVersion"], 1);
  EXPECT_EQ(init["result"]["schemaVersion"], 2);
  EXPECT_EQ(init["result"]["status"].size(), 21u);
  EXPECT_EQ(init["result"]["status"]["resourceMode"], "updates");
  EXPECT_EQ(init["result"]["status"]["state"], "ready");
  EXPECT_EQ(lines[4], R"({"error":{"code":"alreadyInitialized","message":"already initialized"},"id":5,"ok":false})");
  EXPECT_EQ(lines[5], R"({"error":{"code":"invalidRequest","message":"invalid initialize params"},"id":6,"ok":false})");
  EXPECT_EQ(lines[6], R"({"id":7,"ok":true,"result":{"results":[]}})");
  const std::string bad_params = R"({"error":{"code":"invalidRequest","message":"invalid request params"},"id":)";
  EXPECT_EQ(lines[7], bad_params + "8,\"ok\":false}");
  EXPECT_EQ(lines[8], bad_params + "9,\"ok\":false}");
  EXPECT_EQ(lines[9], bad_params + "10,\"ok\":false}");
  EXPECT_EQ(lines[10], R"({"id":11,"ok":true,"result":{"resourceMode":"updates"}})");
  EXPECT_EQ(lines[11], R"({"error":{"code":"invalidRequest","message":"invalid resource mode"},"id":12,"ok":false})");
  EXPECT_EQ(Json::parse(lines[12])["result"]["resourceMode"], "updates");
  EXPECT_EQ(lines[13], R"({"id":14,"ok":true,"result":{"accepted":true}})");
  EXPECT_EQ(lines[14], R"({"id":15,"ok":true,"result":{"accepted":true}})");
  EXPECT_EQ(Json::parse(lines[15])["result"]["discoveryState"], "running") << "walks wait in updates";
}

TEST(RequestLoop, StatusKeysAreSorted) {
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "root");
  auto result = run_indexer(test::initialize_line(dir / "index", dir / "root") + "[2,1,\"status\"]\n");
  auto lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 2u);
  const std::string keys[] = {"commitCount",
                              "compactionCount",
                              "compactionErrors",
                              "compactionState",
                              "discoveredTranscripts",
                              "discoveryErrors",
                              "discoveryState",
                              "indexedTranscripts",
                              "journalCheckpointCount",
                              "journalErrors",
                              "journalPendingOperations",
                              "journalReplayedOperations",
                              "peakRssBytes",
                              "processCpuMs",
                              "queueDepth",
                              "rejectedTranscripts",
                              "resourceMode",
                              "segmentCount",
                              "skippedTranscriptLines",
                              "state",
                              "unchangedTranscripts"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    std::size_t found = lines[1].find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(lines[1].rfind(R"({"id":2,"ok":true,"result":{"commitCount":0,)", 0), 0u);
  EXPECT_GT(Json::parse(lines[1])["result"]["peakRssBytes"].get<std::uint64_t>(), 100000u);
}

}  // namespace
}  // namespace chat_indexer
