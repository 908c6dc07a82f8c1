// The four run modes through the built helper: a spec line and more bytes on
// standard input, the result, events or raw bytes on standard output.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

using nlohmann::json;

struct Run {
  testing_support::RunResult r;
  std::vector<json> events() const {
    std::vector<json> out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      auto nl = r.out.find('\n', pos);
      out.push_back(json::parse(r.out.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
};

json spec(const std::string& mode, std::vector<std::string> argv, json extra = json::object()) {
  json s = {{"mode", mode},
            {"argv", argv},
            {"cwd", "/"},
            {"env", json::object()},
            {"policy", {{"readableRoots", json::array()}, {"writableRoots", json::array()}}},
            {"network", {{"kind", "deny"}}},
            {"permissionProfile", ""}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

Run helper(const json& s, const std::string& more_input = "", bool close_stdin = true) {
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n" + more_input;
  o.close_stdin = close_stdin;
  o.timeout = std::chrono::seconds(120);  // only ends a hang
  return Run{testing_support::run({TAMSEL_HELPER_BIN}, o)};
}

TEST(Oneshot, ResultLineCarriesTheCommandsOutcome) {
  auto run = helper(spec("oneshot", {"/bin/sh", "-c", "printf hi; printf 'o\\001\"\\\\' >&2; exit 3"}));
  EXPECT_EQ(run.r.exit_code, 0) << run.r.err;
  const std::string prefix = R"({"exitCode":3,"stdout":"hi","stderr":"o\u0001\"\\","durationMs":)";
  ASSERT_EQ(run.r.out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(run.r.out.back(), '\n');
  EXPECT_EQ(run.r.out.find('\n'), run.r.out.size() - 1);
}

TEST(Oneshot, InvalidUtf8BecomesReplacementCharacters) {
  auto run = helper(spec("oneshot", {"/usr/bin/printf", "a\\377b\\342\\202c\\303\\251"}));
  auto result = json::parse(run.r.out);
  EXPECT_EQ(result["stdout"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xC3\xA9");
}

TEST(Oneshot, BytesAfterTheSpecLineReachTheCommand) {
  auto run = helper(spec("oneshot", {"/bin/cat"}), "first\nsecond");
  EXPECT_EQ(json::parse(run.r.out)["stdout"], "first\nsecond");
}

// The helper's input, whether it ended with the spec line or goes on after
// the command has started, reaches the command and then ends for it.
TEST(Runners, InputThatEndsWithTheSpecOrComesLater) {
  // Ended with the spec: `cat` sees the end at once (a timeout would say 124).
  auto ended = helper(spec("oneshot", {"/bin/cat"}, {{"timeoutMs", 60000}}));
  EXPECT_EQ(json::parse(ended.r.out)["exitCode"], 0) << ended.r.out;
  EXPECT_EQ(json::parse(ended.r.out)["stdout"], "");

  testing_support::Child oneshot({TAMSEL_HELPER_BIN});
  ASSERT_TRUE(oneshot.write(spec("oneshot", {"/bin/cat"}).dump() + "\n"));
  ASSERT_TRUE(oneshot.write("later\n"));
  oneshot.close_stdin();
  auto line = oneshot.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["stdout"], "later\n");
  EXPECT_EQ(oneshot.wait(), 0);

  // Still open once the command runs (it says so first), then more, then the end.
  testing_support::Child agent({TAMSEL_HELPER_BIN});
  ASSERT_TRUE(agent.write(spec("run-agent", {"/bin/sh", "-c", "echo ready; cat; echo done"}).dump() + "\n"));
  EXPECT_EQ(agent.read_line(), "ready");
  ASSERT_TRUE(agent.write("later\n"));
  EXPECT_EQ(agent.read_line(), "later");
  agent.close_stdin();
  EXPECT_EQ(agent.read_line(), "done");
  EXPECT_EQ(agent.wait(), 0);
}

TEST(Oneshot, TimeoutEndsTheRunEvenWhenADescendantHoldsThePipes) {
  // The background sleep survives the kill and keeps stdout open.
  auto run = helper(spec("oneshot", {"/bin/sh", "-c", "sleep 30 & exec sleep 30"}, {{"timeoutMs", 200}}));
  ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
  EXPECT_EQ(json::parse(run.r.out)["exitCode"], 124);
  auto zero = helper(spec("oneshot", {"/bin/sleep", "5"}, {{"timeoutMs", 0}}));
  EXPECT_EQ(json::parse(zero.r.out)["exitCode"], 124);
  auto quick = helper(spec("oneshot", {"/bin/sh", "-c", "exit 7"}, {{"timeoutMs", 60000}}));
  EXPECT_EQ(json::parse(quick.r.out)["exitCode"], 7);
  auto killed = helper(spec("oneshot", {"/bin/sh", "-c", "kill -9 $$"}));
  EXPECT_EQ(json::parse(killed.r.out)["exitCode"], -1);
}

TEST(Runners, TimeoutsPastWhatTheClockHoldsMeanNoTimeout) {
  auto longest = helper(spec("oneshot", {"/bin/sleep", "1"}, {{"timeoutMs", UINT64_MAX}}));
  ASSERT_EQ(longest.r.exit_code, 0) << longest.r.err;
  EXPECT_EQ(json::parse(longest.r.out)["exitCode"], 0);
  auto first_too_far = helper(spec("oneshot", {"/bin/sleep", "0.2"}, {{"timeoutMs", 9223372036854ULL}}));
  EXPECT_EQ(json::parse(first_too_far.r.out)["exitCode"], 0);
  auto streamed = helper(spec("stream", {"/bin/sleep", "0.2"}, {{"timeoutMs", UINT64_MAX}}));
  ASSERT_FALSE(streamed.events().empty()) << streamed.r.err;
  EXPECT_EQ(streamed.events().back()["exitCode"], 0);
}

TEST(Oneshot, EnvironmentIsRebuiltFromTheSpec) {
  auto run = helper(spec(
      "oneshot", {"/usr/bin/env"},
      {{"env", {{"A", "1"}, {"npm_config_cache", "spec"}}}, {"sandboxBinDir", "/opt/t"}, {"pkgCacheDir", "/tmp/c"}}));
  std::string out = json::parse(run.r.out)["stdout"];
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < out.size();) {
    auto nl = out.find('\n', p);
    lines.push_back(out.substr(p, nl - p));
    p = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "A=1",
                       "PATH=/opt/t:/opt/t/node-dist/bin:/opt/t/python-dist/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                       "UV_CACHE_DIR=/tmp/c/uv",
                       "UV_PYTHON_INSTALL_DIR=/tmp/c/uv-python",
                       "npm_config_cache=/tmp/c/npm",
                       "npm_config_store_dir=/tmp/c/pnpm-store",
                   }));
}

TEST(Runners, ErrorsBeforeAndAtSpawn) {
  struct Case {
    std::string mode, err;
  } cases[] = {
      {"oneshot", "Error: failed to spawn sandbox-exec\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"stream", "Error: failed to spawn sandbox-exec\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"run-agent",
       "Error: failed to spawn sandboxed agent\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto missing_cwd = helper(spec(c.mode, {"/bin/true"}, {{"cwd", "/no/such/dir"}}));
    EXPECT_EQ(missing_cwd.r.err, c.err);
    EXPECT_EQ(missing_cwd.r.exit_code, 1);
    EXPECT_EQ(missing_cwd.r.out, "");
    auto empty = helper(spec(c.mode, {}));
    EXPECT_EQ(empty.r.err, "Error: argv must not be empty\n");
    EXPECT_EQ(empty.r.exit_code, 1);
  }
}

// A NUL would cut the text short, so that another command ran than the one
// the spec names: refused like a failed spawn, and nothing runs.
TEST(Runners, NulBytesAreRefusedBeforeAnythingRuns) {
  char tmpl[] = "/tmp/tamsel-nul-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string marker = dir + "/ran";
  const std::vector<std::string> touch = {"/bin/sh", "-c", "echo ran > " + marker};
  using namespace std::string_literals;
  struct Case {
    json extra;
    std::string field;
  } cases[] = {
      {{{"argv", {"/bin/sh\0x"s, "-c", "echo ran > " + marker}}}, "argv[0]"},
      {{{"argv", {"/bin/sh", "-c", "echo ran > " + marker, "a\0b"s}}}, "argv[3]"},
      {{{"env", {{"A\0B"s, "1"}}}}, "env key \"A\\0B\""},
      {{{"env", {{"A", "b\0c"s}}}}, "env value of \"A\""},
      {{{"cwd", "/\0tmp"s}}, "cwd"},
      {{{"policy", {{"readableRoots", json::array()}, {"writableRoots", {"/\0x"s}}}}}, "policy.writableRoots[0]"},
  };
  struct Mode {
    std::string name, context;
  } modes[] = {{"oneshot", "failed to spawn sandbox-exec"},
               {"stream", "failed to spawn sandbox-exec"},
               {"run-agent", "failed to spawn sandboxed agent"}};
  for (const auto& m : modes) {
    for (const auto& c : cases) {
      auto run = helper(spec(m.name, touch, c.extra));
      EXPECT_EQ(run.r.err,
                "Error: " + m.context + "\n\nCaused by:\n    nul byte found in provided data (" + c.field + ")\n")
          << m.name;
      EXPECT_EQ(run.r.exit_code, 1);
      EXPECT_EQ(run.r.out, "");
      EXPECT_FALSE(std::filesystem::exists(marker)) << m.name << " " << c.field;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Stream, EventsInOrderWithSortedKeys) {
  auto run = helper(spec("stream", {"/bin/sh", "-c", "echo $$; echo oops >&2; exit 3"}));
  ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
  auto ev = run.events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(run.r.out.substr(0, 12), R"({"childPid":)");
  EXPECT_EQ(ev.front()["type"], "started");
  std::string out, err;
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
    if (ev[i]["type"] == "stdout") out += ev[i]["data"];
    if (ev[i]["type"] == "stderr") err += ev[i]["data"];
  }
  EXPECT_EQ(out, std::to_string(ev.front()["childPid"].get<int>()) + "\n");  // the command's own pid
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(ev.back()["type"], "done");
  EXPECT_EQ(ev.back()["exitCode"], 3);
  auto last = run.r.out.rfind("{\"durationMs\":");
  EXPECT_NE(last, std::string::npos);
  EXPECT_NE(run.r.out.find(",\"exitCode\":3,\"type\":\"done\"}\n", last), std::string::npos);
}

// Each piece of output is written only once the event for the one before has
// come out, so the pieces reach the helper apart however loaded the machine.
TEST(Stream, SplitCharactersArriveWholeAndBadBytesAreReplaced) {
  testing_support::Child run({TAMSEL_HELPER_BIN});
  ASSERT_TRUE(
      run.write(spec("stream", {"/bin/sh", "-c",
                                "printf 'a\\342'; read x; printf '\\202\\254\\377z'; read x; printf '\\342\\202'"})
                    .dump() +
                "\n"));
  auto next = [&] {
    auto line = run.read_line(std::chrono::seconds(120));  // a limit that only ends a hang
    return line ? json::parse(*line) : json{{"type", "ended"}};
  };
  EXPECT_EQ(next()["type"], "started");
  std::vector<std::string> data;
  for (json e = next(); e["type"] != "done" && e["type"] != "ended"; e = next()) {
    if (e["type"] != "stdout") continue;
    data.push_back(e["data"]);
    if (data.size() < 3) { ASSERT_TRUE(run.write("\n")); }
  }
  EXPECT_EQ(data, (std::vector<std::string>{"a", "\xE2\x82\xAC\xEF\xBF\xBDz", "\xEF\xBF\xBD"}));
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0);
}

TEST(Stream, InputLinesLoseTheirCarriageReturns) {
  auto run = helper(spec("stream", {"/bin/cat"}), "one\r\ntwo");
  std::string out;
  for (auto& e : run.events())
    if (e["type"] == "stdout") out += e["data"];
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(run.events().back()["exitCode"], 0);
}

TEST(Stream, TimeoutReports124AndEndsDespiteADescendant) {
  auto run = helper(spec("stream", {"/bin/sh", "-c", "sleep 30 & exec sleep 30"}, {{"timeoutMs", 200}}));
  ASSERT_EQ(run.r.exit_code, 0);
  EXPECT_EQ(run.events().back()["exitCode"], 124);
}

TEST(Stream, PseudoTerminal) {
  auto run = helper(spec("stream", {"/bin/sh", "-c", "tty >/dev/null && echo is-a-tty; echo err >&2"}, {{"pty", true}}),
                    "", false);
  ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
  std::string out;
  for (auto& e : run.events()) {
    EXPECT_NE(e["type"], "stderr");
    if (e["type"] == "stdout") out += e["data"];
  }
  EXPECT_EQ(out, "is-a-tty\r\nerr\r\n");
  EXPECT_EQ(run.events().back()["type"], "done");
  EXPECT_EQ(run.events().back()["exitCode"], 0);
}

// The events of a stream run as they come, up to and with "done"; what the
// stdout events carried. The limits only end a hang, or output without end.
struct Streamed {
  std::string out;
  json done;
};
Streamed read_until_done(testing_support::Child& run) {
  Streamed s;
  while (s.out.size() < (std::size_t{64} << 20)) {
    auto line = run.read_line(std::chrono::seconds(120));
    if (!line) break;
    auto e = json::parse(*line);
    if (e["type"] == "stdout") s.out += e["data"].get<std::string>();
    if (e["type"] == "done") {
      s.done = e;
      break;
    }
  }
  return s;
}

// Bytes the command wrote before the watchdog killed it all reach a host
// that starts reading only once the helper has stopped waiting for more:
// seen as the helper letting go of the command's standard error, which a
// background process keeps open with nothing in it. Until then the stdout
// reader waits in its writes to the host, with the rest in the pipe.
TEST(Stream, OutputWrittenBeforeATimeoutReachesAHostThatReadsLate) {
  testing_support::TempDir dir;
  const std::string count = dir / "count";
  const std::string script =
      "exec 3<&0; cat <&3 >/dev/null & i=0; while [ $i -lt 20 ]; do printf '%4000s' ''; i=$((i+1)); echo $i > " +
      count + "; done; exec sleep 1000";
  testing_support::Child run({TAMSEL_HELPER_BIN});
  ASSERT_TRUE(run.write(spec("stream", {"/bin/sh", "-c", script}, {{"timeoutMs", 1000}}).dump() + "\n"));
  auto started = run.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(started);
  const auto pid = json::parse(*started)["childPid"].get<int>();
  std::error_code ec;
  const auto err_pipe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string fds = "/proc/" + std::to_string(run.pid()) + "/fd";
  auto helper_holds_it = [&] {
    for (const auto& e : std::filesystem::directory_iterator(fds, ec))
      if (std::filesystem::read_symlink(e.path(), ec) == err_pipe) return true;
    return false;
  };
  for (int i = 0; i < 24000 && helper_holds_it(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(helper_holds_it());

  auto got = read_until_done(run);
  EXPECT_EQ(got.done["exitCode"], 124) << got.done;
  int written = 0;
  std::ifstream(count) >> written;
  EXPECT_GT(written, 0);
  EXPECT_GE(got.out.size(), 4000u * static_cast<unsigned>(written)) << written << " pieces written";
  EXPECT_LE(got.out.size(), 80000u);
  EXPECT_EQ(got.out.find_first_not_of(' '), std::string::npos);
}

// A terminal run reports "done" when its command ends, with all the
// command's output, whatever a descendant that left the command's session
// does with the terminal: keep it open and wait (until the test lets it go,
// after "done"), or keep writing to it.
TEST(Stream, ATerminalRunEndsWithItsCommandWhateverDetachedDescendantsDo) {
  std::string lines;
  for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + "\r\n";
  const struct {
    const char* name;
    std::string descendant;
  } cases[] = {{"waits", "sh -c 'echo $$ > up; read x < gate'"}, {"writes", "sh -c 'echo $$ > up; exec yes'"}};
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "up").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "gate").c_str(), 0600), 0);
    const std::string script = "cd " + dir.path() + "; for i in $(seq 1 300); do echo line $i; done; setsid -f " +
                               c.descendant + "; read bg < up; echo $bg > bg";
    testing_support::Child run({TAMSEL_HELPER_BIN});
    ASSERT_TRUE(
        run.write(spec("stream", {"/bin/sh", "-c", script}, {{"pty", true}, {"timeoutMs", 600000}}).dump() + "\n"));
    auto got = read_until_done(run);
    EXPECT_EQ(got.done["exitCode"], 0) << c.name << " " << got.done;
    EXPECT_EQ(got.out.substr(0, lines.size()), lines) << c.name;
    pid_t bg = 0;
    std::ifstream(dir / "bg") >> bg;
    ASSERT_GT(bg, 0) << c.name;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, bg, 0));
    if (std::string(c.name) == "waits") {
      // Still there at "done": let go only now.
      ASSERT_GE(pidfd, 0);
      pollfd p{pidfd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0) << "the descendant ended before \"done\"";
      std::ofstream(dir / "gate") << "\n";
    }
    EXPECT_EQ(run.wait(), 0) << c.name;
    if (pidfd >= 0) {
      // The writer ends too once the helper's terminal is gone.
      pollfd p{pidfd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 120000), 1) << c.name;
      close(pidfd);
    }
  }
}

