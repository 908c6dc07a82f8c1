#include "quillet-execpolicy/src/parser.hpp"

#include <gtest/gtest.h>

namespace execpolicy {
namespace {

// Evaluates `source` into `cell`, returning the error text, if any.
std::string evaluate_into(PolicyBuilderCell& cell, std::string_view source) {
  auto module = starlark::parse("p.rules", source);
  if (!module) return module.error().to_string();
  starlark::Evaluator eval(policy_builtins());
  eval.extra.set(&cell);
  auto done = eval.eval_module(*module);
  return done ? "" : done.error().to_string();
}

TEST(PolicyBuilder, RulesOfOneCallShareTheirRestAndAreNotCopied) {
  auto builder = parse_policy("p.rules",
                              "prefix_rule([['git', 'hg'], ['log', 'show'], '-p'], 'prompt', "
                              "match = ['git log -p'], justification = 'j')");
  ASSERT_TRUE(builder) << builder.error().to_string();
  ASSERT_EQ(builder->example_checks.size(), 1u);
  const ExampleCheck& check = builder->example_checks[0];
  ASSERT_EQ(check.rules.size(), 2u);
  EXPECT_EQ(check.rules[0]->first_token(), "git");
  EXPECT_EQ(check.rules[1]->first_token(), "hg");
  // The same rule objects stand in the check and in the per-program lists.
  EXPECT_EQ(builder->rules_by_program.at("git"), std::vector<RulePtr>{check.rules[0]});
  EXPECT_EQ(builder->rules_by_program.at("hg"), std::vector<RulePtr>{check.rules[1]});
  const auto* git = dynamic_cast<const PrefixRule*>(check.rules[0].get());
  const auto* hg = dynamic_cast<const PrefixRule*>(check.rules[1].get());
  ASSERT_TRUE(git && hg);
  EXPECT_EQ(git->pattern.rest.get(), hg->pattern.rest.get());
  EXPECT_EQ(*git->pattern.rest, (std::vector<PatternElement>{Alts{{"log", "show"}}, Single{"-p"}}));
  EXPECT_EQ(git->justification, "j");
  EXPECT_EQ(check.location, (ErrorLocation{"p.rules", TextRange{TextPosition{1, 1}, TextPosition{1, 107}}}));

  std::vector<std::string> command{"hg", "show", "-p", "--stat"};
  auto outcome = hg->matches(command);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->prefix_tokens, (std::vector<std::string>{"hg", "show", "-p"}));
  EXPECT_EQ(outcome->decision, Decision::Prompt);
}

TEST(PolicyBuilder, AFailedCallLeavesTheBuilderAsItWas) {
  const std::string_view before =
      "prefix_rule(['git', 'status'], match = ['git status'])\n"
      "network_rule('a.com', 'https', 'allow')\n"
      "host_executable('git', ['/usr/bin/git'])\n";
  // Each call fails on its last check, after everything else passed.
  const std::string_view failing[] = {
      "prefix_rule([['git', 'hg'], 'x'], match = ['hg x'], not_match = [''])",
      "network_rule('a b', 'https', 'allow', 'j')",
      "host_executable('git', ['/opt/git', '/usr/bin/hg'])",
      "host_executable('hg', ['/opt/hg', 1])",
  };
  for (std::string_view call : failing) {
    PolicyBuilderCell cell;
    std::string error = evaluate_into(cell, std::string(before) + std::string(call));
    ASSERT_NE(error, "") << call;
    PolicyBuilder b = std::move(cell).into_inner();
    EXPECT_EQ(b.rules_by_program.size(), 1u) << call;
    EXPECT_EQ(b.rules_by_program.at("git").size(), 1u) << call;
    EXPECT_EQ(b.example_checks.size(), 1u) << call;
    EXPECT_EQ(b.network_entries.size(), 1u) << call;
    ASSERT_EQ(b.executables.size(), 1u) << call;
    ASSERT_EQ(b.executables.at("git")->size(), 1u) << call;
    EXPECT_EQ(b.executables.at("git")->front().str(), "/usr/bin/git") << call;
  }
}

TEST(PolicyBuilder, BuiltinErrorReachesTheInterpreterWithItsCause) {
  PolicyBuilderCell cell;
  auto module = starlark::parse("p.rules", "\nprefix_rule([])");
  ASSERT_TRUE(module);
  starlark::Evaluator eval(policy_builtins());
  eval.extra.set(&cell);
  auto done = eval.eval_module(*module);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), starlark::Error::Kind::Native);
  EXPECT_EQ(done.error().message(), "invalid pattern element: pattern cannot be empty");
  const auto* cause = std::any_cast<Error>(&done.error().cause());
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(cause->get_if<Error::InvalidPattern>(), nullptr);
  EXPECT_EQ(cause->get_if<Error::InvalidPattern>()->text, "pattern cannot be empty");
}

TEST(PolicyBuilder, BuiltinsWithoutABuilderAreAProgrammingFault) {
  auto run_without = [](bool wrong_type) {
    auto module = starlark::parse("p.rules", "network_rule('a.com', 'https', 'allow')");
    starlark::Evaluator eval(policy_builtins());
    int other = 0;
    if (wrong_type) eval.extra.set(&other);
    (void)eval.eval_module(*module);
  };
  EXPECT_DEATH(run_without(false), "policy_builder requires Evaluator.extra to be populated");
  EXPECT_DEATH(run_without(true), "Evaluator.extra must contain a PolicyBuilder");
}

}  // namespace
}  // namespace execpolicy
