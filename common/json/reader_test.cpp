#include "common/json/reader.hpp"

#include <gtest/gtest.h>

#include "common/json/error.hpp"

namespace {

std::string outcome(std::string_view text) {
  auto v = json::parse_document(text);
  return v ? "ok" : v.error().to_string();
}

TEST(JsonReader, SyntaxErrorsReportTextAndPosition) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12x\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 2"},
      {" {\"a\": [true, false, null, -1.5e3, \"\\u00e9\\ud83d\\ude00\"]} ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(JsonReader, RecursionLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(outcome(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome(objects), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(JsonReader, NumbersKeepIntegersApartFromOtherNumbers) {
  struct Case {
    std::string text;
    json::Kind kind;
    std::string described;
  } cases[] = {
      {"0", json::Kind::UInt, "integer `0`"},
      {"18446744073709551615", json::Kind::UInt, "integer `18446744073709551615`"},
      {"18446744073709551616", json::Kind::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", json::Kind::NegInt, "integer `-9223372036854775808`"},
      {"-9223372036854775809", json::Kind::Float, "floating point `-9.223372036854776e18`"},
      {"-0", json::Kind::Float, "floating point `-0.0`"},
      {"3128.0", json::Kind::Float, "floating point `3128.0`"},
      {"1.5", json::Kind::Float, "floating point `1.5`"},
      {"1e20", json::Kind::Float, "floating point `1e20`"},
      {"0.0001", json::Kind::Float, "floating point `0.0001`"},
      {"1e-7", json::Kind::Float, "floating point `1e-7`"},
      {"-1", json::Kind::NegInt, "integer `-1`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_document(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
    EXPECT_EQ(json::describe(*v), c.described) << c.text;
  }
}

TEST(JsonReader, ObjectsKeepOrderRepeatsAndPositions) {
  auto v = json::parse_document("{\"b\":1,\"a\":\"x\",\"b\":2}");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->find("b")->uint, 2u);
  EXPECT_EQ(v->members[1].key_end, (json::Position{1, 10}));
  EXPECT_EQ(v->members[1].value.end, (json::Position{1, 14}));
  EXPECT_EQ(v->find("missing"), nullptr);
}

std::string tagged(std::string_view text, std::size_t max_values = json::kAnyNumberOfValues) {
  json::Reader reader(text, max_values);
  static const std::vector<std::string_view> modes = {"oneshot", "stream", "run-agent", "raw-stream"};
  auto t = reader.read_internally_tagged("mode", modes, "internally tagged enum Spec");
  if (!t) return t.error().to_string();
  auto end = reader.finish();
  if (!end) return end.error().to_string();
  std::string out = std::string(modes[t->variant]) + (t->positional ? " elements " : " members ");
  out += std::to_string(t->positional ? t->elements.size() : t->members.size());
  return out;
}

TEST(JsonReader, InternallyTaggedValues) {
  const std::string variants = "expected one of `oneshot`, `stream`, `run-agent`, `raw-stream`";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{\"mode\":\"stream\",\"x\":1}", "stream members 1"},
      {"{\"x\":[1,{}],\"mode\":\"raw-stream\"}", "raw-stream members 1"},
      {"[\"run-agent\", 1, 2]", "run-agent elements 2"},
      {"{\"mode\":\"Oneshot\"}", "unknown variant `Oneshot`, " + variants + " at line 1 column 17"},
      {"{\"mode\":0}", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"{\"mode\":[1]}", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"{\"mode\":null}", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"{\"mode\":\"oneshot\",\"mode\":\"oneshot\"}", "duplicate field `mode` at line 1 column 24"},
      {"{\"a\":1}", "missing field `mode` at line 1 column 7"},
      {"{\"a\":true,\"b\":5}", "missing field `mode` at line 1 column 16"},
      {"[]", "missing field `mode` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Spec at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum Spec at line 1 column 3"},
      {"null", "invalid type: null, expected internally tagged enum Spec at line 1 column 4"},
      {"{\"a\":[}", "expected value at line 1 column 7"},
      {"{\"mode\":\"oneshot\"} x", "trailing characters at line 1 column 20"},
      {"{\"mode\":\"bad\",\"x\": }", "unknown variant `bad`, " + variants + " at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged(c.text), c.expected) << c.text;
}

// Every value built counts: scalars, strings, lists, objects, members'
// values and elements set aside; a member's key does not. The refusal stands
// at the value that would pass the bound, and nothing past it is read.
TEST(JsonReader, ATextHoldsAtMostTheValuesItIsAllowed) {
  struct Case {
    std::string text;
    std::size_t max_values;
    std::string expected;
  } cases[] = {
      {"[]", 1, "ok"},
      {"[[]]", 1, "too many values (at most 1) at line 1 column 2"},
      {"[0,0,0]", 4, "ok"},
      {"[0,0,0,0]", 4, "too many values (at most 4) at line 1 column 8"},
      {"{\"a\":1,\"b\":\"x\"}", 3, "ok"},
      {"{\"a\":1,\"b\":\"x\"}", 2, "too many values (at most 2) at line 1 column 12"},
      {"[{\"a\":[null,true]}]", 5, "ok"},
      {"[{\"a\":[null,true]}]", 4, "too many values (at most 4) at line 1 column 13"},
      // The bound comes before a later syntax error, as the text holds them.
      {"[1,2,3,", 2, "too many values (at most 2) at line 1 column 4"},
      {"[1,x,3,4]", 2, "expected value at line 1 column 4"},
      {"\n [\n1,\n2]", 2, "too many values (at most 2) at line 4 column 1"},
      {"5", 0, "too many values (at most 0) at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_document(c.text, c.max_values);
    EXPECT_EQ(v ? "ok" : v.error().to_string(), c.expected) << c.text << " / " << c.max_values;
  }

  // The tag is read where it stands; what is set aside counts.
  EXPECT_EQ(tagged(R"({"mode":"stream","x":[1,2]})", 3), "stream members 1");
  EXPECT_EQ(tagged(R"({"mode":"stream","x":[1,2]})", 2), "too many values (at most 2) at line 1 column 25");
  EXPECT_EQ(tagged(R"(["oneshot",[],{},0])", 3), "oneshot elements 3");
  EXPECT_EQ(tagged(R"(["oneshot",[],{},0])", 2), "too many values (at most 2) at line 1 column 18");
}

// A line from a peer may hold 65,536 values, or one for every 64 bytes of
// it when that is more.
TEST(JsonReader, ALinesBoundGrowsWithTheLineAboveItsFloor) {
  EXPECT_EQ(json::values_in_line(0), 65536u);
  EXPECT_EQ(json::values_in_line(64u * 65536 + 63), 65536u);
  EXPECT_EQ(json::values_in_line(64u * 65537), 65537u);
  EXPECT_EQ(json::values_in_line(64u << 20), 1u << 20);

  // A list of `n` zeros, padded with spaces to `size` bytes.
  auto zeros = [](std::size_t n, std::size_t size = 0) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) (text += i ? "," : "") += "0";
    if (text.size() + 1 < size) text.append(size - text.size() - 1, ' ');
    return text + "]";
  };
  // The outer list is a value too.
  EXPECT_TRUE(json::parse_line(zeros(65535)));
  auto refused = json::parse_line(zeros(65536));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many values (at most 65536)");
  EXPECT_EQ(refused.error().position, (json::Position{1, 2 * 65535 + 2}));
  EXPECT_TRUE(refused.error().message.starts_with(json::kTooManyValues));
  // Twice the values fit a line of 64 bytes for each.
  EXPECT_TRUE(json::parse_line(zeros(2 * 65536 - 1, 64 * 2 * 65536)));
  EXPECT_FALSE(json::parse_line(zeros(2 * 65536, 64 * 2 * 65536 + 63)));
  EXPECT_FALSE(json::parse_line(zeros(2 * 65536 - 1, 64 * 2 * 65536 - 1)));
  // Texts the program wrote itself are not bounded.
  EXPECT_TRUE(json::parse_document(zeros(300000)));
}

TEST(QuoteDebug, EscapesQuotesBackslashesAndControlsAndReadsBytesLossily) {
  EXPECT_EQ(json::quote_debug("a\"b\\c\td\x01\x7f\n\r"), "\"a\\\"b\\\\c\\td\\u{1}\\u{7f}\\n\\r\"");
  EXPECT_EQ(json::quote_debug(std::string_view("\0\xffé", 4)), "\"\\0\xef\xbf\xbd\xc3\xa9\"");
}

}  // namespace
