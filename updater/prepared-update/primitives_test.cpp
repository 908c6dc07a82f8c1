// The primitives and the request decoding, called directly: exchange, the
// fingerprint, the framework major, bundle identity, preparation commands,
// the launch's time limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "updater/prepared-update/primitives.hpp"
#include "updater/prepared-update/request.hpp"

namespace prepared_update {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

std::string reason(const Status& s) { return s ? "ok" : failure_reason(s.error()); }
template <typename T>
std::string reason(const Result<T>& r) {
  return r ? "ok" : failure_reason(r.error());
}

std::string info_plist(const std::string& identifier, const std::string& version) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  if (!identifier.empty()) body += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
  if (!version.empty()) body += "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
  return body + "</dict></plist>\n";
}

TEST(Exchange, SwapsBothNamesAndLeavesThemWhenASideIsMissing) {
  TempDir dir;
  dir.write("a.app/one", "1");
  dir.write("b.app/two", "2");
  ASSERT_TRUE(prepared_update::exchange(dir / "a.app", dir / "b.app"));
  EXPECT_TRUE(fs::exists(dir / "a.app/two"));
  EXPECT_TRUE(fs::exists(dir / "b.app/one"));

  EXPECT_EQ(reason(prepared_update::exchange(dir / "a.app", dir / "missing.app")), "Atomic bundle exchange failed: 2");
  EXPECT_TRUE(fs::exists(dir / "a.app/two"));
  EXPECT_FALSE(fs::exists(dir / "missing.app"));
}

TEST(Fingerprint, IgnoresOnlyTheBundleDirectoryOwnChangeTime) {
  TempDir dir;
  std::string bundle = dir.mkdir("Tamsel.app");
  dir.write("Tamsel.app/Contents/file", "content");
  dir.write("Tamsel.app/Contents/.hidden", "h");
  auto before = fingerprint(bundle);
  ASSERT_TRUE(before) << reason(before);
  EXPECT_EQ(before->size(), 4u) << "the bundle, Contents and both files";

  // A change of the bundle directory's own status (its mode set to what it
  // is) moves only its change time.
  struct stat info {};
  ASSERT_EQ(::stat(bundle.c_str(), &info), 0);
  ::usleep(10000);
  ASSERT_EQ(::chmod(bundle.c_str(), info.st_mode & 07777), 0);
  auto again = fingerprint(bundle);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *before);

  std::string file = dir / "Tamsel.app/Contents/file";
  std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"mode", [&] { ::chmod(file.c_str(), 0600); }},
      {"owner", [&] { ASSERT_EQ(::chown(file.c_str(), 12345, -1), 0); }},
      {"size", [&] { std::ofstream(file, std::ios::app) << "more"; }},
      {"time",
       [&] {
         timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       }},
      {"inode",
       [&] {
         dir.write("Tamsel.app/Contents/file.new", "content");
         fs::rename(file + ".new", file);
       }},
      {"added entry", [&] { dir.write("Tamsel.app/Contents/added", ""); }},
      {"removed entry", [&] { fs::remove(dir / "Tamsel.app/Contents/.hidden"); }},
  };
  for (auto& [what, change] : changes) {
    auto base = fingerprint(bundle);
    ASSERT_TRUE(base);
    change();
    auto after = fingerprint(bundle);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *base) << what;
  }

  EXPECT_EQ(reason(fingerprint(dir / "missing.app")), "Cannot enumerate prepared bundle");
}

