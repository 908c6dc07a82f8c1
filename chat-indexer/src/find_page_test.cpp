// findTranscript and findMessages through the built program.

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "chat-indexer/src/test_support.hpp"

namespace chat_indexer {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const char kPath[] = "sessions/s1/transcript.jsonl";

std::string header(const std::string& session = "s1", std::uint64_t revision = 3) {
  return Json{{"_meta",
               {{"sessionId", session},
                {"title", "T"},
                {"createdAt", 1},
                {"updatedAt", 2},
                {"transcriptRevision", revision}}}}
             .dump() +
         "\n";
}

std::string message_line(int i, const std::string& text) {
  return Json{{"id", "m" + std::to_string(i)}, {"messageIndex", i}, {"role", "user"}, {"content", text}}.dump() + "\n";
}

std::string transcript(int messages) {
  std::string t = header();
  for (int i = 0; i < messages; ++i) t += message_line(i, i % 2 ? "needle here" : "nothing");
  return t;
}

class FindTranscript : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "root"); }

  Json params(const std::string& path = kPath, const std::string& session = "s1", std::uint64_t revision = 3) {
    return Json{{"sessionId", session}, {"path", path}, {"query", "needle"}, {"transcriptRevision", revision}};
  }

  // Runs the requests after an initialize; returns each reply's findPage.
  std::vector<Json> pages(const std::vector<Json>& requests) {
    std::string input = test::initialize_line(dir_ / "index", dir_ / "root");
    std::uint64_t id = 2;
    for (const auto& p : requests) input += test::request(id++, "findTranscript", p);
    auto result = test::run_indexer(input);
    auto lines = test::split_lines(result.out);
    std::vector<Json> out;
    for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(Json::parse(lines[i])["result"]["findPage"]);
    return out;
  }

  Json one(const Json& p) {
    auto all = pages({p});
    return all.empty() ? Json() : all[0];
  }

  test::ScratchDir dir_;
};

TEST_F(FindTranscript, PagesThroughThreeHundredLines) {
  test::write_file(dir_ / "root" / kPath, transcript(300));
  std::vector<std::size_t> sizes;
  std::vector<std::string> first_ids;
  Json p = params();
  for (int page = 0; page < 4; ++page) {
    Json got = one(p);
    ASSERT_EQ(got["status"], "ok") << got;
    sizes.push_back(got["matches"].size());
    first_ids.push_back(got["matches"][0]["messageId"]);
    EXPECT_EQ(got["matches"][0]["count"], 1);
    if (!got.contains("cursor")) break;
    p["cursor"] = got["cursor"];
  }
  // 128, 128 and 44 lines: half of them match.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 22}));
  EXPECT_EQ(first_ids, (std::vector<std::string>{"m1", "m129", "m257"}));
}

TEST_F(FindTranscript, ExactlyOnePageLeftCarriesNoCursor) {
  test::write_file(dir_ / "root" / kPath, transcript(128));
  Json got = one(params());
  EXPECT_EQ(got["status"], "ok");
  EXPECT_FALSE(got.contains("cursor")) << got;
  EXPECT_EQ(got["matches"].size(), 64u);
}

TEST_F(FindTranscript, CursorIsWrittenWithFingerprintAndOffset) {
  const std::string text = transcript(130);
  test::write_file(dir_ / "root" / kPath, text);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "root" / kPath).c_str(), &st), 0);
  const std::string fingerprint = std::to_string(st.st_size) + ":" +
                                  std::to_string(std::uint64_t(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec);
  std::size_t offset = header().size();
  for (int i = 0; i < 128; ++i) offset += message_line(i, i % 2 ? "needle here" : "nothing").size();
  Json got = one(params());
  EXPECT_EQ(got["cursor"], (Json{{"fingerprint", fingerprint}, {"offset", offset}}));
  std::string input =
      test::initialize_line(dir_ / "index", dir_ / "root") + test::request(2, "findTranscript", params());
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find(R"({"id":2,"ok":true,"result":{"findPage":{"cursor":{"fingerprint":")"), 0u) << lines[1];
}

