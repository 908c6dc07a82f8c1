// The driver as its user runs it: a policy file in, JSON or an error out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/testing/cpu_time.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ExecpolicyCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<testing_support::TempDir>();
    dir_ = temp_->path();
  }
  static void TearDownTestSuite() { temp_.reset(); }

  // Runs the driver on `source`, saved as p.rules in the working directory.
  static testing_support::RunResult check(std::string_view source) {
    std::ofstream(dir_ / "p.rules", std::ios::binary | std::ios::trunc) << source;
    return testing_support::run({EXECPOLICY_CHECK_PATH, "p.rules"}, options());
  }

  // The time limit only ends a hang: the largest file accepted takes about
  // ten seconds in the sanitizer build on an idle machine, several times
  // that on a loaded one.
  static testing_support::RunOptions options() {
    testing_support::RunOptions options;
    options.cwd = dir_.string();
    options.timeout = std::chrono::minutes(4);
    return options;
  }

  // The printed builder, or a failure naming what went wrong.
  static json declarations(std::string_view source) {
    auto r = check(source);
    EXPECT_EQ(r.exit_code, 0) << source << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    return json::parse(r.out, nullptr, false);
  }

  static inline std::unique_ptr<testing_support::TempDir> temp_;
  static inline fs::path dir_;
};

TEST_F(ExecpolicyCheck, FixturePolicyPrintsEveryDeclaration) {
  testing_support::RunOptions options;
  options.cwd = EXECPOLICY_FIXTURES;
  auto r = testing_support::run({EXECPOLICY_CHECK_PATH, "policy.rules"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::ifstream expected_file(fs::path(EXECPOLICY_FIXTURES) / "policy.json");
  json expected = json::parse(expected_file);
  EXPECT_EQ(json::parse(r.out), expected) << r.out;
}

TEST_F(ExecpolicyCheck, FixturePolicyWithAWildcardHostFailsAtThatCall) {
  testing_support::RunOptions options;
  options.cwd = EXECPOLICY_FIXTURES;
  auto r = testing_support::run({EXECPOLICY_CHECK_PATH, "wildcard-host.rules"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "starlark error: wildcard-host.rules:4:1: invalid rule: network_rule host must be a specific host; "
            "wildcards are not allowed\n");
}

TEST_F(ExecpolicyCheck, OneCallFilesOneCheckAndItsRules) {
  json out = declarations("prefix_rule(['git', 'status'])\n");
  EXPECT_EQ(out, json::parse(R"({
    "rules_by_program": {"git": [{"first": "git", "rest": ["status"], "decision": "allow", "justification": null}]},
    "example_checks": [{
      "rules": [{"first": "git", "rest": ["status"], "decision": "allow", "justification": null}],
      "match": [], "not_match": [],
      "location": {"path": "p.rules", "start": {"line": 1, "column": 1}, "end": {"line": 1, "column": 31}}}],
    "network_entries": [],
    "executables": {}
  })"));
  EXPECT_EQ(declarations("# nothing declared\n"), json::parse(R"({
    "rules_by_program": {}, "example_checks": [], "network_entries": [], "executables": {}})"));
}

// Each case: a policy, a place in the printed builder, what stands there.
TEST_F(ExecpolicyCheck, DeclarationsAsPrinted) {
  struct Case {
    std::string_view source, pointer, expected;
  };
  const Case cases[] = {
      // Prefix rules: filing, alternatives, decisions, justifications.
      {"prefix_rule(['git', ['status']])", "/rules_by_program/git/0/rest", R"(["status"])"},
      {"prefix_rule([['git', 'hg'], 'status'], 'prompt')", "/rules_by_program",
       R"({"git": [{"first": "git", "rest": ["status"], "decision": "prompt", "justification": null}],
           "hg": [{"first": "hg", "rest": ["status"], "decision": "prompt", "justification": null}]})"},
      {"prefix_rule([['git', 'hg'], 'status'])", "/example_checks/0/rules/1/first", R"("hg")"},
      {"prefix_rule(['git', ['a', 'b', 'a']])", "/rules_by_program/git/0/rest", R"([["a", "b", "a"]])"},
      {"prefix_rule(['', ' x '])", "/rules_by_program", R"({"": [{"first": "", "rest": [" x "],
           "decision": "allow", "justification": null}]})"},
      {"prefix_rule(['git', 'a'])\nprefix_rule(['git', 'b'], 'forbidden')", "/rules_by_program/git",
       R"([{"first": "git", "rest": ["a"], "decision": "allow", "justification": null},
           {"first": "git", "rest": ["b"], "decision": "forbidden", "justification": null}])"},
      {"prefix_rule(['ls'], justification = ' why ')", "/rules_by_program/ls/0/justification", R"(" why ")"},
      {"prefix_rule(decision = 'prompt', pattern = ['ls'])", "/rules_by_program/ls/0/decision", R"("prompt")"},
      // Examples: strings split as a shell would, lists taken verbatim.
      {"prefix_rule(['git'], match = ['git status', ['git status'], ['git', '']])", "/example_checks/0/match",
       R"([["git", "status"], ["git status"], ["git", ""]])"},
      {"prefix_rule(['git'], not_match = [\"git commit -m 'a b' \\\"c\\\\\\\"d\\\"\"])", "/example_checks/0/not_match",
       R"([["git", "commit", "-m", "a b", "c\"d"]])"},
      // Network rules: decisions, protocols, hosts.
      {"network_rule('a.com', 'https', 'deny')", "/network_entries/0/decision", R"("forbidden")"},
      {"network_rule('a.com', 'https', 'forbidden')", "/network_entries/0/decision", R"("forbidden")"},
      {"network_rule('a.com', 'https', 'prompt', ' j ')", "/network_entries/0",
       R"({"host": "a.com", "protocol": "https", "decision": "prompt", "justification": " j "})"},
      {"network_rule('a.com', 'http-connect', 'allow')", "/network_entries/0/protocol", R"("https")"},
      {"network_rule('a.com', 'https_connect', 'allow')", "/network_entries/0/protocol", R"("https")"},
      {"network_rule('a.com', 'socks5_tcp', 'allow')", "/network_entries/0/protocol", R"("socks5_tcp")"},
      {"network_rule('a.com', 'http', 'allow')\nnetwork_rule('b.com', 'http', 'allow')", "/network_entries/1/host",
       R"("b.com")"},
      // Host executables: normalised, de-duplicated, replaced.
      {"host_executable('git', ['/usr/bin/git', '/usr/bin//git', '/opt/bin/git'])", "/executables",
       R"({"git": ["/usr/bin/git", "/opt/bin/git"]})"},
      {"host_executable('git', ['/usr/bin/./git', '/usr/x/../bin/git/'])", "/executables/git", R"(["/usr/bin/git"])"},
      {"host_executable('git', [])", "/executables", R"({"git": []})"},
      {"host_executable('git', ['/a/git'])\nhost_executable('git', ['/b/git'])", "/executables",
       R"({"git": ["/b/git"]})"},
      {"host_executable('git', ['/a/git'])\nhost_executable('git', [])", "/executables", R"({"git": []})"},
      {"host_executable('caf\xC3\xA9', ['/bin/caf\xC3\xA9'])", "/executables", R"({"café": ["/bin/café"]})"},
      {"host_executable('.git', ['/x/.git'])", "/executables", R"({".git": ["/x/.git"]})"},
  };
  for (const auto& c : cases) {
    json out = declarations(c.source);
    json::json_pointer pointer{std::string(c.pointer)};
    ASSERT_TRUE(out.contains(pointer)) << c.source << "\n" << out.dump();
    EXPECT_EQ(out.at(pointer), json::parse(c.expected)) << c.source;
  }
}

