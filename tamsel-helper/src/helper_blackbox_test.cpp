// The built tamsel-helper, driven as the host drives it: arguments, bytes on
// standard input, and standard error and the exit status checked byte for byte.

#include <gtest/gtest.h>

#include "common/testing/subprocess.hpp"

namespace {

using testing_support::run;
using testing_support::RunOptions;

testing_support::RunResult helper(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), TAMSEL_HELPER_BIN);
  RunOptions options;
  options.stdin_data = std::move(input);
  return run(args, options);
}

const std::string kValid =
    R"({"mode":"oneshot","argv":["true"],"cwd":"/","env":{},)"
    R"("policy":{"readableRoots":[],"writableRoots":[]},"network":{"kind":"deny"},"permissionProfile":""})";

TEST(HelperBinary, CommandLineRefusalsAndProxyArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"setup"}, "Error: tamsel-helper setup is only supported on Windows\n"},
      {{"setup", "--force", "x"}, "Error: tamsel-helper setup is only supported on Windows\n"},
      {{"setup-refresh"}, "Error: tamsel-helper setup-refresh is only supported on Windows\n"},
      {{"mxc-probe"}, "Error: tamsel-helper mxc-probe is only supported on Windows\n"},
      {{"proxy", "--http-port", "x"},
       "Error: parse proxy args\n\nCaused by:\n    0: --http-port: invalid u16 \"x\"\n"
       "    1: invalid digit found in string\n"},
      {{"proxy", "--socks-port"}, "Error: parse proxy args\n\nCaused by:\n    --socks-port requires a value\n"},
      {{"proxy", "--http-port", "80", "--http-port"},
       "Error: parse proxy args\n\nCaused by:\n    --http-port requires a value\n"},
      {{"proxy", "--verbose"}, "Error: parse proxy args\n\nCaused by:\n    unknown proxy argument: --verbose\n"},
      {{"proxy", "--http-port", "65536"},
       "Error: parse proxy args\n\nCaused by:\n    0: --http-port: invalid u16 \"65536\"\n"
       "    1: number too large to fit in target type\n"},
      {{"proxy", "--http-port", "--socks-port", "1"},
       "Error: parse proxy args\n\nCaused by:\n    0: --http-port: invalid u16 \"--socks-port\"\n"
       "    1: invalid digit found in string\n"},
      {{"proxy", "--socks-port", ""},
       "Error: parse proxy args\n\nCaused by:\n    0: --socks-port: invalid u16 \"\"\n"
       "    1: cannot parse integer from empty string\n"},
  };
  for (const auto& c : cases) {
    auto r = helper(c.args);
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST(HelperBinary, SpecLineFailures) {
  const std::string eof = "Error: parsing spec JSON\n\nCaused by:\n    EOF while parsing a value at line 1 column 0\n";
  std::string long_bad = R"({"mode":"oneshot","argv":[")" + std::string(9000, 'a') + R"("],"cwd":5})";
  struct Case {
    std::string input, err;
  } cases[] = {
      {"", eof},
      {"\n", eof},
      {" \t \r\n{\"mode\":\"oneshot\"}", eof},
      {"  \n", eof},
      {kValid + " extra\n", "Error: parsing spec JSON\n\nCaused by:\n    trailing characters at line 1 column " +
                                std::to_string(kValid.size() + 2) + "\n"},
      {"{\"mode\":\"Oneshot\"}\n",
       "Error: parsing spec JSON\n\nCaused by:\n    unknown variant `Oneshot`, expected one of `oneshot`, "
       "`stream`, `run-agent`, `raw-stream` at line 1 column 17\n"},
      {"{\"mode\":\"stream\"}\n", "Error: parsing spec JSON\n\nCaused by:\n    missing field `argv`\n"},
      {long_bad + "\n", "Error: parsing spec JSON\n\nCaused by:\n    invalid type: integer `5`, expected a string\n"},
      {R"({"mode":"oneshot","argv":[")" + std::string(9000, 'a') + "\n",
       "Error: parsing spec JSON\n\nCaused by:\n    EOF while parsing a string at line 1 column 9027\n"},
      {"{\"mode\":\"x\xff\"}\n",
       "Error: reading spec from stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    auto r = helper({}, c.input);
    EXPECT_EQ(r.err, c.err) << c.input.substr(0, 80);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST(HelperBinary, ValidSpecsRunInEveryMode) {
  const std::string rest = kValid.substr(std::string(R"({"mode":"oneshot",)").size());
  struct Case {
    std::string mode, out_start;
  } cases[] = {{"oneshot", R"({"exitCode":0,"stdout":"","stderr":"","durationMs":)"},
               {"stream", R"({"childPid":)"},
               {"run-agent", ""},
               {"raw-stream", ""}};
  for (const auto& c : cases) {
    std::string line = "{\"mode\":\"" + c.mode + "\"," + rest;
    // A stray first argument is spec mode too, and a spec line over the
    // reader's 8192-byte buffer is read whole.
    std::string padded = line.substr(0, line.size() - 1) + ",\"pad\":\"" + std::string(9000, 'p') + "\"}";
    for (const auto& input : {line, padded}) {
      auto r = helper({"--stray"}, input + "\nbytes for the command\n");
      EXPECT_EQ(r.err, "") << c.mode;
      EXPECT_EQ(r.exit_code, 0) << c.mode;
      EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << c.mode;
    }
  }
}

}  // namespace
