#include "platform/launchd/registry.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/file/file.hpp"

#include "common/testing/fixtures.hpp"

namespace launchd {
namespace {

using testing_support::TempDir;

const char* kPlist = "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.helper</string></dict></plist>";

struct RegistryTest : ::testing::Test {
  TempDir dir;
  Registry registry{dir / "state/registry.json"};
  workspace::Bundle app() {
    dir.write("App.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
    return *workspace::Bundle::at(dir / "App.app");
  }
};

TEST_F(RegistryTest, RegisteringNeedsTheDaemonsPropertyListInsideTheBundle) {
  workspace::Bundle bundle = app();
  EXPECT_EQ(registry.daemon_status("com.example.helper.plist"), kNotRegistered);
  auto missing = registry.register_daemon(&bundle, "com.example.helper.plist");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().domain(), kAppServiceErrorDomain);
  EXPECT_EQ(missing.error().localizedDescription(), "Unable to read plist: com.example.helper.plist");
  EXPECT_FALSE(registry.register_daemon(nullptr, "com.example.helper.plist").ok());

  dir.write("App.app/Contents/Library/LaunchDaemons/com.example.helper.plist", kPlist);
  dir.write("App.app/Contents/Library/LaunchDaemons/garbage.plist", "garbage");
  EXPECT_FALSE(registry.register_daemon(&bundle, "garbage.plist").ok());
  EXPECT_FALSE(registry.register_daemon(&bundle, "../Info.plist").ok());
  ASSERT_TRUE(registry.register_daemon(&bundle, "com.example.helper.plist").ok());
  EXPECT_EQ(registry.daemon_status("com.example.helper.plist"), kEnabled);
  // Another process's view of the same file.
  EXPECT_EQ(Registry(registry.path()).daemon_status("com.example.helper.plist"), kEnabled);

  ASSERT_TRUE(registry.unregister_daemon("com.example.helper.plist").ok());
  EXPECT_EQ(registry.daemon_status("com.example.helper.plist"), kNotRegistered);
  EXPECT_FALSE(registry.unregister_daemon("com.example.helper.plist").ok());
}

TEST_F(RegistryTest, StatusesWrittenByOthersReadAsTheyStand) {
  dir.write("state/registry.json",
            R"({"daemons":{"a.plist":{"status":2},"b.plist":{"status":7},"c.plist":{"status":"1"}}})");
  EXPECT_EQ(registry.daemon_status("a.plist"), kRequiresApproval);
  EXPECT_EQ(registry.daemon_status("b.plist"), 7);
  EXPECT_EQ(registry.daemon_status("c.plist"), kNotRegistered);
  dir.write("state/registry.json", "{broken");
  EXPECT_EQ(registry.daemon_status("a.plist"), kNotRegistered);
}

TEST_F(RegistryTest, JobsLiveInTheirDomainWithAnOptionalPid) {
  ASSERT_TRUE(registry.submit_job(Domain::User, {"com.example.job", {"/bin/true", "-x"}, 1234}).ok());
  ASSERT_TRUE(registry.submit_job(Domain::System, {"com.example.job", {"/bin/false"}, std::nullopt}).ok());
  auto user = registry.job(Domain::User, "com.example.job");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->program_arguments, (std::vector<std::string>{"/bin/true", "-x"}));
  EXPECT_EQ(user->pid, 1234);
  EXPECT_EQ(registry.job(Domain::System, "com.example.job")->pid, std::nullopt);
  ASSERT_TRUE(registry.remove_job(Domain::User, "com.example.job").ok());
  EXPECT_FALSE(registry.job(Domain::User, "com.example.job").has_value());
  EXPECT_TRUE(registry.job(Domain::System, "com.example.job").has_value());
  EXPECT_FALSE(registry.remove_job(Domain::User, "com.example.job").ok());
}

// A change waits a bounded time for the lock and then fails, rather than
// leaving its caller (the host's JavaScript thread) waiting on the holder;
// and it takes no lock from a folder another user could reach.
TEST_F(RegistryTest, ChangesFailRatherThanWaitOnALockTheyCannotTrust) {
  workspace::Bundle bundle = app();
  dir.write("App.app/Contents/Library/LaunchDaemons/com.example.helper.plist", kPlist);
  ASSERT_TRUE(registry.register_daemon(&bundle, "com.example.helper.plist").ok());
  std::string locks = registry.path() + ".locks";
  struct stat info {};
  ASSERT_EQ(::lstat(locks.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Held by another process of this user for longer than the wait.
  {
    auto held = file::open_private_lock(locks + "/lock", false);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(::flock(held->get(), LOCK_EX), 0);
    auto busy = registry.unregister_daemon("com.example.helper.plist");
    ASSERT_FALSE(busy.ok());
    EXPECT_NE(busy.error().localizedDescription().find("The registry is busy"), std::string::npos);
    EXPECT_FALSE(registry.remove_job(Domain::User, "com.example.job").ok());
    EXPECT_EQ(registry.daemon_status("com.example.helper.plist"), kEnabled);
  }

  // A folder others may enter, or a link in its place: refused, never used.
  ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
  EXPECT_FALSE(registry.unregister_daemon("com.example.helper.plist").ok());
  std::filesystem::remove_all(locks);
  std::filesystem::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir / "elsewhere", locks);
  EXPECT_FALSE(registry.unregister_daemon("com.example.helper.plist").ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  std::filesystem::remove(locks);
  ASSERT_TRUE(registry.unregister_daemon("com.example.helper.plist").ok());
}

}  // namespace
}  // namespace launchd
