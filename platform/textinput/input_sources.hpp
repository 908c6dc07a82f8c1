#pragma once
// Text Input Sources as the focus reader reads them: the keyboard input
// sources the user enabled, each with its languages: the X display's XKB
// layouts on the real desktop (xkb_layouts.hpp), the driver's list on the
// fake desktop.

#include <optional>
#include <string>
#include <vector>

namespace textinput {

struct InputSource {
  std::string id;
  std::string category = "TISCategoryKeyboardInputSource";
  bool enabled = true;
  bool selectCapable = true;
  // In the source's order; none for an entry that is not a string.
  std::vector<std::optional<std::string>> languages;
};

inline constexpr const char* keyboardCategory = "TISCategoryKeyboardInputSource";

struct Filter {
  std::optional<std::string> category;
  std::optional<bool> enabled;
  std::optional<bool> selectCapable;
};

// The sources matching every given property, or none when the list cannot
// be made. `includeAllInstalled` false leaves out sources that are not enabled.
std::optional<std::vector<InputSource>> createInputSourceList(const Filter& filter, bool includeAllInstalled);

}  // namespace textinput

namespace desktop {
// None: the system answers no list at all.
void setInputSources(std::optional<std::vector<textinput::InputSource>> sources);
}  // namespace desktop
