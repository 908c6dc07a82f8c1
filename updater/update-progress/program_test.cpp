// Tamsel Update as the host starts it: the test build of the program with a
// fixture application bundle, a session path, a parent process and a
// private launchd job store; the test plays the clock, the pointer and the
// screens over platform/ui's control channel and reads the card back.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "platform/launchd/registry.hpp"
#include "platform/ui/testing/control_client.hpp"
#include "platform/workspace/testing/hostile_plists.hpp"
#include "updater/prepared-update/testing/bundles.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Every shown node of a view dump, depth first.
void walk(const json& view, const std::function<void(const json&)>& visit) {
  if (view.value("hidden", false)) return;
  visit(view);
  if (view.contains("subviews"))
    for (const auto& sub : view["subviews"]) walk(sub, visit);
}

// The sanitizer build's own closing report (the suppressions it used) is
// not the program's output.
std::string without_sanitizer_summary(std::string err) {
  const auto at = err.find("-----------------------------------------------------\nSuppressions used:");
  return at == std::string::npos ? err : err.substr(0, at);
}

class UpdateProgress : public ::testing::Test {
 public:
  void SetUp() override {
    app = dir / "Applications/Tamsel.app";
    dir.write("Applications/Tamsel.app/Contents/Info.plist",
              prepared_update_testing::plist({{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "Tamsel"}}));
    dir.mkdir("Applications/Tamsel.app/Contents/MacOS");
    fs::copy_file(RECORDING_APP, app + "/Contents/MacOS/Tamsel");
    records = dir.mkdir("records");
    session = dir.mkdir("session");
    parent = std::make_unique<testing_support::Process>(std::vector<std::string>{"sleep", "60"},
                                                        testing_support::Process::Options{});
  }
  void TearDown() override {
    card.reset();
    for (const auto& [pid, path] : prepared_update_testing::recorded(records)) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> line(std::vector<std::pair<std::string, std::string>> changes = {}) const {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"--session", session}, {"--parent-pid", std::to_string(parent->pid())},
        {"--app", app},         {"--center-x", "720"},
        {"--center-y", "450"},  {"--appearance", "dark"},
        {"--version", "2.0.1"}};
    for (const auto& [key, value] : changes) {
      bool found = false;
      for (auto& pair : pairs)
        if (pair.first == key) pair.second = value, found = true;
      if (!found) pairs.emplace_back(key, value);
    }
    std::vector<std::string> argv{UPDATE_PROGRESS};
    for (const auto& [key, value] : pairs) argv.insert(argv.end(), {key, value});
    return argv;
  }

  testing_support::Env environment(bool control) const {
    testing_support::Env env{
        {"PATH", "/usr/bin:/bin"}, {"RECORD_DIR", records}, {"TAMSEL_TEST_LAUNCHD_REGISTRY", dir / "registry.json"}};
    if (control) env["TAMSEL_UPDATE_TEST_CONTROL"] = dir / "control.sock";
    return env;
  }

  // The card started and shown: "ready" read, the control channel connected.
  void start(std::vector<std::pair<std::string, std::string>> changes = {}, bool control = true) {
    testing_support::Process::Options options;
    options.env = environment(control);
    options.stdout_pipe = true;
    options.stderr_path = dir / "stderr";
    card = std::make_unique<testing_support::Process>(line(std::move(changes)), options);
    ASSERT_EQ(read_all(1), "ready\n");
    if (control) {
      channel = std::make_unique<ui::test_driver::ControlClient>(dir / "control.sock");
      ASSERT_TRUE(channel->connected());
    }
  }

  // What the card wrote on standard output: `lines` lines, or all of it
  // once it closed.
  std::string read_all(int lines = -1) {
    std::string out;
    char c;
    while ((lines < 0 || lines > 0) && ::read(card->stdout_fd(), &c, 1) == 1) {
      out.push_back(c);
      if (c == '\n') --lines;
    }
    return out;
  }

  // The card's window entry.
  json window() {
    json reply = channel->windows();
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    if (!reply.value("ok", false) || reply["windows"].empty()) return json::object();
    return reply["windows"][0];
  }
  int stage() { return window()["card"]["stage"].get<int>(); }
  // The timers that the step made due run in the program's next turn, after
  // the tasks already queued for it. A command that reaches that turn in time
  // is answered before those timers run, so one round trip is not enough: the
  // second one is served in the turn after, once they have run.
  void advance(double seconds) {
    ASSERT_TRUE(channel->advanceClock(seconds).value("ok", false));
    channel->windows();
    channel->windows();
  }
  // The texts and button frames shown, by class.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    walk(window()["view"], [&](const json& v) {
      if (v.contains("text")) out.push_back(v["text"]);
    });
    return out;
  }
  json button(const std::string& title) {
    json found;
    walk(window()["view"], [&](const json& v) {
      if (v.value("title", "") == title) found = v;
    });
    return found;
  }
  // A click in the middle of a button of the card (content coordinates, top left).
  void press(const std::string& title) {
    const json w = window();
    const json b = button(title);
    ASSERT_FALSE(b.is_null()) << title;
    const double x = w["frame"][0].get<double>() + b["frame"][0].get<double>() + b["frame"][2].get<double>() / 2;
    const double y = w["frame"][1].get<double>() + 124 - b["frame"][1].get<double>() - b["frame"][3].get<double>() / 2;
    channel->click(x, y);
  }
  // The default limit only ends a hang: a loaded machine and the
  // sanitizer's exit may take seconds.
  std::optional<int> ended(std::chrono::milliseconds within = 120s) { return card->wait_exit(within); }
  // Polls until `done` holds, for as long as a hang would take.
  template <typename Done>
  static void eventually(Done done) {
    for (const auto end = std::chrono::steady_clock::now() + 120s; !done() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
  }

  // The application started from its bundle, running once it has recorded itself.
  std::unique_ptr<testing_support::Process> launch_app() {
    testing_support::Process::Options options;
    options.env = environment(false);
    auto process =
        std::make_unique<testing_support::Process>(std::vector<std::string>{app + "/Contents/MacOS/Tamsel"}, options);
    eventually([&] { return fs::exists(records + "/" + std::to_string(process->pid())); });
    return process;
  }

  TempDir dir;
  // Running applications are the whole machine's: each test's application
  // has an identifier of its own, so tests running beside it never count.
  const std::string identifier = "com.velmora.test-" + fs::path(dir.path()).filename().string();
  std::string app, records, session;
  std::unique_ptr<testing_support::Process> parent;
  std::unique_ptr<testing_support::Process> card;
  std::unique_ptr<ui::test_driver::ControlClient> channel;
};

