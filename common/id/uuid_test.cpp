#include "common/id/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/testing/text_shape.hpp"

TEST(RandomUuid, HasTheUpperCaseVersion4FormAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = ids::random_uuid();
    EXPECT_TRUE(testing_support::has_shape(id, "XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX",
                                           {{'X', testing_support::kUpperHex}, {'V', "89AB"}}))
        << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}