TEST_F(FindTranscript, UnavailableAndChanged) {
  test::write_file(dir_ / "root" / kPath, transcript(10));
  test::write_file(dir_ / "outside" / "sessions/x/transcript.jsonl", transcript(10));
  fs::create_directories(dir_ / "root" / "sessions" / "link");
  fs::create_symlink(dir_ / "outside" / "sessions/x/transcript.jsonl",
                     dir_ / "root" / "sessions/link/transcript.jsonl");
  fs::create_directory_symlink(dir_ / "root" / "sessions", dir_ / "root" / "alias");
  test::write_file(dir_ / "root" / "sessions/bad/transcript.jsonl", header() + "{\"role\":\"user\",\"id\":\"a\"}\n");
  test::write_file(dir_ / "root" / "sessions/empty/transcript.jsonl", "");
  // The part before the NUL names a readable file (a transcript, even).
  test::write_file(dir_ / "root" / "sessions/notes.txt", transcript(10));

  Json p = params();
  Json bad_cursor_fp = p;
  bad_cursor_fp["cursor"] = {{"offset", 0}, {"fingerprint", "1:1"}};
  const std::uint64_t end = transcript(10).size();
  const std::uint64_t header_end = header().size();
  auto with_offset = [&](std::uint64_t offset) {
    // A fresh fingerprint is needed; read it from the first page's would-be cursor.
    struct stat st;
    stat((dir_ / "root" / kPath).c_str(), &st);
    Json q = p;
    q["cursor"] = {
        {"offset", offset},
        {"fingerprint", std::to_string(st.st_size) + ":" +
                            std::to_string(std::uint64_t(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec)}};
    return q;
  };
  struct Case {
    const char* name;
    Json params;
    const char* status;
  } cases[] = {
      {"parent component", params("sessions/../sessions/s1/transcript.jsonl"), "unavailable"},
      {"absolute path", params((dir_ / "root" / kPath).string()), "unavailable"},
      {"wrong file name", params("sessions/s1/transcript.json"), "unavailable"},
      {"missing file", params("sessions/none/transcript.jsonl"), "unavailable"},
      {"link out of the root", params("sessions/link/transcript.jsonl"), "unavailable"},
      {"link inside the root", params("alias/s1/transcript.jsonl"), "ok"},
      {"other session", params(kPath, "s2"), "unavailable"},
      {"other revision", params(kPath, "s1", 4), "changed"},
      {"cursor fingerprint differs", bad_cursor_fp, "changed"},
      {"cursor inside the header", with_offset(header_end - 1), "unavailable"},
      {"cursor past the end", with_offset(end + 1), "unavailable"},
      {"cursor at the end", with_offset(end), "ok"},
      {"message line without messageIndex", params("sessions/bad/transcript.jsonl"), "unavailable"},
      {"empty file", params("sessions/empty/transcript.jsonl"), "unavailable"},
      {"escaped NUL", params(std::string("sessions/notes.txt") + '\0' + "/transcript.jsonl"), "unavailable"},
      {"NUL before a transcript", params(std::string("sessions/s1/transcript.jsonl") + '\0' + "transcript.jsonl"),
       "unavailable"},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(c.params);
  auto got = pages(requests);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["status"], cases[i].status) << cases[i].name;
  EXPECT_EQ(got[2], (Json{{"status", "unavailable"}}));
}

TEST_F(FindTranscript, NoSearchableTermAnswersAnEmptyPage) {
  test::write_file(dir_ / "root" / kPath, transcript(200));
  Json p = params();
  p["query"] = "?!";
  p["words"] = true;
  EXPECT_EQ(one(p), (Json{{"matches", Json::array()}, {"status", "ok"}}));
}

TEST_F(FindTranscript, LongLinesEndThePageByBytesAndOverlongLinesFail) {
  std::string t = header();
  const std::string filler(300000, 'x');
  for (int i = 0; i < 6; ++i) t += message_line(i, "needle " + filler);
  test::write_file(dir_ / "root" / kPath, t);
  Json got = one(params());
  EXPECT_EQ(got["matches"].size(), 4u) << "about 1 MiB per page";
  EXPECT_TRUE(got.contains("cursor"));

  test::write_file(dir_ / "root" / "sessions/big/transcript.jsonl",
                   header() + message_line(0, std::string(8388609, 'y')));
  EXPECT_EQ(one(params("sessions/big/transcript.jsonl"))["status"], "unavailable");
}

TEST(FindMessages, OneMatchPerMessageAndStrictRecords) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  auto msg = [](const char* id, std::uint64_t index, const char* text) {
    return Json{{"id", id}, {"messageIndex", index}, {"role", "assistant"}, {"content", text}};
  };
  std::string input = test::initialize_line(dir / "index", dir / "root");
  input +=
      test::request(2, "findMessages",
                    {{"query", "Needle"}, {"messages", {msg("a", 0, "x"), msg("b", 5, "a needle"), msg("c", 9, "")}}});
  Json missing_role = msg("a", 0, "x");
  missing_role.erase("role");
  Json missing_id = msg("a", 0, "x");
  missing_id.erase("id");
  input += test::request(3, "findMessages", {{"query", "x"}, {"messages", {missing_role}}});
  input += test::request(4, "findMessages", {{"query", "x"}, {"messages", {missing_id}}});
  input += test::request(5, "findMessages", {{"query", "x"}, {"messages", {Json::array({"a", 0, "user"})}}});
  input += test::request(6, "findMessages", {{"query", "!!"}, {"words", true}, {"messages", {msg("a", 0, "!!")}}});
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(
      lines[1],
      R"({"id":2,"ok":true,"result":{"findPage":{"matches":[{"count":0,"messageId":"a","messageIndex":0},)"
      R"({"count":1,"messageId":"b","messageIndex":5},{"count":0,"messageId":"c","messageIndex":9}],"status":"ok"}}})");
  for (int i = 2; i <= 4; ++i)
    EXPECT_EQ(Json::parse(lines[i])["error"]["message"], "invalid request params") << lines[i];
  EXPECT_EQ(Json::parse(lines[5])["result"]["findPage"]["matches"][0]["count"], 0);
}

