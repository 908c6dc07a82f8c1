#include "meeting-reminder/src/protocol.hpp"

#include <gtest/gtest.h>

namespace meeting_reminder::protocol {
namespace {

TEST(ProtocolReply, IsCompactWithTypeFirst) {
  const std::string hash(64, 'a');
  api::Meeting m{"p\"1", "e\\1", "Plan\n\u00e9\u2028", -5, std::nullopt, "https://m/x?a=1&b=2", "zoom"};
  const struct {
    Reply reply;
    std::string line;
  } cases[] = {
      {reply::Token{hash}, R"({"type":"token","tokenHash":")" + hash + "\"}"},
      {reply::Ok{}, R"({"type":"ok"})"},
      {reply::Forgotten{}, R"({"type":"forgotten","tokenHash":null})"},
      {reply::Forgotten{hash}, R"({"type":"forgotten","tokenHash":")" + hash + "\"}"},
      {reply::Meeting{m},
       "{\"type\":\"meeting\",\"meeting\":{\"profile\":\"p\\\"1\",\"event\":\"e\\\\1\",\"title\":"
       "\"Plan\\n\u00e9\u2028\","
       "\"startMs\":-5,\"endMs\":null,\"url\":\"https://m/x?a=1&b=2\",\"provider\":\"zoom\"}}"},
      {reply::Meeting{api::Meeting{"p", "e", std::nullopt, 1, 2, "https://m", "teams"}},
       R"({"type":"meeting","meeting":{"profile":"p","event":"e","title":null,"startMs":1,"endMs":2,"url":"https://m","provider":"teams"}})"},
      {reply::Refused{Refusal::Protocol}, R"({"type":"refused","reason":"protocol"})"},
      {reply::Refused{Refusal::StaleToken}, R"({"type":"refused","reason":"stale_token"})"},
      {reply::Refused{Refusal::UnknownCard}, R"({"type":"refused","reason":"unknown_card"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_line(c.reply), c.line);
}

TEST(ProtocolParse, ChecksFieldsInOrderAndKeepsTheOrigin) {
  const std::string api = std::string("https://") + TAMSEL_WEB_DOMAIN;
  auto parsed = parse(R"({"type":"enrolled","tokenHash":"H","account":"a-B_9","api":")" + api + R"(","protocol":1})");
  ASSERT_TRUE(std::holds_alternative<Wire>(parsed));
  const auto& enrolled = std::get<wire::Enrolled>(std::get<Wire>(parsed));
  EXPECT_EQ(enrolled.account, "a-B_9");
  EXPECT_EQ(enrolled.token_hash, "H");
  EXPECT_EQ(enrolled.origin.text(), api);

  // The tokenHash is not checked here; a missing one is.
  EXPECT_TRUE(std::holds_alternative<Wire>(
      parse(R"({"protocol":1,"type":"enrolled","account":"a","tokenHash":"","api":")" + api + "\"}")));
  EXPECT_EQ(std::get<Refusal>(parse(R"({"protocol":1,"type":"enrolled","account":"a","api":")" + api + "\"}")),
            Refusal::Invalid);
  EXPECT_EQ(std::get<Refusal>(parse(R"({"protocol":-1,"type":"token","account":"a"})")), Refusal::Invalid);
  EXPECT_EQ(std::get<Refusal>(parse(R"({"protocol":1.0,"type":"token","account":"a"})")), Refusal::Invalid);
  EXPECT_EQ(std::get<Refusal>(parse(R"({"protocol":0,"type":"nonsense"})")), Refusal::Protocol);
  EXPECT_TRUE(valid_account(std::string(128, 'z')));
  EXPECT_FALSE(valid_account(std::string(129, 'z')));
  EXPECT_FALSE(valid_account("\xc3\xa9"));
}

}  // namespace
}  // namespace meeting_reminder::protocol
