#pragma once
// The argument records of the dropdown exports, as the addon's entry
// (addon.cpp) reads them from JavaScript and the dropdown (dropdown.hpp)
// uses them. Strings are UTF-16 code units: ids exactly as given, titles and
// subtitles cut to at most 2000 units without splitting a composed character.

#include <optional>
#include <string>
#include <vector>

#include "addons/fillsheet/mac/shared.hpp"
#include "platform/ui/geometry.hpp"

namespace fillsheet {

// The longest title, subtitle or frame origin shown, in UTF-16 code units.
constexpr std::size_t kMaxDisplayUnits = 2000;
constexpr std::size_t kMaxRows = 1000;

struct DropdownRow {
  std::u16string id;
  std::u16string title;
  std::optional<std::u16string> subtitle;
  Icon icon = Icon::none;
  bool separatorAbove = false;
  bool dismissible = false;
};

// The anchor is the form field in the window's content coordinates: origin
// at the top left, y down.
struct DropdownOptions {
  ui::Rect anchor;
  std::vector<DropdownRow> rows;
  std::optional<std::u16string> selectedId;
  std::optional<std::u16string> frameOrigin;
};

struct DropdownUpdate {
  bool hasRows = false;
  std::vector<DropdownRow> rows;
  bool hasSelectedId = false;
  std::optional<std::u16string> selectedId;
  bool hasAnchor = false;
  ui::Rect anchor;
};

// `text` cut to kMaxDisplayUnits at the start of the composed character
// sequence holding the unit at that index.
std::u16string DisplayString(std::u16string text);

}  // namespace fillsheet