// The messages of findMessages are read one at a time from the request
// line, and the line answers as a whole as before: a message that is not
// JSON makes it a line that cannot be understood, whatever else it says; a
// message that is no record makes its params invalid; the request's other
// fields read as ever, in either form, with escaped names, and the messages
// array may be empty or stand before the query.
TEST(FindMessages, MessagesReadFromTheLineAnswerAsTheWholeLine) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  const std::string msg = R"({"id":"a","messageIndex":1,"role":"user","content":"a needle"})";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"object",
       R"({"id":2,"protocolVersion":1,"method":"findMessages","params":{"query":"needle","messages":[)" + msg + "," +
           msg + "]}}",
       R"({"id":2,"ok":true,"result":{"findPage":{"matches":[{"count":1,"messageId":"a","messageIndex":1},)"
       R"({"count":1,"messageId":"a","messageIndex":1}],"status":"ok"}}})"},
      {"arrays and spaces", R"([ 3 , 1 , "findMessages" , [ "needle" , [ )" + msg + R"( ] , true ] ])",
       R"({"id":3,"ok":true,"result":{"findPage":{"matches":[{"count":1,"messageId":"a","messageIndex":1}],"status":"ok"}}})"},
      {"escaped names, messages first",
       R"({"params":{"m\u0065ssages":[)" + msg +
           R"(],"query":"x"},"method":"find\u004dessages","id":4,"protocolVersion":1})",
       R"({"id":4,"ok":true,"result":{"findPage":{"matches":[{"count":0,"messageId":"a","messageIndex":1}],"status":"ok"}}})"},
      {"no messages", R"({"id":5,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[]}})",
       R"({"id":5,"ok":true,"result":{"findPage":{"matches":[],"status":"ok"}}})"},
      {"a message not JSON",
       R"({"id":6,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[)" + msg +
           R"(,{"id":tru}]}})",
       R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})"},
      {"not JSON after a bad record",
       R"({"id":7,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[{"id":"a"},{]}})",
       R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})"},
      {"not JSON, another version",
       R"({"id":8,"protocolVersion":2,"method":"findMessages","params":{"query":"x","messages":[1 2]}})",
       R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})"},
      {"not JSON, params missing a field",
       R"({"id":9,"protocolVersion":1,"method":"findMessages","params":{"messages":[{"id":"a",}]}})",
       R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})"},
      {"a record without identity",
       R"({"id":10,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[)" + msg +
           R"(,{"role":"user","content":"x"}]}})",
       R"({"error":{"code":"invalidRequest","message":"invalid request params"},"id":10,"ok":false})"},
      {"another version",
       R"({"id":11,"protocolVersion":2,"method":"findMessages","params":{"query":"x","messages":[)" + msg + "]}}",
       R"({"error":{"code":"protocolMismatch","message":"protocol version mismatch"},"id":11,"ok":false})"},
      {"messages twice",
       R"({"id":12,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[)" + msg +
           R"(],"messages":[]}})",
       R"({"error":{"code":"invalidRequest","message":"invalid request params"},"id":12,"ok":false})"},
      {"nested past the reader's depth",
       R"({"id":13,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[)" +
           std::string(125, '[') + std::string(125, ']') + "]}}",
       R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})"},
      {"nested to the reader's depth",
       R"({"id":14,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[)" +
           std::string(124, '[') + std::string(124, ']') + "]}}",
       R"({"error":{"code":"invalidRequest","message":"invalid request params"},"id":14,"ok":false})"},
      {"trailing bytes",
       R"({"id":15,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[]}} x)",
       R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})"},
  };
  std::string input = test::initialize_line(dir / "index", dir / "root");
  for (const auto& c : cases) input += c.line + "\n";
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i + 1], cases[i].reply) << cases[i].name;
}