TEST_F(ExecpolicyCheck, NetworkRuleHostsAreNormalised) {
  struct Case {
    std::string_view host, stored;
  };
  const Case cases[] = {
      {"  Api.Example.COM.  ", "api.example.com"},
      {"example.com...", "example.com"},
      {"example.com:8443", "example.com"},
      {"example.com:", "example.com:"},
      {"Example.com:http", "example.com:http"},
      {":443", ":443"},
      {"[::1]", "::1"},
      {"[::1]:443", "::1"},
      {"[ ::1 ]", "::1"},
      {"[ ::1. ]", "::1."},  // dots go before the second trim
      {"[FE80::1]", "fe80::1"},
      {"[not-an-address]", "not-an-address"},  // bracket contents are not checked as an address
      {"fe80::1", "fe80::1"},
      {"1.2.3.4:80", "1.2.3.4"},
      {"\xC3\x89xample.com", "\xC3\x89xample.com"},  // only A to Z are lower-cased
      {"\xE3\x80\x80host\xC2\xA0", "host"},          // Unicode white space around
      {"host:80.", "host:80"},                       // the dot hides the port
  };
  for (const auto& c : cases) {
    json out = declarations("network_rule('" + std::string(c.host) + "', 'https', 'allow')");
    ASSERT_TRUE(out.contains("network_entries")) << c.host;
    EXPECT_EQ(out["network_entries"][0]["host"], c.stored) << c.host;
  }
}

