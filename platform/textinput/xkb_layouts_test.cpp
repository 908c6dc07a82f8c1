#include "platform/textinput/xkb_layouts.hpp"

#include <gtest/gtest.h>

namespace {

// A few entries shaped as xkeyboard-config writes them: a model whose name
// is also a layout's, and a variant list inside the layout.
const std::string kRules = R"(<xkbConfigRegistry>
  <modelList><model><configItem><name>de</name><description>A model</description></configItem></model></modelList>
  <layoutList>
    <layout>
      <configItem>
        <name>us</name>
        <languageList><iso639Id>eng</iso639Id></languageList>
      </configItem>
      <variantList><variant><configItem><name>intl</name></configItem></variant></variantList>
    </layout>
    <layout>
      <configItem>
        <name>de</name>
        <languageList><iso639Id>ger</iso639Id></languageList>
      </configItem>
    </layout>
    <layout>
      <configItem>
        <name>gb</name>
        <languageList><iso639Id>eng</iso639Id></languageList>
      </configItem>
    </layout>
    <layout>
      <configItem>
        <name>xx</name>
        <languageList><iso639Id>ace</iso639Id></languageList>
      </configItem>
    </layout>
    <layout><configItem><name>custom</name></configItem></layout>
  </layoutList>
</xkbConfigRegistry>)";

const std::string kLanguages = R"({"639-2": [
  {"alpha_2": "en", "alpha_3": "eng", "name": "English"},
  {"alpha_3": "ace", "name": "Achinese"},
  {"alpha_2": "de", "alpha_3": "deu", "bibliographic": "ger", "name": "German"}
]})";

std::vector<std::string> languagesOf(const std::vector<textinput::InputSource>& sources) {
  std::vector<std::string> out;
  for (const auto& source : sources) out.push_back(source.languages.empty() ? "-" : *source.languages.front());
  return out;
}

TEST(XkbLayouts, EachLayoutWithItsLanguageInTwoLettersWhereThereAreTwo) {
  struct Case {
    std::string names;
    std::vector<std::string> ids, languages;
  };
  const Case cases[] = {
      // German by its bibliographic code; Achinese has no two-letter code.
      {std::string("evdev\0pc105\0us,de,gb,xx\0intl,,,\0grp:alt_shift_toggle\0", 53),
       {"xkb:us+intl", "xkb:de", "xkb:gb", "xkb:xx"},
       {"en", "de", "en", "ace"}},
      {std::string("evdev\0pc105\0custom,nowhere\0\0", 28), {"xkb:custom", "xkb:nowhere"}, {"-", "-"}},
  };
  for (const auto& c : cases) {
    auto sources = textinput::sourcesOfRulesNames(c.names, kRules, kLanguages);
    std::vector<std::string> ids;
    for (const auto& source : sources) ids.push_back(source.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(languagesOf(sources), c.languages);
    for (const auto& source : sources) EXPECT_TRUE(source.enabled && source.selectCapable);
  }
}

// Any client may write the root window's layout list: past XKB's four groups
// nothing is named, however long the list it wrote.
TEST(XkbLayouts, OnlyTheFourGroupsXkbHasAreRead) {
  std::string layouts = "de,us,gb";
  std::string variants = ",intl,";
  for (int i = 0; i < 80000; ++i) {
    layouts += ",us";
    variants += ",intl";
  }
  std::string names = std::string("evdev\0pc105\0", 12) + layouts + '\0' + variants + '\0';
  textinput::LayoutLanguages languages(kRules, kLanguages);
  auto sources = textinput::sourcesOfRulesNames(names, languages);
  std::vector<std::string> ids;
  for (const auto& source : sources) ids.push_back(source.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"xkb:de", "xkb:us+intl", "xkb:gb", "xkb:us+intl"}));
  EXPECT_EQ(languagesOf(sources), (std::vector<std::string>{"de", "en", "en", "en"}));
}

TEST(XkbLayouts, NoLayoutsOrNoDataGiveWhatTheyCan) {
  EXPECT_TRUE(textinput::sourcesOfRulesNames(std::string("evdev\0pc105\0\0\0", 14), kRules, kLanguages).empty());
  EXPECT_TRUE(textinput::sourcesOfRulesNames("", kRules, kLanguages).empty());
  // Without the language table the three-letter code stands; without the rules, nothing.
  std::string names("evdev\0pc105\0us\0\0", 16);
  EXPECT_EQ(languagesOf(textinput::sourcesOfRulesNames(names, kRules, "")), std::vector<std::string>{"eng"});
  EXPECT_EQ(languagesOf(textinput::sourcesOfRulesNames(names, "", kLanguages)), std::vector<std::string>{"-"});
}

}  // namespace
