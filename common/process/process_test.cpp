#include "common/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/fixtures.hpp"

namespace process {
namespace {

using file::UniqueFd;

// Bounds no well-behaved child of these tests comes near: a limit on a wait
// only ends a hang.
const Bounds kGenerous{Clock::now() + std::chrono::minutes(10), std::size_t{64} << 20};

// Runs `command` with the given input and pipes on 1 and 2 (unless the plan
// already names them), and waits for it: what it wrote and how it ended.
struct Ran {
  Output output;
  Exit exit;
};
Ran run(Command command, std::string_view input = {}) {
  auto in = make_pipe(), out = make_pipe(), err = make_pipe();
  EXPECT_TRUE(in && out && err);
  auto names = [&](int n) {
    for (const auto& d : command.descriptors)
      if (d.number == n) return true;
    return false;
  };
  if (!names(0)) command.descriptors.push_back(Descriptor::copy_of(0, in->read.get()));
  if (!names(1)) command.descriptors.push_back(Descriptor::copy_of(1, out->write.get()));
  if (!names(2)) command.descriptors.push_back(Descriptor::copy_of(2, err->write.get()));
  auto child = spawn(command);
  EXPECT_TRUE(child) << (child ? "" : common::chain_text(child.error()));
  if (!child) return {};
  in->read.reset();
  out->write.reset();
  err->write.reset();
  auto output = communicate(std::move(in->write), input, std::move(out->read), std::move(err->read), kGenerous);
  EXPECT_TRUE(output);
  auto exit = child->wait();
  EXPECT_TRUE(exit);
  return {output ? *output : Output{}, exit ? *exit : Exit{}};
}

Command sh(const std::string& script) { return Command{.argv = {"/bin/sh", "-c", script}}; }

// `script` started with the null device for input and a pipe each on 1 and
// 2: the child and the pipes' read ends.
struct Started {
  Child child;
  UniqueFd out;
  UniqueFd err;
};
std::optional<Started> sh_with_pipes(const std::string& script) {
  auto out = make_pipe(), err = make_pipe();
  if (!out || !err) return std::nullopt;
  auto child = spawn(Command{.argv = {"/bin/sh", "-c", script},
                             .descriptors = {Descriptor::null(0), Descriptor::copy_of(1, out->write.get()),
                                             Descriptor::copy_of(2, err->write.get())}});
  if (!child) return std::nullopt;
  return Started{std::move(*child), std::move(out->read), std::move(err->read)};
}

TEST(ProcessSpawn, TheChildHasTheDescriptorsOfItsPlanAndNoOther) {
  // Held open without close-on-exec: a plain spawn would hand it on.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  const std::string stray_path = "/proc/self/fd/" + std::to_string(stray.get());
  auto side = make_pipe();
  ASSERT_TRUE(side);

  struct Case {
    const char* name;
    std::vector<Descriptor> plan;
    std::string script;
    std::string out;
  } cases[] = {
      {"a pipe at 5, 3 and 4 closed",
       {Descriptor::copy_of(5, side->write.get())},
       "echo five >&5; for n in 3 4; do if (: >&$n) 2>/dev/null; then echo \"$n open\"; fi; done; "
       "[ -e " +
           stray_path + " ] && echo stray; echo done",
       "done\n"},
      {"standard input from the null device", {Descriptor::null(0)}, "wc -c; echo done", "0\ndone\n"},
  };
  for (auto& c : cases) {
    auto ran = run(Command{.argv = {"/bin/sh", "-c", c.script}, .descriptors = c.plan});
    EXPECT_EQ(ran.output.out, c.out) << c.name;
    EXPECT_EQ(ran.exit.code, 0) << c.name;
  }
  side->write.reset();
  char got[16] = {};
  EXPECT_EQ(::read(side->read.get(), got, sizeof got), 5);
  EXPECT_STREQ(got, "five\n");

  // Two numbers exchanged: each copy is taken before either is placed.
  auto a = make_pipe(), b = make_pipe();
  ASSERT_TRUE(a && b);
  auto child =
      spawn(Command{.argv = {"/bin/sh", "-c", "echo on-one; echo on-two >&2"},
                    .descriptors = {Descriptor::copy_of(1, b->write.get()), Descriptor::copy_of(2, a->write.get())}});
  ASSERT_TRUE(child);
  a->write.reset();
  b->write.reset();
  auto output = communicate({}, {}, std::move(a->read), std::move(b->read), kGenerous);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "on-two\n");
  EXPECT_EQ(output->err, "on-one\n");
  ASSERT_TRUE(child->wait());
}

TEST(ProcessSpawn, EnvironmentDirectoryAndSession) {
  Command env{.argv = {"/usr/bin/env"},
              .environment = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}}};
  EXPECT_EQ(run(env).output.out, "A=1\nB=two words\n");

  testing_support::TempDir dir;
  dir.write("tool", "#!/bin/sh\npwd\n");
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0755), 0);
  Command relative{.argv = {"./tool"}, .directory = dir.path()};
  EXPECT_EQ(run(relative).output.out, dir.path() + "\n");

  // Field 6 of the stat line is the session: its own pid in a new one,
  // the caller's otherwise.
  Command session = sh("echo $$; cut -d' ' -f6 /proc/$$/stat");
  session.new_session = true;
  auto ran = run(session);
  auto lines = ran.output.out;
  ASSERT_NE(lines.find('\n'), std::string::npos);
  EXPECT_EQ(lines.substr(lines.find('\n') + 1), lines.substr(0, lines.find('\n') + 1));
  EXPECT_EQ(run(sh("cut -d' ' -f6 /proc/$$/stat")).output.out, std::to_string(::getsid(0)) + "\n");

  Command found{.argv = {"env"}, .search_path = true, .environment = std::map<std::string, std::string>{{"C", "3"}}};
  EXPECT_EQ(run(found).output.out, "C=3\n");
}

