#include "common/file/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/error/error.hpp"
#include "common/testing/fixtures.hpp"

namespace {

using file::MissingFolders;
using testing_support::TempDir;

constexpr uid_t kOther = 65534;

// Each layout as another user would leave it in a shared place: the user's
// folder is accepted only where no one else could have made, moved or
// replaced anything on its way. Another user's entries are made by root
// handing them over, so these rows need root (as CI runs).
TEST(PrivateFolder, AFolderAnotherUserCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  TempDir dir;
  testing_support::ScopedCwd cwd(dir.path());
  auto own = [&](const std::string& relative, uid_t owner, mode_t mode) {
    const std::string p = dir.mkdir(relative);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // A sticky shared folder, as /tmp is.
  own("shared", 0, 01777);
  own("shared/mine", 0, 0700);
  own("shared/theirs", kOther, 0700);
  own("shared/theirs-open", kOther, 0777);
  own("shared/mine-open-to-group", 0, 0770);
  own("open", 0, 0777);  // writable by all, not sticky
  own("open/mine", 0, 0700);
  own("shared/mine/nested", 0, 0700);
  dir.symlink("shared/my-link", "mine");
  dir.symlink("shared/their-link", "mine");
  ASSERT_EQ(::lchown((dir / "shared/their-link").c_str(), kOther, kOther), 0);
  dir.symlink("shared/mine/up-and-over", "../theirs");

  const struct {
    const char* path;
    MissingFolders missing;
    const char* refusal;  // nullptr: opened
  } cases[] = {
      {"shared/mine", MissingFolders::Refuse, nullptr},
      {"shared/mine/nested", MissingFolders::Refuse, nullptr},
      {"shared/my-link", MissingFolders::Refuse, nullptr},
      {"shared/mine/new/deeper", MissingFolders::Create, nullptr},
      {"shared/new", MissingFolders::Create, nullptr},
      {"shared/theirs", MissingFolders::Refuse, "shared/theirs is owned by uid 65534"},
      {"shared/theirs/index", MissingFolders::Create, "shared/theirs is owned by uid 65534"},
      {"shared/theirs-open/index", MissingFolders::Create, "shared/theirs-open is owned by uid 65534"},
      {"shared/their-link", MissingFolders::Refuse, "shared/their-link is owned by uid 65534"},
      {"shared/mine/up-and-over", MissingFolders::Refuse, "shared/theirs is owned by uid 65534"},
      {"shared/mine-open-to-group", MissingFolders::Refuse, "shared/mine-open-to-group is writable by others"},
      {"open/mine", MissingFolders::Refuse, "/open is writable by others"},
      {"open/new", MissingFolders::Create, "/open is writable by others"},
      {"shared/absent", MissingFolders::Refuse, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = file::open_private_folder(c.path, c.missing);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(opened) << common::chain_text(opened.error());
      struct stat st {};
      ASSERT_EQ(::fstat(opened->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 077, 0u);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_NE(common::chain_text(opened.error()).find(c.refusal), std::string::npos)
        << common::chain_text(opened.error());
  }
  // Nothing was made inside another user's folder or an open one.
  struct stat st {};
  EXPECT_NE(::lstat((dir / "shared/theirs/index").c_str(), &st), 0);
  EXPECT_NE(::lstat((dir / "open/new").c_str(), &st), 0);
}

// The folders it makes are the user's alone, whatever the umask allows.
TEST(PrivateFolder, MadeFoldersAreTheUsersAlone) {
  TempDir dir;
  testing_support::ScopedCwd cwd(dir.path());
  const mode_t old = ::umask(0);
  auto opened = file::open_private_folder("a/b/c", MissingFolders::Create);
  ::umask(old);
  ASSERT_TRUE(opened) << common::chain_text(opened.error());
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

}  // namespace
