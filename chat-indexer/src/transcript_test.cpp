#include "chat-indexer/src/transcript.hpp"

#include <gtest/gtest.h>

namespace chat_indexer {
namespace {

TEST(TranscriptPath, Rule) {
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"sessions/a/transcript.jsonl", true},
      {"transcript.jsonl", true},
      {"sessions//a/./transcript.jsonl", true},
      {"sessions/mytranscript.jsonl", true},
      {"", false},
      {"/sessions/transcript.jsonl", false},
      {"sessions/../transcript.jsonl", false},
      {"../transcript.jsonl", false},
      {"sessions/transcript.json", false},
      {"sessions/transcript.jsonl/", false},
      {std::string(4080, 'a') + "/transcript.jsonl", false},
      {std::string(4079, 'a') + "/transcript.jsonl", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_transcript_path(c.path), c.valid) << c.path.substr(0, 60);
}

TEST(TranscriptHeader, Validity) {
  const std::string base = R"("sessionId":"s","title":"","createdAt":1,"updatedAt":2)";
  struct Case {
    std::string line;
    bool parses;
    bool acceptable;
  } cases[] = {
      {"{\"_meta\":{" + base + "}}", true, true},
      {"{\"_meta\":{" + base + ",\"schemaVersion\":null}}", true, true},
      {"{\"_meta\":{" + base + ",\"schemaVersion\":1},\"other\":[1]}", true, true},
      {"{\"_meta\":{" + base + ",\"schemaVersion\":2}}", true, false},
      {R"({"_meta":{"sessionId":"","title":"","createdAt":1,"updatedAt":2}})", true, false},
      {"{\"_meta\":{" + base + ",\"companionId\":null}}", false, false},
      {"{\"_meta\":{" + base + ",\"isHidden\":null}}", false, false},
      {"{\"_meta\":{" + base + ",\"createdAt\":null}}", false, false},
      {"{\"_meta\":{" + base + ",\"sessionId\":\"t\"}}", false, false},  // repeated key
      {R"({"_meta":{"sessionId":"s","title":"","createdAt":1}})", false, false},
      {"{\"_meta\":{" + base + "}} x", false, false},
      {"{}", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto meta = parse_header_line(c.line);
    EXPECT_EQ(meta.has_value(), c.parses) << c.line;
    if (meta) { EXPECT_EQ(check_transcript_meta(*meta), c.acceptable) << c.line; }
  }
  auto meta = parse_header_line("{\"_meta\":{" + base + "}}");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->companion_id, "");
  EXPECT_FALSE(meta->is_hidden);
}

TEST(TranscriptMessageLine, Rules) {
  EXPECT_TRUE(parse_message_line(R"({"role":"user"})", false));
  EXPECT_TRUE(parse_message_line(R"({"role":"user","createdAt":5})", false));
  EXPECT_FALSE(parse_message_line(R"({"role":"user","parts":null})", false));
  EXPECT_FALSE(parse_message_line(R"({"role":"user","hidden":null})", false));
  EXPECT_FALSE(parse_message_line(R"({"role":"user","role":"user"})", false));
  EXPECT_FALSE(parse_message_line(R"({"hidden":true})", false));
  EXPECT_FALSE(parse_message_line("\r", false));
  EXPECT_TRUE(parse_message_line("{\"role\":\"user\"}\r", false));
  EXPECT_FALSE(parse_message_line(R"({"role":"user"})", true));
  EXPECT_TRUE(parse_message_line(R"({"role":"user","id":"a","messageIndex":0})", true));
  EXPECT_FALSE(parse_message_line(R"({"role":"user","id":"a","messageIndex":-1})", true));
  EXPECT_FALSE(parse_message_line(R"(["user"])", false));
  std::string deep = "{\"role\":\"user\",\"content\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_message_line(deep, false));
  deep = "{\"role\":\"user\",\"content\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(parse_message_line(deep, false));
}

TEST(MessageText, Derivation) {
  struct Case {
    const char* line;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"role":"user","content":"  word \n"})", "word"},
      {R"({"role":"user","content":"   ","parts":[{"type":"text","text":"x"}]})", std::nullopt},
      {R"({"role":"user","content":["ignored"],"parts":[{"type":"text","text":"x"}]})", "x"},
      {R"({"role":"user","parts":[{"type":"text","text":"a"},{"type":"text","text":"b","metadata":{"filename":null}},{"type":"text","text":"c"}]})",
       "a\nc"},
      {R"({"role":"user","parts":[{"type":"text","text":"a"},{"type":"text","metadata":{},"text":" "},7,{"type":"image"}]})",
       "a"},
      {R"({"role":"user","parts":[{"type":"text","text":5}]})", std::nullopt},
      {R"({"role":"user"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_message_line(c.line, false);
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(message_text(*m), c.text) << c.line;
  }
}

TEST(ToolCallTitle, Derivation) {
  struct Case {
    const char* part;
    std::optional<std::string> title;
  } cases[] = {
      {R"({"type":"tool-call","toolName":"web_search-now"})", "web search now"},
      {R"({"type":"tool-call","toolName":"__"})", std::nullopt},
      {R"({"type":"tool-call","toolName":5})", std::nullopt},
      {R"({"type":"text","toolName":"x"})", std::nullopt},
      {R"({"type":"tool-call","toolName":"  Read__File "})", "Read File"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_document(c.part);
    ASSERT_TRUE(v);
    EXPECT_EQ(tool_call_title(*v), c.title) << c.part;
  }
}

TEST(TranscriptContent, Collects) {
  auto meta = parse_header_line(R"({"_meta":{"sessionId":"s","title":"t","createdAt":1,"updatedAt":2}})");
  ASSERT_TRUE(meta);
  ContentCollector collector(*meta);
  const char* lines[] = {
      R"({"role":"user","content":"hidden one","hidden":true})",
      R"({"role":"assistant","content":"answer","parts":[{"type":"tool-call","toolName":"run_cmd"},{"type":"tool-call","toolName":"run-cmd"}]})",
      R"({"role":"assistant","parts":[{"type":"tool-call","toolName":"run_cmd"},{"type":"tool-call","toolName":"other"}]})",
      R"({"role":"tool","content":"ignored"})",
  };
  for (const char* line : lines) collector.add(*parse_message_line(line, false));
  auto content = std::move(collector).finish();
  EXPECT_TRUE(content.user_texts.empty());
  EXPECT_EQ(content.assistant_texts, (std::vector<std::string>{"answer"}));
  EXPECT_EQ(content.tool_titles, (std::vector<std::string>{"run cmd", "other"}));
  EXPECT_TRUE(content.has_user_message);  // the hidden user message counts

  auto header_false = parse_header_line(
      R"({"_meta":{"sessionId":"s","title":"t","createdAt":1,"updatedAt":2,"hasUserMessage":false}})");
  ContentCollector second(*header_false);
  second.add(*parse_message_line(R"({"role":"user","content":"hi"})", false));
  EXPECT_FALSE(std::move(second).finish().has_user_message);
}

}  // namespace
}  // namespace chat_indexer
