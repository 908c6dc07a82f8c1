#include "platform/workspace/bundle.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/testing/fixtures.hpp"
#include "platform/workspace/testing/hostile_plists.hpp"

namespace workspace {
namespace {

using testing_support::TempDir;
using namespace workspace_testing;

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

TEST(WorkspacePropertyList, ListsDeeperLargerOrMalformedAreRefusedBeforeTheLibraryReadsThem) {
  // Forty arrays, each holding the next twice: 2^40 values once expanded.
  std::vector<std::string> doubling;
  for (std::uint32_t i = 0; i < 40; ++i) doubling.push_back("\xA2" + ref(i + 1) + ref(i + 1));
  doubling.push_back("\x51x");
  // A hundred references to one 1 MiB piece of data: 100 MiB once built.
  std::string copies = "\xAF\x10\x64";
  for (int i = 0; i < 100; ++i) copies += ref(1);
  std::string megabyte = "\x4F\x12" + ref(1 << 20) + std::string(1 << 20, 'd');
  std::string wide = "\xAF\x12" + ref(kMaxPropertyListValues);
  for (std::size_t i = 0; i < kMaxPropertyListValues; ++i) wide += ref(1);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"binary 300,000 deep", deepBinary(300'000)},
      {"binary one past the depth", deepBinary(kMaxPropertyListDepth + 1)},
      {"XML 250,000 deep", deepXml(250'000)},
      {"XML one past the depth", deepXml(kMaxPropertyListDepth + 1)},
      // The library ends a tag at the first '>' outside quotes: each opening
      // tag here seems to close itself, and each closing tag to open another.
      {"XML 130,000 deep behind quoted ends", deepXml(130'000, "<array \"/>\">", "</array \"><x>\">")},
      {"XML one past the depth behind quoted ends",
       deepXml(kMaxPropertyListDepth + 1, "<array a=\"/>\">", "</array a=\"><x>\">")},
      // ... and reads a declaration's bracketed part to its "]>".
      {"XML one past the depth behind declarations",
       deepXml(kMaxPropertyListDepth + 1, "<array><!DOCTYPE x [ ></x> ]>", "</array><!DOCTYPE x [ ><x> ]>")},
      {"JSON 1,000,000 deep", std::string(1'000'000, '[') + std::string(1'000'000, ']')},
      {"an array that holds itself", binaryList({"\xA1" + ref(0)})},
      {"a dictionary whose value is its parent", cyclicBinary()},
      {"one value shared into 2^40", binaryList(doubling)},
      {"one past the values", binaryList({wide, "\x51x"})},
      {"one megabyte shared into a hundred", binaryList({copies, megabyte})},
      {"a reference past the objects", binaryList({"\xA1" + ref(7), "\x51x"})},
      {"a string longer than the file", binaryList({"\x5F\x13" + std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF")})},
      {"a key that is an array", binaryList({"\xD1" + ref(1) + ref(1), "\xA0"})},
      {"an offset table past the end", binaryList({"\x51x"}).substr(0, 9) + std::string(32, '\xFF')},
      {"an unknown kind of value", binaryList({"\xC1" + ref(0)})},
      {"a comment that hides markup", "<plist><!-- <array> --><dict/></plist>"},
      {"a document type with declarations", "<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><dict/></plist>"},
      {"markup that never ends", "<plist><dict"},
      {"more than the file bound", "<plist><string>" + std::string(kMaxPropertyListFile, 'a') + "</string></plist>"},
  };
  for (const auto& c : cases) {
    auto list = PropertyList::parse(c.bytes);
    EXPECT_FALSE(list.ok()) << c.name;
  }
  // A zero byte inside a string: read (as far as the library keeps it),
  // never the library's assertion.
  auto zero = PropertyList::parse(binaryList({"\xD1" + ref(1) + ref(2), "\x51s",
                                              std::string("\x53"
                                                          "a\0b",
                                                          4)}));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->stringForKey("s").value_or("").substr(0, 1), "a");
  auto reference = PropertyList::parse("<plist><dict><key>s</key><string>a&#0;b&#x0;c</string></dict></plist>");
  if (reference) (void)reference->stringForKey("s");
  // At the bound, both forms are read.
  for (const auto& bytes : {deepBinary(kMaxPropertyListDepth), deepXml(kMaxPropertyListDepth)})
    EXPECT_TRUE(PropertyList::parse(bytes).ok());
  // Sharing within the bound is how writers save space, and stays readable.
  doubling.erase(doubling.begin(), doubling.end() - 11);
  for (std::uint32_t i = 0; i < 10; ++i) doubling[i] = "\xA2" + ref(i + 1) + ref(i + 1);
  EXPECT_TRUE(PropertyList::parse(binaryList(doubling)).ok());
  copies = "\xA4" + ref(1) + ref(1) + ref(1) + ref(1);
  EXPECT_TRUE(PropertyList::parse(binaryList({copies, megabyte})).ok());
}

// Random damage to lists of every kind of value; the sanitizers watch the
// library read whatever passes.
TEST(WorkspacePropertyList, DamagedListsAreReadOrRefusedNeverMisread) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>s</key><string>text ü</string><key>i</key><integer>-12345678901</integer>
  <key>r</key><real>2.5</real><key>d</key><date>2024-01-02T03:04:05Z</date>
  <key>b</key><data>AAECAwQF</data><key>t</key><true/><key>f</key><false/>
  <key>a</key><array><string>x</string><dict><key>k</key><string>v</string></dict></array>
</dict></plist>
)";
  std::mt19937 random(115);
  for (const std::string& original : {xml, binary_of(xml)}) {
    ASSERT_TRUE(PropertyList::parse(original).ok());
    for (int round = 0; round < 5000; ++round) {
      std::string damaged = original;
      int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) damaged[random() % damaged.size()] = static_cast<char>(random());
      auto list = PropertyList::parse(damaged);
      if (!list) continue;
      for (const char* key : {"s", "t", "a", "k"}) {
        (void)list->stringForKey(key);
        (void)list->boolForKey(key);
        (void)list->dictionaryForKey(key);
      }
    }
  }
}

}  // namespace
}  // namespace workspace