// The two readers of find count alike through the program: code spans after
// a run of backticks nothing closes, and a word inside an earlier
// occurrence of itself, in a transcript and in given messages.
TEST_F(FindTranscript, ReadersCountCodeSpansAndInnerOccurrencesAlike) {
  const std::string wrap = "Wrap code in ``` fences. Use `ls` to list and `cat` to print.";
  const std::string dotted = "x\xC4\xB0\xC4\xB0\xC4\xB0";  // "xİİİ"
  auto line = [](int i, const std::string& role, const std::string& text) {
    return Json{{"id", "m" + std::to_string(i)}, {"messageIndex", i}, {"role", role}, {"content", text}};
  };
  const std::vector<Json> messages = {
      line(0, "assistant", wrap),   line(1, "assistant", "# " + wrap),   line(2, "user", dotted),
      line(3, "assistant", dotted), line(4, "assistant", "# " + dotted), line(5, "assistant", "> " + dotted)};
  std::string text = header();
  for (const auto& m : messages) text += m.dump() + "\n";
  test::write_file(dir_ / "root" / kPath, text);
  struct Query {
    const char* query;
    bool words;
    std::vector<int> counts;  // per message
  } queries[] = {
      {"and cat to", false, {0, 0, 0, 0, 0, 0}},
      {"and `cat` to", false, {1, 1, 0, 0, 0, 0}},
      {"\xC4\xB0\xC4\xB0", true, {0, 0, 1, 1, 1, 1}},
  };
  std::string input = test::initialize_line(dir_ / "index", dir_ / "root");
  std::uint64_t id = 2;
  for (const auto& q : queries) {
    Json p = params();
    p["query"] = q.query;
    p["words"] = q.words;
    input += test::request(id++, "findTranscript", p);
    input += test::request(id++, "findMessages", {{"query", q.query}, {"words", q.words}, {"messages", messages}});
  }
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), 1 + 2 * std::size(queries));
  for (std::size_t k = 0; k < std::size(queries); ++k) {
    const Json in_transcript = Json::parse(lines[1 + 2 * k])["result"]["findPage"]["matches"];
    const Json in_messages = Json::parse(lines[2 + 2 * k])["result"]["findPage"]["matches"];
    std::vector<int> from_transcript(messages.size()), from_messages;
    for (const auto& match : in_transcript) from_transcript[match["messageIndex"].get<std::size_t>()] = match["count"];
    for (const auto& match : in_messages) from_messages.push_back(match["count"]);
    EXPECT_EQ(from_transcript, queries[k].counts) << queries[k].query;
    EXPECT_EQ(from_messages, queries[k].counts) << queries[k].query;
  }
}

