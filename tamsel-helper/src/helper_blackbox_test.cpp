// The built tamsel-helper, driven as the host drives it: arguments, bytes on
// standard input, and standard error and the exit status checked byte for byte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

using testing_support::run;
using testing_support::RunOptions;

testing_support::RunResult helper(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), TAMSEL_HELPER_BIN);
  RunOptions options;
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::seconds(120);  // only ends a hang: 64 MiB lines pass through here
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

struct Refusal {
  std::string err;
  int exit_code = -1;
  long max_rss_kib = 0;
  std::size_t written = 0;
};

// Feeds the helper `size` bytes of a spec line that never ends and keeps its
// input open: only a refusal that comes before the line does ends the run.
Refusal feed_endless_line(std::size_t size) {
  int in[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(TAMSEL_HELPER_BIN, TAMSEL_HELPER_BIN, nullptr);
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  Refusal r;
  std::thread writer([&] {
    const std::string head = R"({"mode":"oneshot","argv":[")";
    std::string chunk(1 << 20, 'a');
    std::copy(head.begin(), head.end(), chunk.begin());
    while (r.written < size) {
      ssize_t w = write(in[1], chunk.data(), std::min(chunk.size(), size - r.written));
      if (w <= 0) break;  // the helper has stopped reading
      r.written += static_cast<std::size_t>(w);
      std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(head.size()), 'a');
    }
  });
  // A limit on the wait only ends a hang.
  char buf[4096];
  bool ended = false;  // its standard error closed: it is exiting, if not yet reaped
  for (pollfd p{err[0], POLLIN, 0}; poll(&p, 1, 120000) > 0;) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  rusage usage{};
  if (!ended) kill(pid, SIGKILL);
  wait4(pid, &status, 0, &usage);
  close(in[1]);  // the writer, blocked on a helper that never refused, stops
  writer.join();
  close(err[0]);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

// A spec line past the bound is refused as soon as it is, with the usual
// error and status, and costs no more memory however long it goes on.
TEST(HelperBinary, ASpecLinePastTheBoundIsRefusedAtOnceInBoundedMemory) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string refused = "Error: reading spec from stdin\n\nCaused by:\n    line longer than 67108864 bytes\n";
  auto past = feed_endless_line(80 * kMiB);
  EXPECT_EQ(past.err, refused);
  EXPECT_EQ(past.exit_code, 1);
  auto far_past = feed_endless_line(400 * kMiB);
  EXPECT_EQ(far_past.err, refused);
  EXPECT_EQ(far_past.exit_code, 1);
  EXPECT_LT(far_past.written, 400 * kMiB) << "the helper read on past the bound";
  // Five times the input, not five times the memory: both stop at the bound.
  EXPECT_LT(far_past.max_rss_kib, past.max_rss_kib * 3 / 2)
      << past.max_rss_kib << " KiB against " << far_past.max_rss_kib;

  // A line of the bound's length exactly is read whole (and then parsed).
  std::string at_bound = R"({"mode":"oneshot","argv":[")";
  at_bound += std::string(64 * kMiB - at_bound.size() - 1, 'a') + "\n";
  auto whole = helper({}, at_bound);
  EXPECT_EQ(whole.err, "Error: parsing spec JSON\n\nCaused by:\n    EOF while parsing a string at line 1 column " +
                           std::to_string(at_bound.size() - 1) + "\n");
  EXPECT_EQ(whole.exit_code, 1);
}

// A line of `n` empty lists where a value of a frame or a spec stands:
// `head`, then "[]," again and again, then "]}".
std::string line_of_empty_lists(const std::string& head, std::size_t n) {
  std::string line = head;
  line.reserve(head.size() + 3 * n + 1);
  for (std::size_t i = 0; i < n; ++i) line += i ? ",[]" : "[]";
  return line + "]}";
}

// What the reader says of such a line: it may hold 65,536 values, or one
// for every 64 bytes of a longer line; the list after `head` is the first,
// so the refusal stands at the list that would be one too many.
std::string too_many_values(const std::string& head, std::size_t line_size) {
  const std::size_t bound = std::max<std::size_t>(65536, line_size / 64);
  return "too many values (at most " + std::to_string(bound) + ") at line 1 column " +
         std::to_string(head.size() + 3 * (bound - 1) + 1);
}

