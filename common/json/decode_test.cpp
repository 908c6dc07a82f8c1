#include "common/json/decode.hpp"

#include <gtest/gtest.h>

namespace {

struct Ports {
  std::uint16_t http = 0;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> names;
};

std::string read_ports(std::string_view text, Ports& p) {
  auto v = json::parse_document(text);
  if (!v) return v.error().to_string();
  json::Record r("struct Ports");
  r.field("http", json::Presence::Required, p.http, json::decode::u16)
      .field("limit", json::Presence::Option, p.limit,
             [](const json::Value& v) { return json::decode::optional<std::uint64_t>(v, json::decode::u64); })
      .field("names", json::Presence::Default, p.names, json::decode::string_list);
  auto s = r.read(*v);
  return s ? "ok" : s.error().to_string();
}

TEST(JsonRecord, ObjectAndPositionalForms) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{\"http\":80}", "ok"},
      {"{\"names\":[],\"http\":80,\"other\":{\"x\":[}}", "expected value at line 1 column 37"},
      {"{\"names\":[],\"http\":80,\"other\":5,\"other\":6}", "ok"},
      {"{\"http\":80,\"http\":81}", "duplicate field `http`"},
      {"{}", "missing field `http`"},
      {"{\"limit\":5}", "missing field `http`"},
      {"{\"http\":65536}", "invalid value: integer `65536`, expected u16"},
      {"{\"http\":-1}", "invalid value: integer `-1`, expected u16"},
      {"{\"http\":3128.0}", "invalid type: floating point `3128.0`, expected u16"},
      {"{\"http\":1,\"limit\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"http\":1,\"limit\":null}", "ok"},
      {"{\"http\":1,\"names\":null}", "invalid type: null, expected a sequence"},
      {"{\"http\":1,\"names\":[1]}", "invalid type: integer `1`, expected a string"},
      {"[80]", "invalid length 1, expected struct Ports with 3 elements"},
      {"[]", "invalid length 0, expected struct Ports with 3 elements"},
      {"[80, null]", "ok"},
      {"[80, null, [], 4]", "invalid length 4, expected 3 elements in sequence"},
      {"[\"80\"]", "invalid type: string \"80\", expected u16"},
      {"true", "invalid type: boolean `true`, expected struct Ports"},
  };
  for (const auto& c : cases) {
    Ports p;
    EXPECT_EQ(read_ports(c.text, p), c.expected) << c.text;
  }
  Ports p;
  ASSERT_EQ(read_ports("{\"names\":[\"a\",\"a\"],\"limit\":7,\"http\":443}", p), "ok");
  EXPECT_EQ(p.http, 443);
  EXPECT_EQ(p.limit, 7u);
  EXPECT_EQ(p.names, (std::vector<std::string>{"a", "a"}));
}

TEST(JsonRecord, StringMapLaterRepeatWins) {
  auto v = json::parse_document("{\"A\":\"1\",\"A\":\"2\"}");
  ASSERT_TRUE(v);
  auto m = json::decode::string_map(*v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("A"), "2");
  auto bad = json::parse_document("{\"A\":1}");
  EXPECT_EQ(json::decode::string_map(*bad).error().to_string(), "invalid type: integer `1`, expected a string");
}

}  // namespace