// A background process that writes as fast as it can once the command has
// ended (killed by the watchdog, or ended by itself where the run does not
// wait for its descendants) does not hold the run: what the output held
// then is passed on, and the run ends. Under the watchdog the writer starts
// when the command is killed (its FIFO's only writer goes).
TEST(Runners, ADescendantThatKeepsWritingDoesNotHoldTheRun) {
  testing_support::TempDir dir;
  const std::string after_the_kill =
      "cd " + dir.path() + "; mkfifo f; (read x < f; yes >&2 & exec yes) & exec 6>f; exec sleep 1000";
  const struct {
    const char* mode;
    std::string script;
    json extra;
  } cases[] = {
      {"oneshot", after_the_kill, {{"timeoutMs", 1000}}},
      {"stream", after_the_kill, {{"timeoutMs", 1000}}},
      {"run-agent", "yes & yes >&2 & echo hi", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "f");
    auto run = helper(spec(c.mode, {"/bin/sh", "-c", c.script}, c.extra));
    EXPECT_FALSE(run.r.timed_out) << c.mode;
    EXPECT_EQ(run.r.exit_code, 0) << c.mode << " " << run.r.err.substr(0, 200);
    if (std::string(c.mode) == "oneshot") {
      EXPECT_EQ(json::parse(run.r.out)["exitCode"], 124);
    } else if (std::string(c.mode) == "stream") {
      EXPECT_EQ(run.events().back()["exitCode"], 124);
    } else {
      EXPECT_NE(run.r.out.find("hi\n"), std::string::npos);
    }
  }
}