// The most memory a waited-for child of this test has held so far, in
// bytes. A child counts the test's own memory as it was when the child was
// made (the fork's copy, before the exec), so only differences between two
// runs say what the helper itself took.
std::size_t children_peak() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// The most memory a running process has held, in bytes.
std::size_t process_peak(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A spec line of tiny values (twenty million `[]` took 2 GB) is refused
// with the usual report once it holds more values than the line may, and
// ten times the line costs about ten times the memory, a few times the
// line, not a hundred.
TEST(HelperBinary, ASpecLineOfTinyValuesIsRefusedWithinAFewTimesTheLine) {
  const std::string head = R"({"mode":"oneshot","argv":[)";
  std::size_t peaks[2] = {0, 0}, sizes[2] = {0, 0};
  const std::size_t counts[2] = {2000000, 20000000};
  for (int i = 0; i < 2; ++i) {
    const std::string line = line_of_empty_lists(head, counts[i]);
    sizes[i] = line.size();
    auto r = helper({}, line + "\n");
    EXPECT_EQ(r.err, "Error: parsing spec JSON\n\nCaused by:\n    " + too_many_values(head, line.size()) + "\n");
    EXPECT_EQ(r.exit_code, 1);
    peaks[i] = children_peak();
  }
  // (The sanitizer's quarantine keeps the rooms a growing list leaves.)
  EXPECT_LT(peaks[1] - peaks[0], 10 * (sizes[1] - sizes[0]))
      << peaks[0] << " bytes for a line of " << sizes[0] << ", " << peaks[1] << " for " << sizes[1];

  // Within the bound, a list of one-letter arguments is read as before.
  std::string argv = R"({"mode":"oneshot","argv":["true")";
  for (int i = 0; i < 65000; ++i) argv += R"(,"a")";
  const std::string rest = kValid.substr(std::string(R"({"mode":"oneshot","argv":["true"])").size());
  auto r = helper({}, argv + "]" + rest + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 23), R"({"exitCode":0,"stdout":)");
}

// The proxy service reads its control lines with the same bound: a line of
// tiny values is reported as any line that is no frame, withheld as a line
// past the byte bound is, and the next frame is served, the service having
// held a few times the line.
TEST(HelperBinary, AControlLineOfTinyValuesIsReportedAndTheNextFrameServed) {
  testing_support::TempDir dir;
  const std::string err_path = dir.path() + "/err";
  testing_support::Child child({"/bin/sh", "-c", "exec \"$0\" proxy 2>\"$1\"", TAMSEL_HELPER_BIN, err_path});
  ASSERT_TRUE(child.read_line());  // ready
  const std::string head = R"({"type":"set_policy","execId":[)";
  const std::string line = line_of_empty_lists(head, 20000000);
  const std::size_t idle = process_peak(child.pid());
  child.write(line + "\n");
  child.write(R"({"type":"set_policy","execId":"e1","token":"t","rootPid":1,)"
              R"("policySnapshot":{"defaultDecision":"deny","rules":[]}})"
              "\n");
  auto ack = child.read_line(std::chrono::seconds(120));  // the limit only ends a hang
  EXPECT_EQ(ack.value_or("(none)"), R"({"type":"ack","execId":"e1"})");
  const std::size_t held = process_peak(child.pid()) - idle;
  child.write(R"({"type":"shutdown"})"
              "\n");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // (The sanitizer's quarantine keeps the rooms a growing list leaves.)
  EXPECT_LT(held, 10 * line.size()) << "a line of " << line.size() << " bytes took " << held;
  std::ifstream err_file(err_path);
  const std::string err((std::istreambuf_iterator<char>(err_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(err.find("tamsel-helper proxy: bad NDJSON: " + too_many_values(head, line.size()) + ": (line withheld)\n"),
            std::string::npos)
      << err.substr(0, 400);
}

// The bound is the spec line's: a line the command gets in a stream mode,
// longer than that, reaches it whole, with the lines around it, and the
// command's status is its own.
TEST(HelperBinary, AStreamInputLinePastTheSpecBoundReachesTheCommandWhole) {
  const std::size_t long_line = 64 * 1024 * 1024 + 1024;
  const std::string rest = kValid.substr(std::string(R"({"mode":"oneshot","argv":["true"],)").size());
  const std::string spec = R"({"mode":"stream","argv":["/bin/sh","-c","wc -c"],)" + rest + "\n";
  auto r = helper({}, spec + "small line\n" + std::string(long_line, 'a') + "\nafter\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"data":")" + std::to_string(11 + long_line + 1 + 6) + R"(\n","type":"stdout"})"),
            std::string::npos)
      << r.out.substr(0, 400);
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
