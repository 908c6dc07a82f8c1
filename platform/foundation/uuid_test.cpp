#include "platform/foundation/uuid.hpp"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
  auto uuid = Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::fromString(uuid->uuidString()), uuid);
  for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
                          "g621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f0",
                          "e621e1f8+c36c-495a-93fc-0c247a3e6e5f"})
    EXPECT_FALSE(Uuid::fromString(bad)) << bad;
}

}  // namespace
}  // namespace foundation
