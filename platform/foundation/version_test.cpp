#include "platform/foundation/version.hpp"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(OperatingSystemVersion, NewestByDefaultAndComparedFieldByField) {
  auto current = operatingSystemVersion();
  EXPECT_EQ(current.majorVersion, 26);
  EXPECT_EQ(current.minorVersion, 0);
  EXPECT_TRUE(isOperatingSystemAtLeastVersion({14, 3, 0}));

  setOperatingSystemVersion({14, 2, 9});
  EXPECT_FALSE(isOperatingSystemAtLeastVersion({14, 3, 0}));
  EXPECT_TRUE(isOperatingSystemAtLeastVersion({14, 2, 9}));
  setOperatingSystemVersion({14, 3, 0});
  EXPECT_TRUE(isOperatingSystemAtLeastVersion({14, 3, 0}));
  EXPECT_FALSE(isOperatingSystemAtLeastVersion({14, 3, 1}));
  setOperatingSystemVersion({15, 0, 0});
  EXPECT_TRUE(isOperatingSystemAtLeastVersion({14, 3, 1}));
}

}  // namespace
}  // namespace foundation
