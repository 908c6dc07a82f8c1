#include "quillet-execpolicy/src/rule.hpp"

#include <gtest/gtest.h>

namespace execpolicy {
namespace {

using Tokens = std::vector<std::string>;

TEST(Decision, ParsesOnlyTheExactWords) {
  EXPECT_EQ(*Decision::parse("allow"), Decision::Allow);
  EXPECT_EQ(*Decision::parse("prompt"), Decision::Prompt);
  EXPECT_EQ(*Decision::parse("forbidden"), Decision::Forbidden);
  for (std::string_view bad : {"Allow", "deny", "", " allow", "forbid"}) {
    auto parsed = Decision::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().to_string(), "invalid decision: " + std::string(bad));
  }
}

TEST(NetworkRuleProtocol, ParsesItsWordsAndAliases) {
  struct Case {
    std::string_view text;
    NetworkRuleProtocol::Kind kind;
  };
  const Case cases[] = {{"http", NetworkRuleProtocol::Http},
                        {"https", NetworkRuleProtocol::Https},
                        {"http-connect", NetworkRuleProtocol::Https},
                        {"https_connect", NetworkRuleProtocol::Https},
                        {"socks5_tcp", NetworkRuleProtocol::Socks5Tcp},
                        {"socks5_udp", NetworkRuleProtocol::Socks5Udp}};
  for (const auto& c : cases) EXPECT_EQ(*NetworkRuleProtocol::parse(c.text), c.kind) << c.text;
  for (std::string_view bad : {"HTTP", "socks5", "https-connect", ""}) {
    auto parsed = NetworkRuleProtocol::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().to_string(),
              "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got " +
                  std::string(bad) + ")");
  }
}

PrefixRule rule(std::string first, std::vector<PatternElement> rest, Decision decision = Decision::Prompt,
                std::optional<std::string> justification = "why") {
  return PrefixRule(PrefixPattern{std::make_shared<const std::string>(std::move(first)),
                                  std::make_shared<const std::vector<PatternElement>>(std::move(rest))},
                    decision, std::move(justification));
}

TEST(PrefixRule, MatchesByExactLeadingTokens) {
  const PrefixRule git_status = rule("git", {Single{"status"}});
  const PrefixRule alts = rule("git", {Alts{{"log", "show"}}, Single{"-p"}});
  struct Case {
    const PrefixRule* rule;
    Tokens command;
    std::optional<Tokens> matched;
  };
  const Case cases[] = {
      {&git_status, {"git", "status", "--short"}, Tokens{"git", "status"}},
      {&git_status, {"git", "status"}, Tokens{"git", "status"}},
      {&git_status, {"git"}, std::nullopt},
      {&git_status, {}, std::nullopt},
      {&git_status, {"Git", "status"}, std::nullopt},
      {&git_status, {"/usr/bin/git", "status"}, std::nullopt},
      {&git_status, {"git", "status "}, std::nullopt},
      {&git_status, {"git", "log", "status"}, std::nullopt},
      {&alts, {"git", "log", "-p", "x"}, Tokens{"git", "log", "-p"}},
      {&alts, {"git", "show", "-p"}, Tokens{"git", "show", "-p"}},
      {&alts, {"git", "diff", "-p"}, std::nullopt},
      {&alts, {"git", "log"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = testing::PrintToString(c.command);
    EXPECT_EQ(c.rule->pattern.matches_prefix(c.command), c.matched) << label;
    auto outcome = c.rule->matches(c.command);
    ASSERT_EQ(outcome.has_value(), c.matched.has_value()) << label;
    if (outcome) {
      EXPECT_EQ(outcome->prefix_tokens, *c.matched);
      EXPECT_EQ(outcome->decision, Decision::Prompt);
      EXPECT_EQ(outcome->justification, "why");
    }
  }
  EXPECT_EQ(rule("ls", {}).matches(Tokens{"ls", "-l"})->prefix_tokens, Tokens{"ls"});
}

TEST(PrefixRule, PrintsForDiagnostics) {
  const PrefixRule r = rule("git", {Single{"status"}, Alts{{"a", "b\"c"}}}, Decision::Allow, std::nullopt);
  EXPECT_EQ(r.first_token(), "git");
  EXPECT_EQ(r.debug_string(),
            "PrefixRule { pattern: PrefixPattern { first: \"git\", rest: [Single(\"status\"), "
            "Alts([\"a\", \"b\\\"c\"])] }, decision: Allow, justification: None }");
  const Rule& as_rule = r;
  EXPECT_NE(dynamic_cast<const PrefixRule*>(&as_rule), nullptr);
}

TEST(Error, DisplaysEachVariantBehindItsPrefix) {
  ErrorLocation where{"p.rules", TextRange{{1, 1}, {1, 20}}};
  struct Case {
    Error error;
    std::string_view display;
  };
  const Case cases[] = {
      {Error(Error::InvalidDecision{"deny"}), "invalid decision: deny"},
      {Error(Error::InvalidPattern{"pattern cannot be empty"}), "invalid pattern element: pattern cannot be empty"},
      {Error(Error::InvalidExample{"x"}), "invalid example: x"},
      {Error(Error::InvalidRule{"y"}), "invalid rule: y"},
      {Error(Error::ExampleDidNotMatch{{"rule \"a\"", "b\\c"}, {"git\tx", "\x01"}, where}),
       "expected every example to match at least one rule. rules: [\"rule \\\"a\\\"\", \"b\\\\c\"]; "
       "unmatched examples: [\"git\\tx\", \"\\u{1}\"]"},
      {Error(Error::ExampleDidNotMatch{{}, {}, std::nullopt}),
       "expected every example to match at least one rule. rules: []; unmatched examples: []"},
      {Error(Error::ExampleDidMatch{"git status", "git status -s", where}),
       "expected example to not match rule `git status`: git status -s"},
      {Error(Error::Starlark{starlark::Error(starlark::Error::Kind::Name, "name `x` is not defined",
                                             starlark::Location{"p.rules", {{2, 4}, {2, 5}}})}),
       "starlark error: p.rules:3:5: name `x` is not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);

  EXPECT_EQ(Error(Error::InvalidRule{"y"}).debug_string(), "InvalidRule(\"y\")");
  EXPECT_EQ(Error(Error::ExampleDidMatch{"r", "e", where}).debug_string(),
            "ExampleDidMatch { rule: \"r\", example: \"e\", location: Some(ErrorLocation { path: \"p.rules\", "
            "range: TextRange { start: TextPosition { line: 1, column: 1 }, end: TextPosition { line: 1, "
            "column: 20 } } }) }");
  EXPECT_EQ(Error(Error::ExampleDidNotMatch{{"r"}, {"e"}, std::nullopt}).debug_string(),
            "ExampleDidNotMatch { rules: [\"r\"], examples: [\"e\"], location: None }");
}

}  // namespace
}  // namespace execpolicy