// Each case: a policy whose evaluation fails, and the whole text the driver
// prints. Content errors show their variant's prefix; binding and type
// errors come from the interpreter, before any content is looked at.
TEST_F(ExecpolicyCheck, ErrorsAsPrinted) {
  struct Case {
    std::string_view source, error;
  };
  const Case cases[] = {
      // Patterns.
      {"prefix_rule([])", "invalid pattern element: pattern cannot be empty"},
      {"prefix_rule(['git', []])", "invalid pattern element: pattern alternatives cannot be empty"},
      {"prefix_rule([[]])", "invalid pattern element: pattern alternatives cannot be empty"},
      {"prefix_rule(['git', 1])",
       "invalid pattern element: pattern element must be a string or list of strings (got int)"},
      {"prefix_rule([None])",
       "invalid pattern element: pattern element must be a string or list of strings (got NoneType)"},
      {"prefix_rule(['git', ('a', 'b')])",
       "invalid pattern element: pattern element must be a string or list of strings (got tuple)"},
      {"prefix_rule(['git', ['a', 1]])", "invalid pattern element: pattern alternative must be a string (got int)"},
      {"prefix_rule(['git', ['a', ['b']]])",
       "invalid pattern element: pattern alternative must be a string (got list)"},
      // Decisions: prefix rules know no "deny"; case matters everywhere.
      {"prefix_rule(['git'], 'deny')", "invalid decision: deny"},
      {"prefix_rule(['git'], 'Allow')", "invalid decision: Allow"},
      {"prefix_rule(['git'], '')", "invalid decision: "},
      {"network_rule('a.com', 'https', 'Allow')", "invalid decision: Allow"},
      {"network_rule('a.com', 'https', 'Deny')", "invalid decision: Deny"},
      // Justifications.
      {"prefix_rule(['git'], justification = '   ')", "invalid rule: justification cannot be empty"},
      {"prefix_rule(['git'], justification = '')", "invalid rule: justification cannot be empty"},
      {"prefix_rule(['git'], justification = '\\u00a0\\u3000\\n')", "invalid rule: justification cannot be empty"},
      {"network_rule('a.com', 'https', 'allow', '\\t')", "invalid rule: justification cannot be empty"},
      // Examples.
      {"prefix_rule(['git'], match = [\"git 'status\"])", "invalid example: example string has invalid shell syntax"},
      {"prefix_rule(['git'], match = ['git \\\\'])", "invalid example: example string has invalid shell syntax"},
      {"prefix_rule(['git'], match = [''])", "invalid example: example cannot be an empty string"},
      {"prefix_rule(['git'], not_match = ['  '])", "invalid example: example cannot be an empty string"},
      {"prefix_rule(['git'], match = [[]])", "invalid example: example cannot be an empty list"},
      {"prefix_rule(['git'], match = [['git', 1]])", "invalid example: example tokens must be strings (got int)"},
      {"prefix_rule(['git'], match = [1])", "invalid example: example must be a string or list of strings (got int)"},
      {"prefix_rule(['git'], not_match = [('git',)])",
       "invalid example: example must be a string or list of strings (got tuple)"},
      // Content checks run in their fixed order.
      {"prefix_rule([], 'deny', justification = ' ')", "invalid decision: deny"},
      {"prefix_rule([], justification = ' ')", "invalid rule: justification cannot be empty"},
      {"prefix_rule([], match = [[]])", "invalid pattern element: pattern cannot be empty"},
      {"prefix_rule(['a'], match = [[]], not_match = [1])", "invalid example: example cannot be an empty list"},
      {"network_rule('*', 'ftp', 'nope', '')",
       "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got ftp)"},
      {"network_rule('*', 'http', 'nope', '')", "invalid decision: nope"},
      {"network_rule('*', 'http', 'deny', '')", "invalid rule: justification cannot be empty"},
      {"host_executable('', [1])", "invalid rule: host_executable name cannot be empty"},
      {"host_executable('git', ['/a/git', 1])", "invalid rule: host_executable paths must be strings (got int)"},
      // Protocols.
      {"network_rule('a.com', 'HTTP', 'allow')",
       "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got HTTP)"},
      {"network_rule('a.com', 'socks5', 'allow')",
       "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got socks5)"},
      // Hosts.
      {"network_rule('', 'http', 'allow')", "invalid rule: network_rule host cannot be empty"},
      {"network_rule(' \\t ', 'http', 'allow')", "invalid rule: network_rule host cannot be empty"},
      {"network_rule('...', 'http', 'allow')", "invalid rule: network_rule host cannot be empty"},
      {"network_rule('[]', 'http', 'allow')", "invalid rule: network_rule host cannot be empty"},
      {"network_rule('[]:80', 'http', 'allow')", "invalid rule: network_rule host cannot be empty"},
      {"network_rule('https://a.com', 'http', 'allow')",
       "invalid rule: network_rule host must be a hostname or IP literal (without scheme or path)"},
      {"network_rule('a.com/x', 'http', 'allow')",
       "invalid rule: network_rule host must be a hostname or IP literal (without scheme or path)"},
      {"network_rule('a.com?q', 'http', 'allow')",
       "invalid rule: network_rule host must be a hostname or IP literal (without scheme or path)"},
      {"network_rule('a.com#f', 'http', 'allow')",
       "invalid rule: network_rule host must be a hostname or IP literal (without scheme or path)"},
      {"network_rule('[::1', 'http', 'allow')",
       "invalid rule: network_rule host has an invalid bracketed IPv6 literal"},
      {"network_rule(' [::1]x ', 'http', 'allow')",
       "invalid rule: network_rule host contains an unsupported suffix:  [::1]x "},
      {"network_rule('[::1]:', 'http', 'allow')",
       "invalid rule: network_rule host contains an unsupported suffix: [::1]:"},
      {"network_rule('[::1]:8a', 'http', 'allow')",
       "invalid rule: network_rule host contains an unsupported suffix: [::1]:8a"},
      {"network_rule('[::1]]', 'http', 'allow')",
       "invalid rule: network_rule host contains an unsupported suffix: [::1]]"},
      {"network_rule('*.example.com', 'http', 'allow')",
       "invalid rule: network_rule host must be a specific host; wildcards are not allowed"},
      {"network_rule('[*]', 'http', 'allow')",
       "invalid rule: network_rule host must be a specific host; wildcards are not allowed"},
      {"network_rule('exa mple.com', 'http', 'allow')", "invalid rule: network_rule host cannot contain whitespace"},
      {"network_rule('a\\u00a0b', 'http', 'allow')", "invalid rule: network_rule host cannot contain whitespace"},
      {"network_rule('[:: 1]', 'http', 'allow')", "invalid rule: network_rule host cannot contain whitespace"},
      // Host executables.
      {"host_executable('', [])", "invalid rule: host_executable name cannot be empty"},
      {"host_executable('bin/git', [])",
       "invalid rule: host_executable name must be a bare executable name (got bin/git)"},
      {"host_executable('git/', [])", "invalid rule: host_executable name must be a bare executable name (got git/)"},
      {"host_executable('./git', [])", "invalid rule: host_executable name must be a bare executable name (got ./git)"},
      {"host_executable('/git', [])", "invalid rule: host_executable name must be a bare executable name (got /git)"},
      {"host_executable('/', [])", "invalid rule: host_executable name must be a bare executable name (got /)"},
      {"host_executable('.', [])", "invalid rule: host_executable name must be a bare executable name (got .)"},
      {"host_executable('..', [])", "invalid rule: host_executable name must be a bare executable name (got ..)"},
      {"host_executable('git', [None])", "invalid rule: host_executable paths must be strings (got NoneType)"},
      {"host_executable('git', ['usr/bin/git'])",
       "invalid rule: host_executable paths must be absolute (got usr/bin/git)"},
      {"host_executable('git', [''])", "invalid rule: host_executable paths must be absolute (got )"},
      {"host_executable('git', ['~/bin/git'])", "invalid rule: host_executable paths must be absolute (got ~/bin/git)"},
      {"host_executable('git', ['/usr/bin/hg'])",
       "invalid rule: host_executable path `/usr/bin/hg` must have basename `git`"},
      {"host_executable('git', ['/usr/bin/git/..'])",
       "invalid rule: host_executable path `/usr/bin/git/..` must have basename `git`"},
      {"host_executable('git', ['/'])", "invalid rule: host_executable path `/` must have basename `git`"},
      {"host_executable('git', ['/usr/bin/Git'])",
       "invalid rule: host_executable path `/usr/bin/Git` must have basename `git`"},
  };
  for (const auto& c : cases) {
    auto r = check(c.source);
    EXPECT_EQ(r.exit_code, 1) << c.source;
    EXPECT_EQ(r.out, "") << c.source;
    EXPECT_EQ(r.err, "starlark error: p.rules:1:1: " + std::string(c.error) + "\n") << c.source;
  }
}