TEST_F(UpdateProgress, BadCommandLinesExit64WithoutOutput) {
  std::vector<std::vector<std::string>> bad = {
      line({{"--parent-pid", "0"}}),
      line({{"--parent-pid", "-1"}}),
      line({{"--parent-pid", "4294967296"}}),
      line({{"--center-x", "1x"}}),
      line({{"--center-x", ""}}),
      line({{"--appearance", "Dark"}}),
      {UPDATE_PROGRESS},
  };
  auto odd = line();
  odd.push_back("--extra");
  bad.push_back(odd);
  auto keyless = line();
  keyless[1] = "session";
  bad.push_back(keyless);
  for (const auto& argv : bad) {
    testing_support::RunOptions options;
    options.env = environment(false);
    auto result = testing_support::run(argv, options);
    EXPECT_EQ(result.exit_code, 64) << argv.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(without_sanitizer_summary(result.err), "");
  }
}

TEST_F(UpdateProgress, NoCardWithoutTheSessionOrTheBundle) {
  dir.write("Applications/Deep.app/Contents/Info.plist", workspace_testing::deepBinary(300'000));
  for (auto change : {std::pair<std::string, std::string>{"--session", dir / "no-session"},
                      {"--app", dir / "Applications/Missing.app"},
                      {"--app", dir / "Applications/Deep.app"}}) {
    testing_support::RunOptions options;
    options.env = environment(false);
    auto result = testing_support::run(line({change}), options);
    EXPECT_EQ(result.exit_code, 0) << change.second;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(without_sanitizer_summary(result.err), "");
  }
}

TEST_F(UpdateProgress, RemovingTheSessionEndsTheCardAtOnce) {
  // On the real clock: the next check (a quarter second) and the fade (0.18 s)
  // end it.
  start({}, false);
  fs::remove(session);
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(read_all(), "") << "nothing after ready";
  EXPECT_EQ(without_sanitizer_summary(prepared_update_testing::slurp(dir / "stderr")), "");

  // On the stepped clock: the check that follows the removal starts the fade,
  // and the program ends when the fade's 0.18 s have passed.
  session = dir.mkdir("session");
  start();
  advance(30);
  fs::remove(session);
  advance(0.25);
  EXPECT_TRUE(window()["card"]["finishing"]);
  EXPECT_EQ(ended(300ms), std::nullopt);
  advance(0.18);
  EXPECT_EQ(ended(), 0);
}

TEST_F(UpdateProgress, TheCardShowsSavingAndFollowsTheParentsExit) {
  start();
  json w = window();
  EXPECT_EQ(w["frame"], (json{540, 388, 360, 124}));
  EXPECT_EQ(w["level"], 3);
  EXPECT_EQ(w["styleMask"], 128);
  EXPECT_EQ(w["collectionBehavior"], 321);
  EXPECT_EQ(w["opaque"], false);
  EXPECT_EQ(w["hasShadow"], true);
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(channel->windows()["activationPolicy"], 1);
  EXPECT_EQ(w["view"]["appearance"], "dark");
  EXPECT_EQ(stage(), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Updating Tamsel", "Preparing the update\u2026", "Preparing",
                                               "Installing", "Reopening"}));

  // A drag on the card moves it.
  channel->send({{"command", "press"}, {"x", 640}, {"y", 480}});
  channel->send({{"command", "movePointer"}, {"x", 600}, {"y", 300}});
  channel->send({{"command", "release"}, {"x", 600}, {"y", 300}});
  EXPECT_EQ(window()["frame"], (json{500, 208, 360, 124}));

  parent->stop();
  eventually([&] { return stage() != 0; });
  EXPECT_EQ(stage(), 1);
  EXPECT_EQ(texts()[1], "Installing version 2.0.1\u2026");
  advance(20.1);
  EXPECT_EQ(texts()[1], "macOS is still checking the update\u2026");
  EXPECT_TRUE(window()["card"]["slowInstallNotice"]);
}