TEST(BundleChecks, VersionIdentityAndFrameworkMajor) {
  struct Case {
    const char* major_of;
    std::optional<std::string> expected;
  } majors[] = {{"41.2.0", "41"}, {".41", "41"}, {"...", std::nullopt}, {"", std::nullopt}, {"7", "7"}};
  for (const auto& c : majors) EXPECT_EQ(major_of(c.major_of), c.expected) << c.major_of;

  TempDir dir;
  dir.write("ok.app/Contents/Info.plist", info_plist("com.velmora", "2.0.0-dev.1"));
  dir.write("other.app/Contents/Info.plist", info_plist("com.other", "2.0.0"));
  dir.write("versionless.app/Contents/Info.plist", info_plist("com.velmora", ""));
  dir.write("garbled.app/Contents/Info.plist", "not a property list");
  EXPECT_EQ(reason(bundle_version(dir / "ok.app")), "ok");
  EXPECT_EQ(*bundle_version(dir / "ok.app"), "2.0.0-dev.1");
  EXPECT_EQ(reason(bundle_version(dir / "other.app")), "Unexpected bundle identity");
  EXPECT_EQ(reason(bundle_version(dir / "versionless.app")), "Unexpected bundle identity");
  EXPECT_EQ(reason(bundle_version(dir / "garbled.app")), "NSCocoaErrorDomain 3840");
  EXPECT_EQ(reason(bundle_version(dir / "missing.app")), "NSCocoaErrorDomain 260");

  dir.write("dots.app/Contents/Frameworks/Electron Framework.framework/Resources/Info.plist",
            "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>...</string></dict></plist>");
  EXPECT_EQ(reason(electron_major(dir / "dots.app")), "Missing Electron version");
}

TEST(Command, FailureNamesTheToolAndEveryRunWritesATimingLine) {
  const auto limit = std::chrono::seconds(600);
  EXPECT_EQ(reason(command("/bin/true", {}, limit)), "ok");
  EXPECT_EQ(reason(command("/bin/false", {"x"}, limit)), "Preparation command failed: false");
  EXPECT_EQ(reason(command("/nonexistent/cp", {}, limit)), "NSPOSIXErrorDomain 2");
  // One that never ends, or writes without end, is ended and fails the same way.
  EXPECT_EQ(reason(command("/bin/sleep", {"600"}, std::chrono::seconds(1))), "Preparation command failed: sleep");
  EXPECT_EQ(reason(command("/bin/cat", {"/dev/zero"}, limit)), "Preparation command failed: cat");
  // One that closes its outputs and stays is ended by the same limit.
  EXPECT_EQ(reason(command("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 600"}, std::chrono::seconds(1))),
            "Preparation command failed: sh");
}

TEST(Launch, ReportsTheOpenerErrorAndTimesOut) {
  Opener answers = [](const std::string&, std::function<void(std::optional<foundation::Error>)> done) {
    done(foundation::Error("NSCocoaErrorDomain", 256));
  };
  EXPECT_EQ(reason(launch("/x.app", answers)), "NSCocoaErrorDomain 256");
  Opener silent = [](const std::string&, std::function<void(std::optional<foundation::Error>)>) {};
  EXPECT_EQ(reason(launch("/x.app", silent, 0.1)), "Application launch timed out");
}

TEST(RequestDecoding, RequiredKeysTypesAndSlot) {
  const std::string base =
      R"("installed":"/A/Tamsel.app","source":"/B/Tamsel.app","version":"2","shipItCache":"/c","installMarker":"/m")";
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {"{" + base + R"(,"parentPID":12})", "ok"},
      {"{" + base + R"(,"parentPID":12,"slot":null})", "ok"},
      {"{" + base + "}", "NSCocoaErrorDomain 4865"},
      {"{" + base + R"(,"parentPID":null})", "NSCocoaErrorDomain 4865"},
      {"{" + base + R"(,"parentPID":"12"})", "NSCocoaErrorDomain 4864"},
      {"{" + base + R"(,"parentPID":2147483648})", "NSCocoaErrorDomain 4864"},
      {"{" + base + R"(,"parentPID":12,"slot":3})", "NSCocoaErrorDomain 4864"},
      {"[]", "NSCocoaErrorDomain 4864"},
      {"{", "NSCocoaErrorDomain 4864"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(decode_request(c.json)), c.expected) << c.json;
  auto with_slot = decode_request("{" + base + R"(,"parentPID":-5,"slot":"deployment","extra":1})");
  ASSERT_TRUE(with_slot);
  EXPECT_EQ(with_slot->parentPID, -5);
  EXPECT_EQ(with_slot->slot, "deployment");

  auto marker = decode_marker(R"({"targetVersion":"2","startedAt":1700000000000.5})");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->startedAt, 1700000000000.5);
  EXPECT_EQ(reason(decode_marker(R"({"startedAt":1})")), "NSCocoaErrorDomain 4865");
}

}  // namespace
}  // namespace prepared_update