TEST_F(ExecpolicyCheck, InterpreterErrorsComeBeforeContentChecks) {
  struct Case {
    std::string_view source, error;
  };
  const Case cases[] = {
      {"prefix_rule([], bogus = 1)", "prefix_rule(): unexpected keyword argument `bogus`"},
      {"prefix_rule([], 'deny', [], [], ' ', 6)", "prefix_rule(): accepts at most 5 positional arguments (6 given)"},
      {"prefix_rule([], pattern = ['a'])", "prefix_rule(): parameter `pattern` given more than once"},
      {"prefix_rule(decision = 'deny')", "prefix_rule(): missing required parameter `pattern`"},
      {"prefix_rule(['git'], decision = None)",
       "prefix_rule(): parameter `decision` expects a value of type string, got NoneType"},
      {"prefix_rule(('git',))", "prefix_rule(): parameter `pattern` expects a value of type list, got tuple"},
      {"prefix_rule('git status')", "prefix_rule(): parameter `pattern` expects a value of type list, got string"},
      {"prefix_rule([], match = 'git')", "prefix_rule(): parameter `match` expects a value of type list, got string"},
      {"prefix_rule([], 'deny', not_match = None)",
       "prefix_rule(): parameter `not_match` expects a value of type list, got NoneType"},
      {"prefix_rule([], justification = 1)",
       "prefix_rule(): parameter `justification` expects a value of type string, got int"},
      {"network_rule('*', 'ftp')", "network_rule(): missing required parameter `decision`"},
      {"network_rule(host = 'a.com', decision = 'allow')", "network_rule(): missing required parameter `protocol`"},
      {"network_rule(1, 'ftp')", "network_rule(): parameter `host` expects a value of type string, got int"},
      {"network_rule('a', 'http', 'allow', justification = None)",
       "network_rule(): parameter `justification` expects a value of type string, got NoneType"},
      {"network_rule('a', 'http', 'allow', port = 80)", "network_rule(): unexpected keyword argument `port`"},
      {"host_executable('git')", "host_executable(): missing required parameter `paths`"},
      {"host_executable('git', ('/usr/bin/git',))",
       "host_executable(): parameter `paths` expects a value of type list, got tuple"},
      {"host_executable(['git'], [])", "host_executable(): parameter `name` expects a value of type string, got list"},
      {"host_executable('', [], [])", "host_executable(): accepts at most 2 positional arguments (3 given)"},
  };
  for (const auto& c : cases) {
    auto r = check(c.source);
    EXPECT_EQ(r.exit_code, 1) << c.source;
    EXPECT_EQ(r.err, "starlark error: p.rules:1:1: " + std::string(c.error) + "\n") << c.source;
  }
}