TEST(ProcessSpawn, TheChildStartsWithDefaultSignalsWhateverTheCallerIgnoresOrBlocks) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  auto ran = run(Command{.argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
  // Masks in hexadecimal, bit n-1 for signal n. glibc ignores its own two
  // real-time signals (32, 33) in every spawned child; the standard ones
  // are what the caller could hand on.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(ran.output.out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << ran.output.out;
  constexpr unsigned long long standard = (1ULL << 31) - 1;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & standard, 0u);
}

TEST(ProcessSpawn, AFailureToStartIsTheSystemsErrorWithItsErrno) {
  testing_support::TempDir dir;
  dir.write("plain", "#!/bin/sh\n");
  // A PATH of the test's own: a directory there that the user may not
  // search would make a missing name "Permission denied".
  testing_support::ScopedEnv path("PATH", dir.path());
  struct Case {
    const char* name;
    Command command;
    int errnum;
  } cases[] = {
      {"missing program", Command{.argv = {dir / "missing"}}, ENOENT},
      {"not executable", Command{.argv = {dir / "plain"}}, EACCES},
      {"not on the path", Command{.argv = {"tamsel-no-such-program"}, .search_path = true}, ENOENT},
      {"missing directory", Command{.argv = {"/bin/true"}, .directory = dir / "gone"}, ENOENT},
      {"no argv", Command{}, EINVAL},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.command);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().raw_os_error(), c.errnum) << c.name;
    EXPECT_EQ(child.error().message(), common::os_error(c.errnum).message()) << c.name;
  }
  auto missing = spawn(Command{.argv = {dir / "missing"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(common::chain_text(std::move(missing).error().context("starting the tool")),
            "starting the tool: No such file or directory (os error 2)");
}

TEST(ProcessSpawn, NamesAreLookedUpOnlyInAbsolutePathEntries) {
  // A program of that name in the working directory, and one on an absolute entry.
  testing_support::TempDir here, bin;
  for (auto* d : {&here, &bin}) {
    d->write("tamsel-probe-tool", "#!/bin/sh\necho " + d->path() + "\n");
    ASSERT_EQ(::chmod((*d / "tamsel-probe-tool").c_str(), 0755), 0);
  }
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> runs;  // none: no program found
  } cases[] = {
      {"empty", "", std::nullopt},
      {"an empty entry", ":/nonexistent", std::nullopt},
      {"a trailing empty entry", "/nonexistent:", std::nullopt},
      {"a relative entry", ".", std::nullopt},
      {"a relative entry before an absolute one", ".:" + bin.path(), bin.path()},
      {"an empty entry before an absolute one", "::" + bin.path(), bin.path()},
  };
  for (const auto& c : cases) {
    testing_support::ScopedEnv path("PATH", c.path);
    Command command{.argv = {"tamsel-probe-tool"}, .search_path = true, .directory = here.path()};
    if (!c.runs) {
      auto child = spawn(command);
      ASSERT_FALSE(child) << c.name;
      EXPECT_EQ(child.error().raw_os_error(), ENOENT) << c.name;
      continue;
    }
    EXPECT_EQ(run(command).output.out, *c.runs + "\n") << c.name;
  }
}

TEST(ProcessSpawn, AnArgumentOrEnvironmentHoldingNulIsRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    Command command;
  } cases[] = {
      {"an argument", Command{.argv = {"/bin/echo", "cut\0short"s}}},
      {"the program", Command{.argv = {"/bin/echo\0x"s}}},
      {"an environment value", Command{.argv = {"/usr/bin/env"},
                                       .environment = std::map<std::string, std::string>{{"A",
                                                                                          "1\0"
                                                                                          "2"s}}}},
      {"the directory", Command{.argv = {"/bin/true"}, .directory = "/\0tmp"s}},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.command);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().raw_os_error(), EINVAL) << c.name;
    EXPECT_NE(common::chain_text(child.error()).find("NUL"), std::string::npos) << c.name;
  }
}

