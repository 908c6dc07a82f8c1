// tamsel-codesign as its users run it: identities made, a bundle signed
// inside out, its signature shown and checked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

using testing_support::run;
using testing_support::TempDir;

testing_support::RunResult codesign(std::vector<std::string> args) {
  args.insert(args.begin(), TAMSEL_CODESIGN);
  return run(args);
}

TEST(Codesign, IdentitiesSigningAndChecks) {
  TempDir dir;
  std::string anchor = dir / "anchor.json";
  auto made = codesign({"new-anchor", anchor});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out.size(), 45u) << "base64 of a 32-byte public key and a line feed";
  std::string leaf = dir / "leaf.json";
  auto issued = codesign({"issue", anchor, leaf, "--subject", "Developer ID Application: Jane Doe (T1)", "--ou", "T1",
                          "--marker", "1.2.3"});
  ASSERT_EQ(issued.exit_code, 0) << issued.err;

  dir.write("app/Contents/Info.plist", "<plist/>");
  dir.write("app/Contents/Helpers/tool", "tool");
  dir.write("entitlements.json", "{\"com.example.entitled\":true}");
  ASSERT_EQ(
      codesign({"sign", dir / "app/Contents/Helpers/tool", "--identifier", "com.example.tool", "--adhoc"}).exit_code,
      0);
  auto signed_app = codesign({"sign", dir / "app", "--identifier", "com.example.app", "--identity", leaf,
                              "--entitlements", dir / "entitlements.json"});
  ASSERT_EQ(signed_app.exit_code, 0) << signed_app.err;

  auto shown = codesign({"display", dir / "app"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"identifier\": \"com.example.app\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"teamIdentifier\": \"T1\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"designatedRequirement\": \"identifier \\\"com.example.app\\\" and anchor apple generic "
                           "and certificate leaf[subject.OU] = \\\"T1\\\"\""),
            std::string::npos)
      << shown.out;

  // This anchor is not the build's: the ad hoc tool validates, the app does not.
  EXPECT_EQ(codesign({"verify", dir / "app/Contents/Helpers/tool"}).exit_code, 0);
  auto refused = codesign({"verify", dir / "app", "--nested"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("is not signed by its issuer"), std::string::npos) << refused.err;
  auto unparsable = codesign({"verify", dir / "app", "--requirement", "anchor trusted"});
  EXPECT_EQ(unparsable.exit_code, 1);
  EXPECT_NE(unparsable.err.find("parsing the requirement"), std::string::npos) << unparsable.err;

  EXPECT_EQ(codesign({"sign", dir / "app", "--identifier", "x"}).exit_code, 64) << "neither identity nor --adhoc";
  EXPECT_EQ(codesign({"frobnicate"}).exit_code, 64);
}

}  // namespace
