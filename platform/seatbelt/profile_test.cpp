#include "platform/seatbelt/profile.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"

namespace sbpl {
namespace {

constexpr auto A = Decision::Allow;
constexpr auto D = Decision::Deny;

Profile compile(std::string_view text, const std::map<std::string, std::string>& params = {}) {
  auto profile = Profile::compile(text, params);
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error().message());
  return std::move(profile).value();
}

TEST(SeatbeltProfile, LastMatchingRuleWinsOverTheDefault) {
  auto p = compile(R"(
    (version 1)
    (deny default)          ; closed
    #| a block
       comment |#
    (allow file-read* (subpath "/w"))
    (deny file-read* (regex #"^/w/secret(/.*)?$"))
    (allow file-read-data (literal "/w/secret/ok"))
    (allow file-write* (require-all (subpath (param "ROOT")) (require-not (subpath (param "ROOT_EX")))))
  )",
                   {{"ROOT", "/w"}, {"ROOT_EX", "/w/.git"}});
  struct Case {
    const char* op;
    const char* target;
    Decision want;
  } cases[] = {
      {"file-read-data", "/w/a", A},
      {"file-read-metadata", "/w", A},
      {"file-read-data", "/wx", D},
      {"file-read-data", "/w/secret/x", D},
      {"file-read-data", "/w/secret/ok", A},
      {"file-read-metadata", "/w/secret/ok", D},
      {"file-write-data", "/w/x", A},
      {"file-write-unlink", "/w/.git/config", D},
      {"file-write-data", "/w/.gitignore", A},
      {"file-write-data", "/w//./x/../.git", D},
      {"mach-lookup", "com.apple.x", D},
      {"file-ioctl", "/w/a", D},
  };
  for (const auto& c : cases) EXPECT_EQ(p.decide(c.op, c.target), c.want) << c.op << " " << c.target;
}

TEST(SeatbeltProfile, FiltersOfOneRuleAreAlternatives) {
  auto p = compile(R"((version 1) (deny default)
    (allow sysctl-read (sysctl-name "hw.ncpu") (sysctl-name-prefix "kern.proc.pid.") (sysctl-name-regex #"^net.routetable"))
    (allow mach-lookup (global-name "com.apple.a") (local-name "com.apple.b"))
    (allow signal (target same-sandbox))
    (allow system-socket (require-all (socket-domain AF_SYSTEM) (socket-protocol 2)))
    (allow system-socket (socket-domain AF_UNIX))
    (allow file-read-metadata (literal "/System/Volumes") (vnode-type DIRECTORY))
    (allow file-read* (regex "^/dev/fd/(0|1|2)$"))
    (allow file-read* (path-ancestors "/a/b/c"))
    (allow file-read* (require-all (regex #"^/dev/ttys[0-9]+") (extension "com.apple.sandbox.pty")))
    (allow network-outbound (remote tcp "localhost:3128"))
    (allow network-outbound (remote udp "localhost:*"))
    (allow network-bind (local unix-socket (subpath (param "SOCK"))))
    (allow network-outbound (remote unix-socket)))",
                   {{"SOCK", "/run/s"}});
  testing_support::TempDir tmp;
  std::string dir = tmp.mkdir("d");
  std::string file = tmp.write("f", "x");
  struct Case {
    const char* op;
    std::string target;
    Decision want;
  } cases[] = {
      {"sysctl-read", "hw.ncpu", A},
      {"sysctl-read", "hw.ncpu2", D},
      {"sysctl-read", "kern.proc.pid.12", A},
      {"sysctl-read", "net.routetable.0", A},
      {"mach-lookup", "com.apple.b", A},
      {"signal", "same-sandbox", A},
      {"signal", "other", D},
      {"system-socket", "AF_SYSTEM:2", A},
      {"system-socket", "AF_SYSTEM:1", D},
      {"system-socket", "AF_UNIX", A},
      {"system-socket", "AF_INET", D},
      {"file-read-metadata", dir, A},
      {"file-read-metadata", file, D},
      {"file-read-data", "/dev/fd/1", A},
      {"file-read-data", "/dev/fd/10", D},
      {"file-read-data", "/a/b", A},
      {"file-read-data", "/a/b/c/d", D},
      {"file-read-data", "/dev/ttys001", D},
      {"network-outbound", "tcp:localhost:3128", A},
      {"network-outbound", "tcp:localhost:3129", D},
      {"network-outbound", "udp:localhost:5353", A},
      {"network-outbound", "tcp:example.com:443", D},
      {"network-bind", "/run/s/x.sock", A},
      {"network-bind", "/run/other", D},
      {"network-outbound", "/anything.sock", A},
  };
  for (const auto& c : cases) EXPECT_EQ(p.decide(c.op, c.target), c.want) << c.op << " " << c.target;
  // A caller that knows the file type passes it instead of the lstat.
  EXPECT_EQ(p.decide(Query{"file-read-metadata", "/nowhere", VnodeType::Directory}), A);
}

TEST(SeatbeltProfile, CompileErrorsNameTheProblem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"(version 1) (allow file-read* (subpath (param \"NOPE\")))", "line 1: undefined parameter \"NOPE\""},
      {"(version 1)\n(allow file-reed*)", "line 2: unknown operation 'file-reed*'"},
      {"(version 1) (allow file-read* (subpth \"/\"))", "line 1: unknown filter 'subpth'"},
      {"(version 1) (allow file-read* (regex #\"(\"))", "line 1: bad regex \"(\": missing ): ("},
      {"(version 1) (allow file-read*", "line 1: list opened on line 1 is not closed"},
      {"(version 1) (allow file-read* (literal \"/x))", "line 1: unterminated string"},
      {"(allow default)", "profile has no (version 1)"},
      {"(version 1) (allow network-outbound (remote tcp \"example.com:80\"))",
       "line 1: address host must be \"*\" or \"localhost\", not \"example.com\""},
      {"(version 1))", "line 1: unexpected ')'"},
      // Lines are counted through comments and strings.
      {"(version 1)\n#| one\ntwo |#\n(allow file-reed*)", "line 4: unknown operation 'file-reed*'"},
      {"(version 1)\n(allow file-read* (literal \"/a\nb\"))\n(allow file-reed*)",
       "line 4: unknown operation 'file-reed*'"},
      {"(version 1)\n(allow file-read*\n  (literal \"/x))", "line 3: unterminated string"},
      {"(version 1) #| open", "line 1: unterminated block comment"},
      // A pattern is checked when the profile compiles, whether or not it is
      // ever matched; one whose program could outgrow the engine's memory is
      // built there too.
      {"(version 1) (allow file-read* (regex #\"[z-a]\"))",
       "line 1: bad regex \"[z-a]\": invalid character class range: z-a"},
      {"(version 1) (allow file-read* (regex #\"a{2,1}\"))",
       "line 1: bad regex \"a{2,1}\": invalid repetition size: {2,1}"},
      {"(version 1) (allow file-read* (regex #\"\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\"))",
       "line 1: bad regex \"\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\": pattern too large - compile failed"},
  };
  for (const auto& c : cases) {
    auto p = Profile::compile(c.text, {});
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
}

TEST(SeatbeltProfile, RegexLiteralsKeepEscapedQuotes) {
  auto p = compile(R"((version 1) (allow default) (deny file-read* (regex #"^/a/\"q\"(/.*)?$")))");
  EXPECT_EQ(p.decide("file-read-data", "/a/\"q\"/x"), D);
  EXPECT_EQ(p.decide("file-read-data", "/a/q"), A);
  EXPECT_EQ(p.decide("mach-lookup", "x"), A);
}

TEST(SeatbeltProfile, StringEscapesAreDecoded) {
  auto p = compile(R"((version 1) (allow default) (deny file-read* (literal "/a\"b\\c") (literal "/t\tn")))");
  EXPECT_EQ(p.decide("file-read-data", "/a\"b\\c"), D);
  EXPECT_EQ(p.decide("file-read-data", "/t\tn"), D);
  EXPECT_EQ(p.decide("file-read-data", "/a\\\"b\\\\c"), A);
  ASSERT_EQ(p.rules().size(), 1U);
  EXPECT_EQ(p.rules()[0].filters[0]->text, "/a\"b\\c");
}

// A pattern is built on its first match; the supervisor's workers may ask
// at the same moment.
TEST(SeatbeltProfile, PatternsAnswerManyThreadsAtOnce) {
  auto p = compile(R"((version 1) (allow default) (deny file-write* (regex #"^/w/[^/]*\.lock$")))");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        if (p.decide("file-write-data", "/w/x.lock") != D || p.decide("file-write-data", "/w/x/y.lock") != A) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SandboxExecArgs, SplitsProfileDefinitionsAndCommand) {
  auto parsed = parse_sandbox_exec_args({"-p", "(version 1)", "-DA=/x", "-DB=a=b", "--", "ls", "-l"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->profile, "(version 1)");
  EXPECT_EQ(parsed->params, (std::map<std::string, std::string>{{"A", "/x"}, {"B", "a=b"}}));
  EXPECT_EQ(parsed->command, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_TRUE(parse_sandbox_exec_args({"-p", "(version 1)", "--"})->command.empty());
  EXPECT_FALSE(parse_sandbox_exec_args({"-DA=1", "--", "ls"}).ok());
  EXPECT_FALSE(parse_sandbox_exec_args({"-p", "x", "-D=1"}).ok());
}

}  // namespace
}  // namespace sbpl
