#include "platform/foundation/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FoundationError, DescribesItselfAsThePlatformDoes) {
  foundation::Error bare("com.tamsel.app", 200, {{"label", std::string("AudioOutputUnitStart")}, {"status", -50}});
  EXPECT_EQ(bare.localizedDescription(), "The operation couldn\xE2\x80\x99t be completed. (com.tamsel.app error 200.)");
  EXPECT_EQ(std::get<std::int64_t>(*bare.userInfoValue("status")), -50);
  EXPECT_FALSE(bare.userInfoValue("missing").has_value());

  auto own = foundation::Error::withDescription("com.corvane.audio-capture", 201, "Could not resolve input device");
  EXPECT_EQ(own.localizedDescription(), "Could not resolve input device");
  EXPECT_EQ(own.domain(), "com.corvane.audio-capture");
  EXPECT_EQ(own.code(), 201);
}

TEST(FoundationError, TravelsAsTheErrorOfAResult) {
  foundation::Status failed = foundation::Error("d", -1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().localizedDescription(), "The operation couldn\xE2\x80\x99t be completed. (d error -1.)");
  EXPECT_TRUE(foundation::Status::success().ok());
}

}  // namespace
