#pragma once
// The keyboard layouts of the X display as input sources: the layouts XKB
// was configured with (the root window's _XKB_RULES_NAMES), each with the
// language xkeyboard-config names for it, in ISO 639-1 where one exists
// (iso-codes), else the three-letter code. Private to platform_desktop.

#include <string>
#include <vector>

#include "platform/textinput/input_sources.hpp"

namespace textinput {

// The display's layouts, read from its root window and the system's data.
std::vector<InputSource> xkbLayouts();

// The sources an _XKB_RULES_NAMES value names (rules, model, layouts,
// variants, options, NUL-separated), given the text of xkeyboard-config's
// rules (evdev.xml) and of iso-codes' ISO 639-2 table (iso_639-2.json).
std::vector<InputSource> sourcesOfRulesNames(const std::string& rulesNames, const std::string& rulesXml,
                                             const std::string& languagesJson);

}  // namespace textinput
