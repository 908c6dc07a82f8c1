#pragma once
// The keyboard layouts of the X display as input sources: the layouts XKB
// was configured with (the root window's _XKB_RULES_NAMES), each with the
// language xkeyboard-config names for it, in ISO 639-1 where one exists
// (iso-codes), else the three-letter code. Private to platform_desktop.

#include <vector>

#include "platform/textinput/input_sources.hpp"

namespace textinput {

std::vector<InputSource> xkbLayouts();

}  // namespace textinput
