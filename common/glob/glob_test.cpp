#include "common/glob/glob.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* glob;
  const char* text;
  bool match;
};

void run(const std::vector<Case>& cases, const glob::Options& options) {
  for (const auto& c : cases) {
    auto m = glob::compile(c.glob, options);
    ASSERT_TRUE(m.ok()) << c.glob << ": " << m.error().message();
    EXPECT_EQ(m->matches(c.text), c.match) << "glob " << c.glob << " text " << c.text;
  }
}

TEST(Glob, HostStyleMatchingIgnoresCaseAndLetsStarCrossEverything) {
  glob::Options o;
  o.case_insensitive = true;
  run({{"?*.example.com", "a.example.com", true},
       {"?*.example.com", "a.b.example.com", true},
       {"?*.example.com", "example.com", false},
       {"?*.example.com", ".example.com", false},
       {"Example.com", "example.COM", true},
       {"*", "anything/at.all", true},
       {"api-*.example.com", "api-eu.example.com", true},
       {"{a,b}.example.com", "b.example.com", true},
       {"{a,b}.example.com", "c.example.com", false},
       {"x{,y}z", "xyz", true},
       {"x{,y}z", "xz", false},
       {"[ab]c", "Bc", true},
       {"[!a]c", "bc", true},
       {"[!a]c", "ac", false},
       {"[a-c]x", "bx", true},
       {"\\*", "*", true},
       {"\\*", "a", false},
       {"a.b", "aXb", false},
       {"", "", true},
       {"", "a", false}},
      o);
}

TEST(Glob, PathStyleStarsStopAtSlashUnlessWholeSegment) {
  glob::Options o;
  o.literal_separator = true;
  run({{"/api/*/items", "/api/v1/items", true},
       {"/api/*/items", "/api/v1/v2/items", false},
       {"/api/*/items", "/api/v1/items/x", false},
       {"/api/**", "/api/a/b/c", true},
       {"/api/**", "/apix", false},
       {"**/x", "x", true},
       {"**/x", "a/b/x", true},
       {"a/**/b", "a/b", true},
       {"a/**/b", "a/x/y/b", true},
       {"a**b", "aXb", true},
       {"a**b", "a/b", false},
       {"?", "/", false},
       {"[!a]", "/", false},
       {"/Api", "/api", false}},
      o);
}

TEST(Glob, SyntaxErrorsAreRefused) {
  for (const char* bad : {"[", "[abc", "{a,b", "{a,{b}}", "a}", "abc\\", "[z-a]"}) {
    auto m = glob::compile(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_FALSE(m.error().message().empty());
  }
}

TEST(Glob, MetacharactersOfTheRegexEngineAreLiteral) {
  run({{"a+b(c)|d$^.", "a+b(c)|d$^.", true}, {"a+b", "aab", false}}, {});
}

TEST(Glob, SetMatchesWhenAnyMemberDoes) {
  std::vector<glob::Matcher> ms;
  for (const char* g : {"a", "b*"}) ms.push_back(*glob::compile(g));
  glob::Set set(std::move(ms));
  EXPECT_TRUE(set.matches("a"));
  EXPECT_TRUE(set.matches("bcd"));
  EXPECT_FALSE(set.matches("c"));
  EXPECT_FALSE(glob::Set().matches(""));
}

}  // namespace