TEST_F(UpdateProgress, AParentAlreadyGoneShowsInstallingAndTheRelaunchReopens) {
  parent->stop();
  start();
  EXPECT_EQ(stage(), 1);
  EXPECT_EQ(texts()[2], "Prepared");

  auto relaunched = launch_app();
  advance(0.25);
  EXPECT_EQ(stage(), 2);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Updating Tamsel", "Opening Tamsel\u2026", "Prepared", "Installed",
                                               "Reopening"}));
  advance(19.5);
  EXPECT_FALSE(window()["card"]["finishing"]);
  advance(0.6);
  json w = window();
  EXPECT_TRUE(w["card"]["finishing"]);
  EXPECT_EQ(w["alpha"], 0.0);
  EXPECT_EQ(ended(300ms), std::nullopt) << "the fade lasts 0.18 s";
  advance(0.2);
  EXPECT_EQ(ended(), 0);
}

TEST_F(UpdateProgress, ALaunchOfTheParentOrAnotherApplicationChangesNothing) {
  // The parent itself started from the bundle.
  parent = launch_app();
  // Other applications, some with an Info.plist made to hurt its reader.
  auto others = workspace_testing::hostileInfoPlists();
  others.insert(others.begin(),
                {"Other", prepared_update_testing::plist({{"CFBundleIdentifier", "com.example.other"}})});
  std::vector<std::string> executables;
  for (const auto& [name, info] : others)
    executables.push_back(
        prepared_update_testing::place_application({"", "", RECORDING_APP}, dir, "Applications", name, info));
  start();
  testing_support::Process::Options options;
  options.env = environment(false);
  std::vector<std::unique_ptr<testing_support::Process>> running;
  for (const auto& executable : executables) {
    running.push_back(std::make_unique<testing_support::Process>(std::vector<std::string>{executable}, options));
    eventually([&] { return fs::exists(records + "/" + std::to_string(running.back()->pid())); });
    advance(0.25);
    EXPECT_EQ(stage(), 0) << executable;
  }
  // After 90 s the application counts as running again (the parent is it): done.
  advance(90);
  EXPECT_TRUE(window()["card"]["finishing"]);
  advance(1);
  EXPECT_EQ(ended(), 0);
}

