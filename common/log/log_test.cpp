#include "common/log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// A pipe whose read end never blocks: what a sink has written so far.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  int writer() const { return fds[1]; }
  std::string take() {
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits until something arrives or `timeout_ms` passes.
  std::string wait_take(int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    return take();
  }
};

logging::Event info_event(std::string message) { return {logging::Level::Info, "t", std::move(message), {}}; }

TEST(Log, StderrSinkGathersLinesUntilAnErrorOrTheByteBound) {
  Pipe pipe;
  logging::StderrSink sink(logging::Level::Info, pipe.writer(), {.max_bytes = 256, .max_delay = std::chrono::hours(1)});
  sink.write(info_event("one"));
  sink.write(info_event("two"));
  EXPECT_EQ(pipe.take(), "");
  sink.write({logging::Level::Error, "t", "broke", {}});
  EXPECT_EQ(pipe.wait_take(10'000), "INFO t: one\nINFO t: two\nERROR t: broke\n");

  std::size_t written = 0;
  while (written < 256) {
    EXPECT_EQ(pipe.take(), "") << "written before the bound, after " << written << " bytes";
    sink.write(info_event(std::string(40, 'x')));
    written += std::string_view("INFO t: \n").size() + 40;
  }
  EXPECT_EQ(pipe.wait_take(10'000).size(), written);

  sink.write(info_event("last"));
  sink.flush();
  EXPECT_EQ(pipe.take(), "INFO t: last\n");
}

TEST(Log, StderrSinkWritesALoneLineAfterTheDelayAndOnDestruction) {
  Pipe pipe;
  {
    logging::StderrSink sink(logging::Level::Info, pipe.writer(), {.max_delay = std::chrono::milliseconds(20)});
    sink.write(info_event("soon"));
    EXPECT_EQ(pipe.wait_take(10'000), "INFO t: soon\n");
    sink.write(info_event("again"));
    EXPECT_EQ(pipe.wait_take(10'000), "INFO t: again\n");
  }
  {
    logging::StderrSink sink(logging::Level::Info, pipe.writer(), {.max_delay = std::chrono::hours(1)});
    sink.write(info_event("at the end"));
  }
  EXPECT_EQ(pipe.take(), "INFO t: at the end\n");
}

// Nobody reads the descriptor: logging goes on without waiting, what does
// not fit is dropped and counted, and once the reader is back the count is
// written after the lines that were kept.
TEST(Log, StderrSinkNeverWaitsForAnUnreadDescriptor) {
  Pipe pipe;
  {
    logging::StderrSink sink(logging::Level::Info, pipe.writer(),
                             {.max_delay = std::chrono::milliseconds(1),
                              .max_queued_bytes = 64 * 1024,
                              .flush_patience = std::chrono::milliseconds(50)});
    // Several times what the pipe and the queue hold together.
    const std::string line(200, 'x');
    for (int i = 0; i < 5000; ++i) sink.write(info_event(line));
    sink.write_text("a diagnostic");
    EXPECT_GT(sink.dropped_lines(), 0u);
    // The writer is stuck: a flush gives up instead of waiting with it.
    sink.flush();
    // Reading again, every line comes out: kept, or counted as dropped.
    std::string all;
    auto occurrences = [&](std::string_view needle) {
      std::size_t n = 0;
      for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
      return n;
    };
    auto accounted = [&] {
      const auto lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
      return lines - occurrences("lines dropped") + sink.dropped_lines();
    };
    for (int i = 0; i < 400 && accounted() != 5001; ++i) all += pipe.wait_take(50);
    EXPECT_EQ(accounted(), 5001u);
    EXPECT_GE(occurrences("WARN logging: "), 1u);
    EXPECT_EQ(occurrences(" log lines dropped: the output was not taking them\n"), occurrences("WARN logging: "));
  }
}

TEST(Log, TextLinesKeepTheirPlaceAmongEvents) {
  Pipe pipe;
  logging::StderrSink sink(logging::Level::Info, pipe.writer(), {.max_delay = std::chrono::hours(1)});
  sink.write(info_event("one"));
  sink.write_text("tool: a line of its own");
  sink.write(info_event("two"));
  sink.flush();
  EXPECT_EQ(pipe.take(), "INFO t: one\ntool: a line of its own\nINFO t: two\n");
  logging::ScopedCapture capture;
  logging::print_line("captured");
  EXPECT_EQ(capture.sink().messages(""), std::vector<std::string>{"captured"});
}

// A report's lines, the empty one between its parts included, each a line
// of its own; a text whose last line has no line end loses nothing.
TEST(Log, PrintLinesSplitsATextAtItsLineEnds) {
  const struct {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"Error: a\n\nCaused by:\n    b\n", {"Error: a", "", "Caused by:", "    b"}},
      {"one\ntwo", {"one", "two"}},
      {"\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    logging::print_lines(c.text);
    EXPECT_EQ(capture.sink().messages(""), c.lines) << c.text;
  }
  Pipe pipe;
  auto sink = std::make_shared<logging::StderrSink>(logging::Level::Info, pipe.writer(),
                                                    logging::BufferLimits{.max_delay = std::chrono::hours(1)});
  auto previous = logging::set_sink(sink);
  logging::print_lines(cases[0].text);
  sink->flush();
  logging::set_sink(previous);
  EXPECT_EQ(pipe.take(), cases[0].text);
}

// The parent's gathered lines are written once, by the parent; the child's
// own reach the pipe when it leaves through exit.
TEST(Log, StderrSinkForkedChildWritesOnlyItsOwnLinesAtExit) {
  Pipe pipe;
  auto sink = std::make_shared<logging::StderrSink>(logging::Level::Info, pipe.writer(),
                                                    logging::BufferLimits{.max_delay = std::chrono::hours(1)});
  auto previous = logging::set_sink(sink);
  logging::log(logging::Level::Info, "t", "parent before fork");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logging::log(logging::Level::Info, "t", "child");
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(pipe.take(), "INFO t: child\n");
  logging::flush();
  EXPECT_EQ(pipe.take(), "INFO t: parent before fork\n");
  logging::set_sink(previous);
}

TEST(Log, CaptureSeesEventsAndRestoresThePreviousSink) {
  auto outer = std::make_shared<logging::CaptureSink>();
  auto previous = logging::set_sink(outer);
  {
    logging::ScopedCapture capture;
    logging::logf(logging::Level::Debug, "mod::a", "x={}", 1);
    logging::emit({logging::Level::Info, "t", "", {{"k", std::string("v")}, {"n", std::monostate{}}}});
    auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "x=1");
    EXPECT_EQ(events[0].target, "mod::a");
    EXPECT_EQ(logging::render_line(events[1]), "INFO t: k=v n=");
  }
  logging::log(logging::Level::Warn, "t", "after");
  EXPECT_EQ(outer->messages(), std::vector<std::string>{"after"});
  logging::set_sink(previous);
}

TEST(Log, EscapeNeutralisesEverythingThatCouldForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.com", "example.com"},
      {"a\nb", "a\\nb"},
      {"a\r\tb", "a\\r\\tb"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\\xff"},
      {"\xe2\x80\xa8", "\\u{2028}"},
      {"\xc2\x85", "\\u{85}"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::escape(c.in), c.out) << c.in;
}

TEST(Log, PlainLinesNeverCarryRawControlCharacters) {
  logging::Event e{logging::Level::Warn, "t", "a\nb", {{"f", std::string("c\rd")}}};
  EXPECT_EQ(logging::render_line(e), "WARN t: a\\u{a}b f=c\\u{d}d");
}

TEST(Log, RedactUrlDropsCredentialsQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@example.com/path?token=x#frag", "https://example.com/path"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"http://u@h", "http://h"},
      {"/relative?q=1", "/relative"},
      {"socks5h://a:b@[::1]:1080", "socks5h://[::1]:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::redact_url(c.in), c.out) << c.in;
}

}  // namespace
