#include "platform/workspace/open.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/fixtures.hpp"

namespace workspace {
namespace {

using testing_support::TempDir;

std::string info_naming(const std::string& executable) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" +
         (executable.empty() ? std::string() : "<key>CFBundleExecutable</key><string>" + executable + "</string>") +
         "</dict></plist>";
}

// The text a started program wrote, once it has written it.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty() && text.str().back() == '\n') return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(WorkspaceOpen, StartsTheBundlesExecutableWithTheUrlAsItsOnlyArgument) {
  TempDir dir;
  dir.write("Host.app/Contents/Info.plist", info_naming("Host"));
  // Each argument on a line of its own, then how many there were, written
  // whole under the final name.
  const std::string script = dir.write("Host.app/Contents/MacOS/Host",
                                       "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo \"$#\"; } > "
                                       "\"$0.part\" && mv \"$0.part\" \"$0.args\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  auto bundle = Bundle::at(dir / "Host.app");
  ASSERT_TRUE(bundle);
  const std::string url = "tamsel://meeting-reminder/join?card=a b;$(touch x)";
  ASSERT_TRUE(openURLWithApplication(url, *bundle));
  EXPECT_EQ(wait_for_file(script + ".args"), url + "\n1\n");  // one argument, no shell read it
}

TEST(WorkspaceOpen, AnExecutableThatCannotStartIsTheOpensError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string executable;
    bool create;
    mode_t mode;
  } cases[] = {
      {"missing", "Gone", false, 0},
      {"not executable", "Plain", true, 0644},
      {"unnamed", "", false, 0},
      {"outside the bundle", "../../../x", false, 0},
  };
  for (const auto& c : cases) {
    const std::string app = std::string(c.name) + ".app";
    dir.write(app + "/Contents/Info.plist", info_naming(c.executable));
    if (c.create) {
      auto file = dir.write(app + "/Contents/MacOS/" + c.executable, "#!/bin/sh\n");
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    auto bundle = Bundle::at(dir / app);
    ASSERT_TRUE(bundle) << c.name;
    auto opened = openURLWithApplication("tamsel://x", *bundle);
    EXPECT_FALSE(opened) << c.name;
    if (!opened) { EXPECT_NE(opened.error().chain().front().find(dir / app), std::string::npos) << c.name; }
  }
}

TEST(WorkspaceOpen, SystemOpensGoToTheReplacedOpenerOrFailWithoutXdgOpen) {
  std::vector<std::string> opened;
  replaceSystemOpener([&](const std::string& url) {
    opened.push_back(url);
    return common::Status::success();
  });
  EXPECT_TRUE(openURL("https://meet.example/abc"));
  replaceSystemOpener(nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.example/abc"});

  TempDir empty;
  testing_support::ScopedEnv path("PATH", empty.path());
  auto failed = openURL("https://meet.example/abc");
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace workspace
