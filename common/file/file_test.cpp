#include "common/file/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/testing/fixtures.hpp"

namespace {

using file::FinalLink;
using testing_support::TempDir;

// What readers of files from places they do not own meet: each is refused
// at once (a FIFO without a writer must not hold the reader, a device or a
// sparse giant must not be read into memory), with errno naming why.
TEST(FileReadBounded, ReadsRegularFilesUpToTheLimitAndRefusesTheRest) {
  TempDir dir;
  testing_support::ScopedCwd cwd(dir.path());
  dir.write("small", "12345");
  dir.write("exact", std::string(100, 'x'));
  dir.write("over", std::string(101, 'x'));
  dir.symlink("link-to-small", "small");
  dir.symlink("link-to-zero", "/dev/zero");
  dir.symlink("dangling", "nowhere");
  dir.mkdir("folder");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  dir.write("sparse", "");
  ASSERT_EQ(::truncate("sparse", 4LL << 30), 0);

  const struct {
    const char* path;
    FinalLink link;
    int errnum;  // 0: read
    const char* content;
  } cases[] = {
      {"small", FinalLink::Refuse, 0, "12345"},
      {"exact", FinalLink::Refuse, 0, nullptr},
      {"link-to-small", FinalLink::Follow, 0, "12345"},
      {"link-to-small", FinalLink::Refuse, ELOOP, nullptr},
      {"over", FinalLink::Follow, EFBIG, nullptr},
      {"sparse", FinalLink::Follow, EFBIG, nullptr},
      {"fifo", FinalLink::Follow, EINVAL, nullptr},
      {"link-to-zero", FinalLink::Follow, EINVAL, nullptr},
      {"link-to-zero", FinalLink::Refuse, ELOOP, nullptr},
      {"/dev/zero", FinalLink::Follow, EINVAL, nullptr},
      {"folder", FinalLink::Follow, EISDIR, nullptr},
      {"missing", FinalLink::Follow, ENOENT, nullptr},
      {"dangling", FinalLink::Follow, ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    auto text = file::read_bounded(c.path, 100, c.link);
    int errnum = errno;
    if (c.errnum == 0) {
      ASSERT_TRUE(text.ok()) << common::chain_text(text.error());
      if (c.content != nullptr) { EXPECT_EQ(*text, c.content); }
      continue;
    }
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(errnum, c.errnum) << common::chain_text(text.error());
    EXPECT_EQ(text.error().message(), std::string("reading ") + c.path);
  }
  auto refused = file::read_bounded("link-to-zero", 100, FinalLink::Refuse);
  EXPECT_EQ(common::chain_text(refused.error()), "reading link-to-zero: a symbolic link where a file must be");
  auto large = file::read_bounded("sparse", 100);
  EXPECT_EQ(common::chain_text(large.error()), "reading sparse: larger than 100 bytes");
}

TEST(FileReadBounded, OpensRegularFilesRelativeToAFolder) {
  TempDir dir;
  dir.write("inner/file", "x");
  ASSERT_EQ(::mkfifo((dir / "inner/fifo").c_str(), 0600), 0);
  file::UniqueFd inner(::open((dir / "inner").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(inner);
  EXPECT_TRUE(file::open_regular("file", FinalLink::Refuse, inner.get()).ok());
  errno = 0;
  auto fifo = file::open_regular("fifo", FinalLink::Refuse, inner.get());
  EXPECT_EQ(errno, EINVAL);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(common::chain_text(fifo.error()), "opening fifo: not a regular file");
}

}  // namespace
