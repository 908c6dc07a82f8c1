// A bundle's icon: its own icon file, else the generic one.

#include "platform/workspace/icon.hpp"

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "platform/ui/image_codec.hpp"

namespace workspace {
namespace {

using testing_support::TempDir;

std::string info(const std::string& iconFile) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.icon</string>"
         "<key>CFBundleIconFile</key><string>" +
         iconFile + "</string></dict></plist>";
}

TEST(Icons, ABundleShowsItsIconFileElseTheGenericIcon) {
  TempDir dir;
  ui::Bitmap red(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) red.setPixel(x, y, 0xFFFF0000u);
  dir.write("Named.app/Contents/Info.plist", info("AppIcon"));  // no extension: ".icns", then ".png"
  dir.mkdir("Named.app/Contents/Resources");
  ASSERT_TRUE(ui::writePng(red, dir / "Named.app/Contents/Resources/AppIcon.png"));
  dir.write("Exact.app/Contents/Info.plist", info("icon.png"));
  dir.mkdir("Exact.app/Contents/Resources");
  ASSERT_TRUE(ui::writePng(red, dir / "Exact.app/Contents/Resources/icon.png"));
  dir.write("Broken.app/Contents/Info.plist", info("icon.png"));
  dir.write("Broken.app/Contents/Resources/icon.png", "not a picture");
  dir.write("Escaping.app/Contents/Info.plist", info("../../../Named.app/Contents/Resources/AppIcon.png"));

  for (const char* bundle : {"Named.app", "Exact.app"}) {
    auto icon = iconForFile(dir / bundle);
    ASSERT_TRUE(icon);
    EXPECT_NE(icon, genericApplicationIcon()) << bundle;
    EXPECT_EQ(icon->size(), (ui::Size{128, 128}));
    ASSERT_EQ(icon->representations().size(), 1u);
    EXPECT_EQ(icon->representations()[0].bitmap->width(), 64);
    EXPECT_EQ(icon->representations()[0].bitmap->pixel(10, 10), 0xFFFF0000u);
  }
  for (const char* other : {"Broken.app", "Escaping.app", "Missing.app"})
    EXPECT_EQ(iconForFile(dir / other), genericApplicationIcon()) << other;
  EXPECT_EQ(genericApplicationIcon()->size(), (ui::Size{128, 128}));
}

}  // namespace
}  // namespace workspace