// cat, which ends only when its input does: the input's write end is the
// caller's to hold or close.
common::Result<Child> cat_reading(Pipe& in) {
  auto child =
      spawn(Command{.argv = {"/bin/cat"}, .descriptors = {Descriptor::copy_of(0, in.read.get()), Descriptor::null(1)}});
  in.read.reset();
  return child;
}

TEST(ProcessWait, ADeadlineThatPassesLeavesTheChildRunning) {
  auto in = make_pipe();
  ASSERT_TRUE(in);
  auto child = cat_reading(*in);
  ASSERT_TRUE(child);
  for (auto deadline :
       {Clock::now() - std::chrono::seconds(1), Clock::now(), Clock::now() + std::chrono::milliseconds(20)}) {
    auto waited = child->wait_until(deadline);
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
  }
  ASSERT_TRUE(child->kill(SIGKILL));
  auto ended = child->wait_until(Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_FALSE((*ended)->code);
  // Waited for: a second wait answers at once, a signal reaches nobody.
  auto again = child->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
  auto late = child->kill(SIGTERM);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().raw_os_error(), ESRCH);

  // Input closed: cat ends long before a deadline an hour away.
  auto in2 = make_pipe();
  ASSERT_TRUE(in2);
  auto quick = cat_reading(*in2);
  ASSERT_TRUE(quick);
  in2->write.reset();
  auto exited = quick->wait_until(Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(exited && *exited);
  EXPECT_TRUE((*exited)->success());
}

// Waited for without being reaped, the child keeps its pid (a zombie), and
// says how it ended as often as asked, until a real wait takes it.
TEST(ProcessWait, AnUnreapedWaitKeepsThePidUntilTheRealWait) {
  struct Case {
    std::string script;
    std::optional<int> code;
    int signal;
  } cases[] = {{"exit 3", 3, 0}, {"kill -KILL $$", std::nullopt, SIGKILL}};
  for (const auto& c : cases) {
    auto child = spawn(sh(c.script));
    ASSERT_TRUE(child);
    for (int i = 0; i < 2; ++i) {
      auto ended = child->wait_unreaped();
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->code, c.code) << c.script;
      EXPECT_EQ(ended->signal, c.signal) << c.script;
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
      EXPECT_EQ(info.si_pid, child->pid()) << "reaped already";
    }
    auto reaped = child->wait();
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->code, c.code);
  }
}

TEST(ProcessCommunicate, BothPipesReadTogetherWhileTheInputIsWritten) {
  // More than a pipe holds on each stream, and input echoed back: a reader
  // that took one stream at a time would wait for ever.
  const std::string input(1 << 20, 'x');
  auto ran = run(sh("tee /dev/stderr; head -c 300000 /dev/zero >&2; exit 3"), input);
  EXPECT_EQ(ran.output.out, input);
  EXPECT_EQ(ran.output.err, input + std::string(300000, '\0'));
  EXPECT_TRUE(ran.output.input_taken);
  EXPECT_EQ(ran.exit.code, 3);
  EXPECT_FALSE(ran.exit.success());

  // A child that reads nothing: the writing ends, it does not block.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  auto refused = run(sh("exec 0<&-; echo gone"), input);
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(refused.output.out, "gone\n");
  EXPECT_FALSE(refused.output.input_taken);
}

