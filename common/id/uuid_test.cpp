#include "common/id/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

TEST(RandomUuid, HasTheUpperCaseVersion4FormAndDoesNotRepeat) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = ids::random_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}