TEST_F(ExecpolicyCheck, EvaluationStopsAtTheFailingCallAndPointsAtIt) {
  auto r = check(
      "prefix_rule(['ls'])\n\nx = ['git']\n  # indented comment\nnetwork_rule(\n  'a b', 'http', 'allow')\n"
      "prefix_rule(x)\nundefined_name\n");
  // Names are resolved before anything runs.
  EXPECT_EQ(r.err, "starlark error: p.rules:8:1: name `undefined_name` is not defined\n");
  r = check(
      "prefix_rule(['ls'])\n\nx = ['git']\n  # indented comment\nnetwork_rule(\n  'a b', 'http', 'allow')\n"
      "prefix_rule(x)\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "starlark error: p.rules:5:1: invalid rule: network_rule host cannot contain whitespace\n");
  r = check("prefix_rule(['ls'],\n  match = ['ls'],\n  'prompt')\n");
  EXPECT_EQ(r.err, "starlark error: p.rules:3:3: positional argument follows keyword argument\n");
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// `wrap` around `core`, `times` times over: "@" in `wrap` stands for what
// is inside.
std::string wrapped(std::string_view wrap, const std::string& core, int times) {
  const std::size_t at = wrap.find('@');
  return repeated(wrap.substr(0, at), times) + core + repeated(wrap.substr(at + 1), times);
}

// Files written to bring the checker down: every way the language nests,
// thousands deep, alone and mixed, and what it refuses outright written
// deep. Each ends with status 1 and the usual report where the expression
// passes 100 levels (a bracket that only groups counts as one; a node's
// level is one above the highest of its parts), never with a signal: the
// walks that follow (names, evaluation, the tree's destruction) recurse
// once a level. Long flat files are declared as before.
TEST_F(ExecpolicyCheck, HostileFilesEndWithAnErrorNeverASignal) {
  struct Case {
    std::string name, source, error;  // no error: declared
  };
  const std::string deep = "expression is nested too deeply";
  const Case cases[] = {
      // `prefix_rule([...])` is three levels, each call on it one more: the
      // 98th call after it is the 101st level.
      {"calls on a call", "prefix_rule(['git'])" + repeated("()", 5000), "1:215: " + deep},
      {"calls on a list holding calls", "[[x]()()]" + repeated("()", 5000), "1:200: " + deep},
      // Ninety brackets that group, two calls in each: no bracket past the
      // ninety-first level, the calls to 181.
      {"calls inside groups", wrapped("(@)()()", "f", 90), "1:340: " + deep},
      {"lists holding calls", wrapped("[@()]", "f", 60), "1:11: " + deep},
      {"calls in arguments", wrapped("f(@)", "x", 5000), "1:201: " + deep},
      {"calls in keyword arguments", wrapped("f(a = @)", "x", 5000), "1:601: " + deep},
      {"sums in arguments", wrapped("f(x + @)", "x", 5000), "1:597: " + deep},
      {"lists", wrapped("[@]", "", 100000), "1:101: " + deep},
      {"tuples", wrapped("(x, @)", "x", 5000), "1:398: " + deep},
      {"groups", wrapped("(@)", "x", 100000), "1:101: " + deep},
      // A level too many on a chain just within the bound, from each node
      // that holds others: the level is refused where it starts.
      {"a tuple without brackets", "x, prefix_rule" + repeated("()", 99), "1:1: " + deep},
      {"a sum", "'a' + prefix_rule" + repeated("()", 99), "1:1: " + deep},
      {"a list", "[prefix_rule" + repeated("()", 99) + "]", "1:1: " + deep},
      {"a call's argument", "prefix_rule(prefix_rule" + repeated("()", 99) + ")", "1:12: " + deep},
      {"calls continued over lines", "prefix_rule" + repeated("() \\\n", 5000), "100:1: " + deep},
      {"calls on an assignment's value", "a = prefix_rule" + repeated("()", 5000), "1:214: " + deep},
      // What the language does not have is refused where it starts, however
      // deep it goes.
      {"unary minus", repeated("-", 100000) + "1", "1:1: unexpected `-`"},
      {"dicts", repeated("{", 100000), "1:1: unexpected `{`"},
      {"attributes", "x" + repeated(".y", 100000), "1:2: unexpected `.`"},
      {"subscripts", "[x]" + repeated("[0]", 100000), "1:4: unexpected `[`"},
      {"not", repeated("not ", 100000) + "x", "1:1: keyword `not` is not supported in policy files"},
      {"lambdas", repeated("lambda: ", 100000) + "x", "1:1: keyword `lambda` is not supported in policy files"},
      {"adjacent strings", "x = " + repeated("'a' ", 100000), "1:9: unexpected string literal"},
      // A chain of 100 levels is walked whole: the rule is declared, then
      // what it returns cannot be called.
      {"a chain at the bound", "prefix_rule(['git'])" + repeated("()", 97),
       "1:1: a value of type NoneType is not callable"},
      // Long but flat.
      {"a long sum", "x = 0" + repeated(" + 1", 20000) + "\nprefix_rule(['git'])\n", ""},
      {"a long list", "x = [" + repeated("'a', ", 20000) + "]\nprefix_rule(['git'])\n", ""},
      {"many statements", repeated("x = 1; y = [x, (x,)]\n", 5000) + "prefix_rule(['git'])\n", ""},
  };
  for (const auto& c : cases) {
    auto r = check(c.source);
    EXPECT_EQ(r.term_signal, 0) << c.name << ": " << r.err.substr(0, 300);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "starlark error: p.rules:" + c.error + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// A source past 1 MiB is refused before it is parsed, and read no further
// than the byte past the bound, at whose place the report points.
TEST_F(ExecpolicyCheck, SourcesPastTheSizeBoundAreRefusedUnparsed) {
  constexpr std::size_t kBound = 1048576;
  const std::string head = "prefix_rule(['git'])\n";
  // A comment that ends the file exactly at the bound.
  const std::string at_bound = head + "#" + std::string(kBound - head.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_bound.size(), kBound);
  auto r = check(at_bound);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false)["rules_by_program"]["git"].size(), 1u);

  const std::string refused = ": source is larger than 1048576 bytes\n";
  r = check(head + "#" + std::string(kBound - head.size() - 1, 'x') + "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "starlark error: p.rules:2:" + std::to_string(kBound - head.size() + 1) + refused);

  // Ten times the bound in lines of `x=1`: the line after the 262,144th is
  // the first past it.
  r = check(repeated("x=1\n", 10 * 262144));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "starlark error: p.rules:262145:1" + refused);

  // A file without end.
  r = testing_support::run({EXECPOLICY_CHECK_PATH, "/dev/zero"});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "starlark error: /dev/zero:1:" + std::to_string(kBound + 1) + refused);
}

// The deepest expressions allowed, in each way they nest, are parsed,
// resolved, evaluated and destroyed within a small part of a default stack
// (8 MiB): the README states what they take at most.
TEST_F(ExecpolicyCheck, TheDeepestExpressionsAllowedNeedLittleStack) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string stack_kib = "1024";  // the sanitizer build's
#else
  const std::string stack_kib = "256";
#endif
  struct Case {
    std::string source;
    int status;
  } cases[] = {
      {"prefix_rule(['git'])" + repeated("()", 97), 1},  // NoneType is not callable
      {"x = " + std::string(99, '[') + std::string(99, ']') + "\nprefix_rule(['a'])", 0},
      {"y = 1\nx = " + wrapped("(y, @)", "y", 99) + "\nprefix_rule(['a'])", 0},
      {"x = 1\ny = " + wrapped("(@)", "x", 98) + "\nprefix_rule(['a'])", 0},
      {"x = 1\ny = " + wrapped("[x + @]", "x", 49) + "\nprefix_rule(['a'])", 1},  // int + list
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "p.rules", std::ios::binary | std::ios::trunc) << c.source;
    auto r = testing_support::run(
        {"/bin/sh", "-c", "ulimit -s " + stack_kib + " && exec \"$0\" p.rules", EXECPOLICY_CHECK_PATH}, options());
    EXPECT_EQ(r.term_signal, 0) << c.source.substr(0, 40) << ": " << r.err.substr(0, 300);
    EXPECT_EQ(r.exit_code, c.status) << c.source.substr(0, 40) << ": " << r.err.substr(0, 300);
  }
}