// What a command leaves running outlives a run that ended as it should
// (only a helper that is ended takes it along). Its output seen whole, the
// helper has let go of everything.
TEST(Runners, WhatTheCommandLeftRunningOutlivesACompletedRun) {
  const std::string script = "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!";
  for (const char* mode : {"oneshot", "stream", "run-agent"}) {
    auto run = helper(spec(mode, {"/bin/sh", "-c", script}));
    ASSERT_EQ(run.r.exit_code, 0) << mode;
    std::string out = run.r.out;
    if (std::string(mode) == "oneshot") out = json::parse(run.r.out)["stdout"];
    if (std::string(mode) == "stream") out = run.events()[1]["data"];
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(out), 0));
    ASSERT_GE(pidfd, 0) << mode;
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << mode;
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
  }
}

TEST(RunAgent, PassesBytesThroughAndExitsWithTheCommandsStatus) {
  for (std::string mode : {"run-agent", "raw-stream"}) {
    auto run = helper(spec(mode, {"/bin/sh", "-c", "cat; printf '\\377no newline'; printf e >&2; exit 3"}), "in\n");
    EXPECT_EQ(run.r.out, "in\n\xFFno newline") << mode;
    EXPECT_EQ(run.r.err, "e");
    EXPECT_EQ(run.r.exit_code, 3);
  }
  auto killed = helper(spec("run-agent", {"/bin/sh", "-c", "kill -9 $$"}));
  EXPECT_EQ(killed.r.exit_code, 255);
  // A background process keeps stdout open; the helper still ends soon after.
  auto bg = helper(spec("raw-stream", {"/bin/sh", "-c", "sleep 30 & echo hi"}));
  EXPECT_EQ(bg.r.out, "hi\n");
  EXPECT_EQ(bg.r.exit_code, 0);
  EXPECT_FALSE(bg.r.timed_out);
}

}  // namespace
