#include "platform/trust_settings/trust_settings.hpp"

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"

namespace platform::trust_settings {
namespace {

TEST(BundleTrustSettings, SystemDomainHoldsTheBundleOthersHaveNoSettings) {
  auto settings = bundle_trust_settings(kDebianCaBundle);
  auto system = settings->certificates(Domain::System);
  ASSERT_TRUE(system.ok()) << system.error().message();
  ASSERT_TRUE(system->has_value());
  EXPECT_GT((*system)->size(), 10u);
  for (Domain d : {Domain::User, Domain::Admin}) {
    auto none = settings->certificates(d);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  auto verdict = settings->ssl_server_verdict(Domain::System, (*system)->front());
  ASSERT_TRUE(verdict.ok());
  EXPECT_FALSE(verdict->has_value());
}

TEST(BundleTrustSettings, UnreadableOrMalformedBundleIsAnError) {
  testing_support::TempDir dir;
  EXPECT_FALSE(bundle_trust_settings(dir / "missing")->certificates(Domain::System).ok());
  std::string bad = dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(bundle_trust_settings(bad)->certificates(Domain::System).ok());
  std::string empty = dir.write("empty.pem", "");
  auto none = bundle_trust_settings(empty)->certificates(Domain::System);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->empty());
}

}  // namespace
}  // namespace platform::trust_settings