// A line of more pipes than a person's table holds is read as cells only
// where it would be a table's row; in code (fenced, indented, a span) and in
// a paragraph of text its pipes reach find as written, as they do in a
// shorter line. Once all of these were read as cells, so that "v1|v2" was
// not found in them and "v1 v2" was.
TEST(FindMessages, WideLinesOfPipesReadAsWrittenOutsideTables) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  // `separators` tokens v0, v1, ... apart, each by `sep`.
  auto line = [](std::size_t separators, const std::string& sep) {
    std::string out = "v0";
    for (std::size_t i = 1; i <= separators; ++i) out += sep + "v" + std::to_string(i);
    return out;
  };
  const std::string table = "| a | b |\n|---|---|\n| c | d |\n";
  static constexpr auto delimiter = [](const std::string& header) {
    std::string row = "|";
    for (auto cells = std::count(header.begin(), header.end(), '|') + 1; cells-- > 0;) row += "-|";
    return row + "\n";
  };
  struct Shape {
    const char* name;
    std::string (*content)(const std::string& table, const std::string& line);
    bool cells;  // read as a table's cells
  } shapes[] = {
      {"fenced after a table",
       [](const std::string& t, const std::string& l) { return t + "\n```\nreturn " + l + ";\n```\n"; }, false},
      {"fenced right below a table's rows",
       [](const std::string& t, const std::string& l) { return t + "```js\nreturn " + l + ";\n```\n"; }, false},
      {"indented code", [](const std::string&, const std::string& l) { return "Code:\n\n    " + l + "\n"; }, false},
      {"code span", [](const std::string&, const std::string& l) { return "Run `" + l + "` now.\n"; }, false},
      {"paragraph", [](const std::string&, const std::string& l) { return l + "\n"; }, false},
      {"quoted paragraph below a table",
       [](const std::string& t, const std::string& l) { return t + "\n> " + l + "\n"; }, false},
      // As wide as its header, so that a narrow table keeps every cell.
      {"a table's header", [](const std::string&, const std::string& l) { return "| " + l + " |\n" + delimiter(l); },
       true},
      {"a quoted table's header",
       [](const std::string&, const std::string& l) { return "> | " + l + " |\n> " + delimiter(l); }, true},
  };
  struct Width {
    std::size_t separators;
    const char* sep;
  } widths[] = {{199, "|"}, {299, "|"}, {398, "|"}, {299, "||"}, {398, "||"}};
  std::string input = test::initialize_line(dir / "index", dir / "root");
  std::uint64_t id = 2;
  std::vector<std::string> names;
  std::vector<int> expected;
  for (const auto& w : widths)
    for (const auto& s : shapes) {
      const Json message{{"id", "m"},
                         {"messageIndex", 0},
                         {"role", "assistant"},
                         {"content", s.content(table, line(w.separators, w.sep))}};
      const std::string joined = std::string("v1") + w.sep + "v2";
      for (const std::string& query : {joined, std::string("v1 v2")}) {
        input += test::request(id++, "findMessages", {{"query", query}, {"messages", {message}}});
        names.push_back(std::string(s.name) + ", " + std::to_string(w.separators) + " \"" + w.sep + "\", query " +
                        query);
        // A cell's text stands apart from the next; "||" is an empty cell.
        expected.push_back((query == joined) != s.cells ? 1 : 0);
      }
    }
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Json::parse(lines[i + 1])["result"]["findPage"]["matches"][0]["count"], expected[i]) << names[i];
}

