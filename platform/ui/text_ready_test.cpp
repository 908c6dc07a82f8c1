// Text laid out under a per-user process limit: each text is laid out and
// drawn, or refused with std::system_error; none ends the process, whichever
// of the threads Pango starts for the fonts a text meets is the one refused.

#include <cairo.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/text_ready.hpp"

namespace ui {
namespace {

constexpr const char* kLimitVariable = "TEXT_READY_TEST_LIMIT";
constexpr const char* kHiddenTasksVariable = "TEXT_READY_TEST_HIDDEN_TASKS";

// Texts that meet many font patterns: sizes, weights and slants, scripts
// whose languages differ, characters that fall to other DejaVu fonts, emoji
// and characters no font has (drawn as boxes), ellipses and empty lines.
struct Case {
  const char* text;
  Font font;
  double width;
  LineBreakMode mode;
};
std::vector<Case> cases() {
  return {
      {"hello", Font::systemFont(13), 0, LineBreakMode::wordWrapping},
      {"hello", Font::systemFont(14, FontWeight::bold), 0, LineBreakMode::wordWrapping},
      {"привет мир", Font::systemFont(15), 0, LineBreakMode::wordWrapping},
      {"مرحبا بالعالم", Font::systemFont(16), 0, LineBreakMode::wordWrapping},
      {"漢字かな", Font::systemFont(17), 0, LineBreakMode::wordWrapping},
      {"a 😀 b ☺️ #️⃣", Font::systemFont(18), 0, LineBreakMode::wordWrapping},
      {"привет привет привет привет", Font::systemFont(19), 30, LineBreakMode::truncatingTail},
      {"∮ E⋅da = Q ⠊⠀ ᚠᛇᚻ ქართული ᐊᓕᒍ ℵ 𝔄", Font::monospacedSystemFont(20, FontWeight::light), 0,
       LineBreakMode::wordWrapping},
      {"mixed עברית and ελληνικά and ไทย", Font::systemFont(21, FontWeight::semibold), 40,
       LineBreakMode::truncatingMiddle},
      {"\n\nempty lines\n\n", Font::systemFont(22), 0, LineBreakMode::wordWrapping},
  };
}

// Run in a process of its own (below): as a user of its own under the limit,
// lays each text out and draws it; prints how many were refused.
void layOutUnderLimit(int limit) {
  const uid_t uid = 3'200'000 + static_cast<uid_t>(getppid() % 10'000) * 100 + static_cast<uid_t>(limit);
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) std::_Exit(3);
  const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (setrlimit(RLIMIT_NPROC, &bound) != 0) std::_Exit(4);
  int refused = 0;
  try {
    prepareTextLayout();
  } catch (const std::system_error&) { ++refused; }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(surface);
  for (const auto& c : cases()) {
    try {
      TextLayoutOptions options;
      options.width = c.width;
      options.lineBreakMode = c.mode;
      TextLayout layout(c.text, c.font, Color::labelColor(), options);
      layout.drawAtOrigin(cr);
      (void)fontMetrics(c.font);
    } catch (const std::system_error&) { ++refused; }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  std::printf("refused %d\n", refused);
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs this test binary again, with `variable` set, in a process of its own
// (one thread, nothing laid out yet); what it printed after gtest's own lines,
// or how it ended when it did not end well.
std::string runAgain(const std::string& variable, const char* filter) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    putenv(const_cast<char*>(variable.c_str()));
    const std::string option = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "text_ready_test", option.c_str(), nullptr);
    std::_Exit(5);
  }
  close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "not waited for";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "status " + std::to_string(WEXITSTATUS(status));
  const std::size_t last = said.rfind('\n', said.size() >= 2 ? said.size() - 2 : 0);
  return last == std::string::npos ? said : said.substr(last + 1);
}

TEST(TextUnderThreadLimit, EveryTextIsLaidOutOrRefusedAndNoneEndsTheProcess) {
  if (const char* limit = std::getenv(kLimitVariable)) layOutUnderLimit(std::atoi(limit));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as users of its own";
  int allLaidOut = 0;
  for (int limit = 1; limit <= 12; ++limit) {
    const std::string said =
        runAgain(std::string(kLimitVariable) + "=" + std::to_string(limit), "TextUnderThreadLimit.Every*");
    EXPECT_EQ(said.rfind("refused ", 0), 0u) << "limit " << limit << ": " << said;
    if (said == "refused 0\n") ++allLaidOut;
  }
  // The limits are high enough, at the top, for every text to be laid out.
  EXPECT_GT(allLaidOut, 0);
}

// Run in a process of its own (below): in a mount namespace of its own where
// its own /proc/self/task cannot be read (a folder over it), under a process
// limit or none, lays a text out; prints whether it was refused.
void layOutWithHiddenTasks(bool limited) {
  const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", tasks.c_str(), "tmpfs", 0, nullptr) != 0)
    std::_Exit(3);
  const rlimit bound{limited ? 4096 : RLIM_INFINITY, limited ? 4096 : RLIM_INFINITY};
  if (setrlimit(RLIMIT_NPROC, &bound) != 0) {
    std::printf("no such limit here\n");  // no raising a hard limit without the right
    std::fflush(stdout);
    std::_Exit(0);
  }
  try {
    TextLayout layout("hello", Font::systemFont(13), Color::labelColor());
    std::printf("laid out\n");
  } catch (const std::system_error&) { std::printf("refused\n"); }
  std::fflush(stdout);
  std::_Exit(0);
}

// Whether the threads that made room were let go of cannot be read: with a
// limit for them to count against, the text is refused; with none, nothing
// needs to be read.
TEST(TextUnderThreadLimit, RoomThatCannotBeCheckedIsRefused) {
  if (const char* limited = std::getenv(kHiddenTasksVariable)) layOutWithHiddenTasks(std::atoi(limited) != 0);
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const struct {
    bool limited;
    const char* expected;
  } rows[] = {{true, "refused\n"}, {false, "laid out\n"}};
  for (const auto& row : rows) {
    const std::string said =
        runAgain(std::string(kHiddenTasksVariable) + "=" + (row.limited ? "1" : "0"), "TextUnderThreadLimit.Room*");
    if (!row.limited && said == "no such limit here\n") continue;
    EXPECT_EQ(said, row.expected) << "limited " << row.limited;
  }
}

}  // namespace
}  // namespace ui