// The largest source accepted, in the shape that makes the most of the
// tree for each byte (a statement of one literal, two bytes each), stays
// within the memory the README states: the tokens are made as the parser
// needs them, and only the tree is held whole.
TEST_F(ExecpolicyCheck, TheLargestSourcesStayWithinTheirStatedMemory) {
  constexpr std::size_t kBound = 1048576;
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kStatedKiB = 600 * 1024;  // the sanitizer build's
#else
  constexpr long kStatedKiB = 200 * 1024;
#endif
  const std::string source = repeated("1;", kBound / 2 - 1) + "\n ";
  ASSERT_EQ(source.size(), kBound);
  auto r = check(source);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.max_rss_kib, kStatedKiB);
}

// A value that doubles line after line, or many lines that each make a
// large one, end the evaluation at the line that passed the bound, with
// the usual report, long before memory or time runs out.
TEST_F(ExecpolicyCheck, ValuesAndStepsAreBounded) {
  // Forty lines of `aN = aN-1 + aN-1`: the 22nd makes 2 MiB.
  auto doubling = [](const std::string& first, const std::string& step) {
    std::string source = "a0 = " + first + "\n";
    for (int i = 1; i <= 40; ++i) {
      const std::string a = "a" + std::to_string(i), before = "a" + std::to_string(i - 1);
      std::string next = step;
      for (std::size_t at; (at = next.find('@')) != std::string::npos;) next.replace(at, 1, before);
      source += a + " = " + next + "\n";
    }
    return source + "prefix_rule([a40])\n";
  };
  struct Case {
    std::string source, error;
  } cases[] = {
      {doubling("'x'", "@ + @"),
       "p.rules:22:7: value too large (2097152 bytes or items; a value holds at most 1048576)"},
      {doubling("['x']", "@ + @"),
       "p.rules:21:7: value too large (2097152 bytes or items; a value holds at most 1048576)"},
      {doubling("('x',)", "@ + @"),
       "p.rules:21:7: value too large (2097152 bytes or items; a value holds at most 1048576)"},
      // Shared items count as often as they stand: written out, the value
      // would be that large.
      {doubling("'x'", "[@, @]"),
       "p.rules:20:7: value too large (1572862 bytes or items; a value holds at most 1048576)"},
      {doubling("'x'", "(@, @) + (@,)"),
       "p.rules:13:7: value too large (1328601 bytes or items; a value holds at most 1048576)"},
  };
  for (const auto& c : cases) {
    auto r = check(c.source);
    EXPECT_EQ(r.exit_code, 1) << c.source.substr(0, 40);
    EXPECT_EQ(r.err, "starlark error: " + c.error + "\n") << c.source.substr(0, 40);
    EXPECT_EQ(r.out, "");
  }

  // Values within the bound, made again and again: the steps run out. A
  // line of `b = s19 + s19` (512 KiB each) costs about 3 Mi steps (each
  // name, the `+` and the line's value), so the fifth such line passes
  // 16 Mi, at its second name.
  std::string source = "s0 = 'x'\n";
  for (int i = 1; i <= 19; ++i)
    source += "s" + std::to_string(i) + " = s" + std::to_string(i - 1) + " + s" + std::to_string(i - 1) + "\n";
  for (int i = 0; i < 1000; ++i) source += "b = s19 + s19\n";
  auto r = check(source + "prefix_rule(['git'])\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "starlark error: p.rules:25:11: evaluation takes too many steps (more than 16777216)\n");

  // A value nested in itself line after line nests no deeper than one
  // expression may be written, however it is spelled.
  struct Nest {
    std::string line, error;
  } nests[] = {
      {"a = [a]", "p.rules:102:5: value nested too deeply (more than 100 lists)"},
      {"a = (a,)", "p.rules:102:5: value nested too deeply (more than 100 lists)"},
      {"a = [[[[[a]]]]] + []", "p.rules:22:9: value nested too deeply (more than 100 lists)"},
  };
  for (const auto& n : nests) {
    source = "a = 'x'\n";
    for (int i = 0; i < 1000; ++i) source += n.line + "\n";
    r = check(source);
    EXPECT_EQ(r.exit_code, 1) << n.line;
    EXPECT_EQ(r.err, "starlark error: " + n.error + "\n") << n.line;
  }
  r = check("a = " + std::string(98, '[') + "'x'" + std::string(98, ']') + "\nb = [a, a]\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Ordinary files stay far within both.
  source.clear();
  for (int i = 0; i < 2000; ++i)
    source += "prefix_rule(['git', 'push', '--force-" + std::to_string(i) + "'], 'prompt')\n";
  r = check(source);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Each alternative of a pattern's first word declares a rule that holds the
// rest of the pattern again, so a short file of values within their bound
// could declare rules many times larger than any of them: those rules count
// against the evaluation's steps, as written out.
TEST_F(ExecpolicyCheck, RulesOfManyAlternativesCountAsWrittenOut) {
  // `name`N: `first` doubled N times.
  auto doubled = [](const std::string& name, const std::string& first, int times) {
    std::string source = name + "0 = " + first + "\n";
    for (int i = 1; i <= times; ++i) {
      const std::string a = name + std::to_string(i), before = name + std::to_string(i - 1);
      source += a + " = " + before + " + " + before + "\n";
    }
    return source;
  };
  struct Case {
    std::string source, error;
  } cases[] = {
      // 32 rules that each hold a string of 512 KiB.
      {doubled("a", "['']", 5) + doubled("s", "'x'", 19) + "prefix_rule([a5, s19])\n",
       "p.rules:27:1: evaluation takes too many steps (more than 16777216)"},
      // 32 rules that each hold 32,768 alternatives of 15 bytes.
      {doubled("a", "['']", 5) + doubled("t", "['xxxxxxxxxxxxxxx']", 15) + "prefix_rule([a5, 'x', t15])\n",
       "p.rules:23:1: evaluation takes too many steps (more than 16777216)"},
  };
  for (const auto& c : cases) {
    auto r = check(c.source);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, "starlark error: " + c.error + "\n");
    EXPECT_TRUE(r.out.empty()) << c.error << ": " << r.out.size() << " bytes declared";
  }

  // Far within: every rule is declared, each with the whole rest.
  auto j = declarations(doubled("a", "['']", 10) + "prefix_rule([a10, ['p', 'q'], 'r'])\n");
  ASSERT_EQ(j["rules_by_program"][""].size(), 1024u);
  EXPECT_EQ(j["rules_by_program"][""][1023]["rest"], json::parse(R"([["p", "q"], "r"])"));
}

// What a file declares holds at most 131,072 bytes or items together,
// written out, however few steps made it: a list doubled to 262,144
// alternatives, then declared eleven times, would hold 2.9 million rules, and
// one list of 65,536 examples handed to each of eight calls, 1.5 GB of them
// to print.
TEST_F(ExecpolicyCheck, DeclarationsHeldByAFileAreBoundedTogether) {
  auto doubled = [](const std::string& first, int times) {
    std::string source = "a0 = " + first + "\n";
    for (int i = 1; i <= times; ++i)
      source += "a" + std::to_string(i) + " = a" + std::to_string(i - 1) + " + a" + std::to_string(i - 1) + "\n";
    return source;
  };
  std::string eleven_calls;
  for (int i = 0; i < 11; ++i) eleven_calls += "prefix_rule([a18], 'prompt')\n";
  // A rule of first word `x`, "allow" and this justification holds exactly
  // the bound: four parts, one byte, five and the justification's.
  const std::string at_bound(131072 - 4 - 1 - 5, 'j');
  struct Case {
    std::string name, source, error;  // no error: declared
  } cases[] = {
      {"the long list, eleven times", doubled("['x']", 18) + eleven_calls,
       "p.rules:20:1: declarations too large (2883584 bytes or items; the declarations of a file hold at most 131072)"},
      // Each of two rules holds the 64 KiB word again.
      {"a long rest, two alternatives", doubled("'x'", 16) + "prefix_rule([['p', 'q'], a16])\n",
       "p.rules:18:1: declarations too large (131094 bytes or items; the declarations of a file hold at most 131072)"},
      // Each call within the bound, the calls together past it: the one that
      // passes it fails.
      {"many calls",
       doubled("['']", 12) + "prefix_rule([a12])\nprefix_rule([a12])\nprefix_rule([a12])\nprefix_rule([a12])\n",
       "p.rules:17:1: declarations too large (147456 bytes or items; the declarations of a file hold at most 131072)"},
      {"exactly the bound", "prefix_rule(['x'], justification='" + at_bound + "')\n", ""},
      // Each example one, and each of its words one and its bytes.
      {"many examples to match", doubled("['a']", 16) + "prefix_rule(['x'], match=a16)\n",
       "p.rules:18:1: declarations too large (196618 bytes or items; the declarations of a file hold at most 131072)"},
      {"one list of examples not to match, handed to two calls",
       doubled("[['a', 'b']]", 14) + "prefix_rule(['x'], not_match=a14)\nprefix_rule(['x'], not_match=a14)\n",
       "p.rules:17:1: declarations too large (163860 bytes or items; the declarations of a file hold at most 131072)"},
      // A network rule holds its four parts and their bytes.
      {"network rules sharing a long justification",
       doubled("'j'", 16) + "network_rule('h.example', 'https', 'allow', justification=a16)\n" +
           "network_rule('h.example', 'https', 'allow', justification=a16)\n",
       "p.rules:19:1: declarations too large (131118 bytes or items; the declarations of a file hold at most 131072)"},
      {"one past the bound", "prefix_rule(['xy'], justification='" + at_bound + "')\n",
       "p.rules:1:1: declarations too large (131073 bytes or items; the declarations of a file hold at most 131072)"},
  };
  for (const auto& c : cases) {
    auto r = check(c.source);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "starlark error: " + c.error + "\n") << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out.size() << " bytes declared";
  }
}

// An executable's paths are many within the bound on a value (a list of
// 64,000 short ones is well inside it): seeing each once costs about the
// same for each, however many came before.
TEST_F(ExecpolicyCheck, ManyExecutablePathsCostAboutTheSameEach) {
  auto paths = [](int n) {
    std::string source = "host_executable('x', [";
    for (int i = 0; i < n; ++i) source += "'/" + std::to_string(i) + "/x', '/" + std::to_string(i) + "/x',";
    return source + "])\n";
  };
  const std::string small = paths(8000), large = paths(32000);
  int large_paths = 0;
  // Five turns: each run also starts the program, and on a slower machine
  // the fastest of two starts was not always a fair one (4.5 once, against
  // about 2.6 over five).
  const auto times =
      testing_support::fastest_in_turns([&] { EXPECT_EQ(check(small).exit_code, 0); },
                                        [&] {
                                          auto r = check(large);
                                          EXPECT_EQ(r.exit_code, 0) << r.err;
                                          large_paths = static_cast<int>(json::parse(r.out)["executables"]["x"].size());
                                        },
                                        5, testing_support::children_cpu_ms);
  // Repeats are seen once.
  EXPECT_EQ(large_paths, 32000);
  // Four times the paths: about four times the work (each run also starts
  // the program), not sixteen.
  EXPECT_LT(times.ratio(), 5) << times.small_ms << " ms, then " << times.large_ms << " ms";
}

TEST_F(ExecpolicyCheck, CommandLineAndFileProblems) {
  auto r = testing_support::run({EXECPOLICY_CHECK_PATH});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: execpolicy-check FILE\n");
  r = testing_support::run({EXECPOLICY_CHECK_PATH, "a", "b"});
  EXPECT_EQ(r.exit_code, 2);
  r = testing_support::run({EXECPOLICY_CHECK_PATH, (dir_ / "missing.rules").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "failed to read policy file `" + (dir_ / "missing.rules").string() + "`: No such file or directory\n");
  // A file name that is not UTF-8 still prints, with the bad byte replaced.
  std::ofstream(dir_ / "\xFF.rules") << "prefix_rule(['ls'])\n";
  testing_support::RunOptions options;
  options.cwd = dir_.string();
  r = testing_support::run({EXECPOLICY_CHECK_PATH, "\xFF.rules"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["example_checks"][0]["location"]["path"], "\xEF\xBF\xBD.rules");
  r = testing_support::run({EXECPOLICY_CHECK_PATH, dir_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "failed to read policy file `" + dir_.string() + "`: Is a directory\n");
}

}  // namespace