// Whatever the shape around it, a line of pipes is read the same at 299 and
// 398 pipes as at 199, below the bound: as a table's cells only where the
// table extension makes it a row. Each shape's narrow line is the reference
// (but for the cells of a row past its header's: see the README's gaps).
TEST(FindMessages, WideLinesOfPipesReadAsTheirNarrowForm) {
  test::ScratchDir dir;
  fs::create_directories(dir / "root");
  auto line = [](std::size_t separators) {
    std::string out = "v0";
    for (std::size_t i = 1; i <= separators; ++i) out += "|v" + std::to_string(i);
    return out;
  };
  struct Shape {
    const char* name;
    std::string (*content)(const std::string& line);
    bool narrow_table = false;  // a row of a table of two columns
  } shapes[] = {
      {"a setext heading", [](const std::string& l) { return l + "\n---\n"; }},
      {"a delimiter row of another width", [](const std::string& l) { return "a | b\n|---|---|---|\n" + l + "\n"; }},
      {"a lazy line after a quoted table",
       [](const std::string& l) { return "> | a | b |\n> |---|---|\n" + l + "\n"; }},
      {"a fence's info below a table",
       [](const std::string& l) { return "| a | b |\n|---|---|\n```" + l + "\nx\n```\n"; }},
      {"a row of a table in a list item",
       [](const std::string& l) { return "- | a | b |\n  |---|---|\n  " + l + "\n"; }, true},
      {"a row of a table", [](const std::string& l) { return "| a | b |\n|---|---|\n" + l + "\n"; }, true},
      {"a quote below a table", [](const std::string& l) { return "| a | b |\n|---|---|\n> " + l + "\n"; }},
      {"a list item below a table", [](const std::string& l) { return "| a | b |\n|---|---|\n- " + l + "\n"; }},
      {"a heading below a table", [](const std::string& l) { return "| a | b |\n|---|---|\n# " + l + "\n"; }},
  };
  const std::size_t widths[] = {199, 299, 398};
  const std::string queries[] = {"v0|v1", "v0 v1", "v1|v2", "v1 v2"};
  std::string input = test::initialize_line(dir / "index", dir / "root");
  std::uint64_t id = 2;
  for (const auto& s : shapes)
    for (std::size_t w : widths)
      for (const auto& q : queries) {
        const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", s.content(line(w))}};
        input += test::request(id++, "findMessages", {{"query", q}, {"messages", {message}}});
      }
  auto lines = test::split_lines(test::run_indexer(input).out);
  ASSERT_EQ(lines.size(), std::size(shapes) * std::size(widths) * std::size(queries) + 1);
  auto count = [&](std::size_t shape, std::size_t width, std::size_t query) {
    const auto& reply = Json::parse(lines[1 + (shape * std::size(widths) + width) * std::size(queries) + query]);
    return reply["result"]["findPage"]["matches"][0]["count"].get<int>();
  };
  for (std::size_t s = 0; s < std::size(shapes); ++s)
    for (std::size_t w = 1; w < std::size(widths); ++w)
      for (std::size_t q = 0; q < (shapes[s].narrow_table ? 2 : std::size(queries)); ++q)
        EXPECT_EQ(count(s, w, q), count(s, 0, q))
            << shapes[s].name << ", " << widths[w] << " pipes, query " << queries[q];
}

}  // namespace
}  // namespace chat_indexer
