#pragma once
// The keyboard layouts of the X display as input sources: the layouts XKB
// was configured with (the root window's _XKB_RULES_NAMES), each with the
// language xkeyboard-config names for it, in ISO 639-1 where one exists
// (iso-codes), else the three-letter code. Private to platform_desktop.

#include <map>
#include <string>
#include <vector>

#include "platform/textinput/input_sources.hpp"

namespace textinput {

// The display's layouts, read from its root window and the system's data.
std::vector<InputSource> xkbLayouts();

// Each layout's language, from the text of xkeyboard-config's rules
// (evdev.xml) and of iso-codes' ISO 639-2 table (iso_639-2.json), read once.
class LayoutLanguages {
 public:
  LayoutLanguages(const std::string& rulesXml, const std::string& languagesJson);
  // "" for a layout the rules give no language.
  std::string languageOf(const std::string& layout) const;

 private:
  std::map<std::string, std::string> languages_;
};

// The sources an _XKB_RULES_NAMES value names, its first four layouts (the
// groups XKB has) (rules, model, layouts,
// variants, options, NUL-separated).
std::vector<InputSource> sourcesOfRulesNames(const std::string& rulesNames, const LayoutLanguages& languages);
std::vector<InputSource> sourcesOfRulesNames(const std::string& rulesNames, const std::string& rulesXml,
                                             const std::string& languagesJson);

}  // namespace textinput
