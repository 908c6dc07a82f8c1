#include "quillet-utils-home-dir/home_dir.hpp"

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"

namespace quillet {
namespace {

using testing_support::TempDir;

TEST(FindQuilletHome, EnvironmentDirectoryIsCanonicalised) {
  TempDir dir;
  dir.mkdir("real/home");
  std::string link = dir.symlink("link", dir / "real/home");
  auto found = find_quillet_home_from(link, "/ignored");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, dir / "real/home");
}

TEST(FindQuilletHome, EmptyValueFallsBackToUserHome) {
  for (const std::optional<std::string>& env : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto found = find_quillet_home_from(env, "/home/someone");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, "/home/someone/.quillet");
  }
  auto trailing = find_quillet_home_from(std::nullopt, "/home/someone/");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(*trailing, "/home/someone/.quillet");
}

TEST(FindQuilletHome, RefusesWhatIsNoDirectory) {
  TempDir dir;
  std::string file = dir.write("file", "x");
  struct Case {
    std::string value;
    std::errc kind;
    std::string message;
  };
  const Case cases[] = {
      {file, std::errc::invalid_argument, "QUILLET_HOME points to \"" + file + "\", but that path is not a directory"},
      {dir / "missing", std::errc::no_such_file_or_directory,
       "QUILLET_HOME points to \"" + dir / "missing" + "\", but that path does not exist"},
      {dir / "new\nline", std::errc::no_such_file_or_directory,
       "QUILLET_HOME points to \"" + dir / "new\\nline" + "\", but that path does not exist"},
  };
  for (const auto& c : cases) {
    auto found = find_quillet_home_from(c.value, "/home/x");
    ASSERT_FALSE(found.ok()) << c.value;
    EXPECT_EQ(found.error().kind, std::make_error_code(c.kind)) << c.value;
    EXPECT_EQ(found.error().message, c.message);
  }
}

TEST(FindQuilletHome, NoHomeAtAll) {
  auto found = find_quillet_home_from(std::nullopt, std::nullopt);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "Could not find home directory");
  EXPECT_EQ(found.error().kind, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace quillet
