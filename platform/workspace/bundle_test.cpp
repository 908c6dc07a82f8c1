#include "platform/workspace/bundle.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "common/testing/fixtures.hpp"

namespace workspace {
namespace {

using testing_support::TempDir;

const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>LSUIElement</key><true/>
  <key>NSExtension</key><dict><key>NSExtensionPointIdentifier</key><string>com.example.point</string></dict>
</dict></plist>
)";

std::string binary_of(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string binary(bytes, length);
  std::free(bytes);
  plist_free(root);
  return binary;
}

TEST(WorkspaceBundle, ReadsInfoPlistXmlOrBinaryWithTypedLookups) {
  TempDir dir;
  dir.write("Xml.app/Contents/Info.plist", kInfo);
  dir.write("Binary.app/Contents/Info.plist", binary_of(kInfo));
  for (const char* name : {"Xml.app", "Binary.app"}) {
    auto bundle = Bundle::at(dir / name);
    ASSERT_TRUE(bundle.ok()) << name;
    EXPECT_EQ(bundle->identifier(), "com.example.app");
    EXPECT_EQ(bundle->info().boolForKey("LSUIElement"), true);
    EXPECT_EQ(bundle->info().stringForKey("LSUIElement"), std::nullopt);
    EXPECT_EQ(bundle->info().boolForKey("Missing"), std::nullopt);
    auto extension = bundle->info().dictionaryForKey("NSExtension");
    ASSERT_TRUE(extension.has_value());
    EXPECT_EQ(extension->stringForKey("NSExtensionPointIdentifier"), "com.example.point");
    EXPECT_EQ(bundle->builtInPlugInsPath(), dir / name + "/Contents/PlugIns");
  }
}

TEST(WorkspaceBundle, RefusesAFolderWithoutAnInfoPlistDictionary) {
  TempDir dir;
  dir.mkdir("Empty.app/Contents");
  dir.write("Garbage.app/Contents/Info.plist", "not a plist");
  dir.write("Array.app/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>");
  for (const char* name : {"Empty.app", "Garbage.app", "Array.app", "Missing.app"})
    EXPECT_FALSE(Bundle::at(dir / name).ok()) << name;
}

TEST(WorkspaceBundle, TheMainBundleIsTheNearestApplicationWithAnInfoPlist) {
  TempDir dir;
  dir.write("Outer.app/Contents/Info.plist", kInfo);
  dir.write("Outer.app/Contents/MacOS/outer", "");
  // Nested: an application inside another's resources is its own main bundle.
  dir.write("Outer.app/Contents/Resources/Inner.app/Contents/Info.plist", kInfo);
  dir.write("Outer.app/Contents/Resources/Inner.app/Contents/MacOS/inner", "");
  // A ".app" folder without Info.plist is passed over.
  dir.write("Outer.app/Contents/Resources/Hollow.app/Contents/MacOS/hollow", "");
  dir.write("Plain/bin/tool", "");

  EXPECT_EQ(Bundle::enclosingApplication(dir / "Outer.app/Contents/MacOS/outer")->path(), dir / "Outer.app");
  EXPECT_EQ(Bundle::enclosingApplication(dir / "Outer.app/Contents/Resources/Inner.app/Contents/MacOS/inner")->path(),
            dir / "Outer.app/Contents/Resources/Inner.app");
  EXPECT_EQ(Bundle::enclosingApplication(dir / "Outer.app/Contents/Resources/Hollow.app/Contents/MacOS/hollow")->path(),
            dir / "Outer.app");
  EXPECT_FALSE(Bundle::enclosingApplication(dir / "Plain/bin/tool").has_value());
  EXPECT_FALSE(Bundle::main().has_value());  // the test binary lives in no application
}

}  // namespace
}  // namespace workspace