TEST_F(UpdateProgress, StalledAfter90SecondsAndClosed) {
  start();
  advance(89.9);
  EXPECT_FALSE(window()["card"]["stalled"]);
  // The check runs 4 times a second, the next one a quarter second after the last.
  advance(0.25);
  EXPECT_TRUE(window()["card"]["stalled"]);
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"Tamsel didn\u2019t reopen", "Open it again to pick up where you left off."}));
  EXPECT_EQ(button("Open Tamsel")["frame"], (json{210, 82, 132, 28}));
  EXPECT_EQ(button("Close")["frame"], (json{122, 82, 80, 28}));
  press("Close");
  EXPECT_EQ(ended(), 0);
  EXPECT_TRUE(prepared_update_testing::recorded(records).empty()) << "nothing was opened";
}

TEST_F(UpdateProgress, ARunningInstallerJobDefersTheStallTo300SecondsAndOpenTamselStartsTheApp) {
  launchd::Registry jobs(dir / "registry.json");
  ASSERT_TRUE(jobs.submit_job(launchd::Domain::User, {identifier + ".ShipIt", {"/bin/true"}, 4242}));
  start();
  advance(120);
  EXPECT_FALSE(window()["card"]["stalled"]);
  advance(179.9);
  EXPECT_FALSE(window()["card"]["stalled"]);
  advance(0.25);
  EXPECT_TRUE(window()["card"]["stalled"]);
  press("Open Tamsel");
  EXPECT_EQ(ended(), 0);
  std::string started;
  eventually([&] {
    for (const auto& [pid, path] : prepared_update_testing::recorded(records)) started = path;
    return !started.empty();
  });
  EXPECT_EQ(started, app + "/Contents/MacOS/Tamsel");
}

TEST_F(UpdateProgress, TheStalledCardEndsOnARelaunchOrAfter600Seconds) {
  start();
  advance(90.1);
  ASSERT_TRUE(window()["card"]["stalled"]);
  auto relaunched = launch_app();
  advance(0.25);
  EXPECT_TRUE(window()["card"]["finishing"]);
  advance(1);
  EXPECT_EQ(ended(), 0);

  relaunched.reset();
  start();
  advance(90.1);
  ASSERT_TRUE(window()["card"]["stalled"]);
  advance(599.9);
  EXPECT_EQ(ended(100ms), std::nullopt);
  // Past 600 s the program ends at once: a fade would wait for the clock to
  // move on by its 0.18 s, which it does not here.
  advance(0.25);
  EXPECT_EQ(ended(), 0);
}

TEST_F(UpdateProgress, TheCardIsClampedIntoTheVisibleFrame) {
  // The default screen: 1440 x 900 with a 25-point menu bar.
  start({{"--center-x", "10"}, {"--center-y", "10"}});
  EXPECT_EQ(window()["frame"], (json{0, 751, 360, 124}));
}

}  // namespace
