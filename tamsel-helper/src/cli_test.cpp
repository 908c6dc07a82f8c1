#include "tamsel-helper/src/cli.hpp"

#include <gtest/gtest.h>

namespace tamsel_helper {
namespace {

TEST(CommandLine, ProxyPortsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    ProxyOptions expected;
  } cases[] = {
      {{"proxy"}, {3128, 8081}},
      {{"proxy", "--http-port", "+80"}, {80, 8081}},
      {{"proxy", "--http-port", "0", "--socks-port", "65535"}, {0, 65535}},
      {{"proxy", "--socks-port", "9000", "--socks-port", "9001"}, {3128, 9001}},
  };
  for (const auto& c : cases) {
    auto inv = parse_command_line(c.args);
    ASSERT_TRUE(inv) << common::report(inv.error());
    EXPECT_EQ(inv->kind, Invocation::Kind::Proxy);
    EXPECT_EQ(inv->proxy, c.expected);
  }
}

TEST(CommandLine, SpecModeForAnythingElse) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--verbose"}, {"Proxy"}, {"spec", "setup"}}) {
    auto inv = parse_command_line(args);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->kind, Invocation::Kind::Spec);
  }
}

TEST(CommandLine, U16Parsing) {
  struct Case {
    std::string text, outcome;
  } cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"1a", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"65536", "number too large to fit in target type"},
      {"99999x", "number too large to fit in target type"},
      {"00080", "80"},
      {"+0", "0"},
      {"65535", "65535"},
  };
  for (const auto& c : cases) {
    auto r = parse_u16(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace tamsel_helper
