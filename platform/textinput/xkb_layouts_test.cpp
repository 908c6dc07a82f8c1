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
  std::string names("evdev\0pc105\0us,de,gb,xx,custom,nowhere\0intl,,,,,\0grp:alt_shift_toggle\0", 70);
  auto sources = textinput::sourcesOfRulesNames(names, kRules, kLanguages);
  ASSERT_EQ(sources.size(), 6u);
  EXPECT_EQ(sources[0].id, "xkb:us+intl");
  EXPECT_EQ(sources[1].id, "xkb:de");
  // German by its bibliographic code; Achinese has no two-letter code.
  EXPECT_EQ(languagesOf(sources), (std::vector<std::string>{"en", "de", "en", "ace", "-", "-"}));
  for (const auto& source : sources) EXPECT_TRUE(source.enabled && source.selectCapable);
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