TEST(ProcessCommunicate, ADeadlineAndAByteLimitEndTheReading) {
  // Output kept open by a child that never ends, or written without end:
  // each ends the reading with its own errno, the child left to the caller.
  struct Case {
    const char* name;
    std::string script;
    Bounds bounds;
    int errnum;
  } cases[] = {
      {"output never closed", "echo started; exec sleep 600",
       Bounds{Clock::now() + std::chrono::milliseconds(200), 1 << 20}, ETIMEDOUT},
      {"output without end", "exec cat /dev/zero", Bounds{Clock::now() + std::chrono::minutes(10), 1 << 20}, EFBIG},
      {"errors without end", "exec cat /dev/zero >&2", Bounds{Clock::now() + std::chrono::minutes(10), 1 << 20}, EFBIG},
  };
  for (auto& c : cases) {
    auto started = sh_with_pipes(c.script);
    ASSERT_TRUE(started) << c.name;
    auto& [child, out, err] = *started;
    auto output = communicate({}, {}, std::move(out), std::move(err), c.bounds);
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().raw_os_error(), c.errnum) << c.name;
    // The caller ends it (a writer may already have met the closed pipe).
    (void)child.kill(SIGKILL);
    ASSERT_TRUE(child.wait());
  }
}

TEST(ProcessFinish, OneDeadlineForTheAnswerAndTheEndAndTheChildsEndEndsTheReading) {
  // How each child meets the bounds: the answer kept when it arrived whole,
  // the child killed and waited for whenever it outlasts them.
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds deadline;
    int overrun;
    bool complete;
    std::string out;
  } cases[] = {
      {"ends by itself", "echo answer; exit 3", std::chrono::minutes(10), 0, true, "answer\n"},
      {"closes its output and stays", "echo answer; exec >&- 2>&-; exec sleep 600", std::chrono::milliseconds(300),
       ETIMEDOUT, true, "answer\n"},
      {"keeps its output and stays", "echo started; exec sleep 600", std::chrono::milliseconds(300), ETIMEDOUT, false,
       ""},
      {"writes without end", "exec cat /dev/zero", std::chrono::minutes(10), EFBIG, false, ""},
  };
  for (auto& c : cases) {
    auto started = sh_with_pipes(c.script);
    ASSERT_TRUE(started) << c.name;
    auto& [child, out, err] = *started;
    auto run = finish(child, {}, {}, std::move(out), std::move(err), Bounds{Clock::now() + c.deadline, 1 << 20});
    ASSERT_TRUE(run) << c.name << ": " << common::chain_text(run.error());
    EXPECT_EQ(run->overrun, c.overrun) << c.name;
    EXPECT_EQ(run->output_complete, c.complete) << c.name;
    if (c.complete) { EXPECT_EQ(run->output.out, c.out) << c.name; }
    // Killed (a writer may meet its closed pipe first).
    if (c.overrun == ETIMEDOUT) { EXPECT_EQ(run->exit.signal, SIGKILL) << c.name; }
    if (c.overrun == EFBIG) { EXPECT_NE(run->exit.signal, 0) << c.name; }
    if (c.overrun == 0) { EXPECT_EQ(run->exit.code, 3) << c.name; }
    // Waited for already.
    EXPECT_FALSE(child.kill(SIGTERM)) << c.name;
  }
}

TEST(ProcessFinish, AnAnswerIsWholeWhenTheChildEndsWhateverItsDescendantsHoldOpen) {
  // The child answers and ends at once; what it started holds its output and
  // its input for ten minutes, in its group or in a session of its own. Only
  // the deadline would end a wait for them.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  for (std::string start : {"sleep 600 &", "setsid sleep 600 &"}) {
    auto in = make_pipe(), out = make_pipe();
    ASSERT_TRUE(in && out);
    auto child = spawn(Command{.argv = {"/bin/sh", "-c", start + " echo $!; read line; echo answer; exit 0"},
                               .descriptors = {Descriptor::copy_of(0, in->read.get()),
                                               Descriptor::copy_of(1, out->write.get()), Descriptor::null(2)}});
    ASSERT_TRUE(child) << start;
    in->read.reset();
    out->write.reset();
    auto run = finish(*child, std::move(in->write), "request\n", std::move(out->read), {}, kGenerous);
    ASSERT_TRUE(run) << start;
    EXPECT_EQ(run->overrun, 0) << start;
    EXPECT_TRUE(run->output_complete) << start;
    EXPECT_TRUE(run->output.input_taken) << start;
    EXPECT_TRUE(run->exit.success()) << start;
    auto newline = run->output.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << start;
    EXPECT_EQ(run->output.out.substr(newline + 1), "answer\n") << start;
    // Not this process's child: its group or session is its own, so only it is signalled.
    pid_t left = std::stoi(run->output.out.substr(0, newline));
    EXPECT_EQ(::kill(left, SIGKILL), 0) << start;
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace process
