#pragma once
// The argument records of the exports, as the addon's entry (addon.cpp)
// reads them from JavaScript and the panels (dropdown.hpp, prompt.hpp,
// pairing.hpp) use them. Strings are UTF-16 code units: ids exactly as given, titles and
// subtitles cut to at most 2000 units without splitting a composed character.

#include <cstdint>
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

constexpr std::size_t kMaxPromptFields = 16;
constexpr std::size_t kMaxPromptButtons = 6;

enum class PromptFieldKind : int32_t { text = 0, secure = 1, readonly = 2, checkbox = 3 };
enum class PromptButtonRole : int32_t { defaultRole = 0, cancel = 1, normal = 2, destructive = 3 };

// Ids and values exactly as given; labels and titles cut for display.
struct PromptField {
  std::u16string id;
  std::u16string label;
  std::u16string value;
  PromptFieldKind kind = PromptFieldKind::text;
};

struct PromptButton {
  std::u16string id;
  std::u16string title;
  PromptButtonRole role = PromptButtonRole::normal;
};

struct PromptOptions {
  std::u16string title;
  std::vector<PromptField> fields;
  std::vector<PromptButton> buttons;
};

// Every member optional: what is left out stays as it is.
struct PromptUpdate {
  std::optional<std::u16string> title;
  // Given with none: the error line is cleared.
  bool hasError = false;
  std::optional<std::u16string> error;
  std::optional<bool> busy;
  std::optional<std::vector<PromptField>> fields;
  std::optional<std::vector<PromptButton>> buttons;
};

enum class PairingStateKind : int32_t { enterCode = 0, verifying = 1, chooseReplace = 2, unavailable = 3 };

// Only the members of its kind are set: `error` for enter-code, `label` for
// choose-replace, `message` for unavailable.
struct PairingState {
  PairingStateKind kind = PairingStateKind::enterCode;
  std::optional<std::u16string> error;
  std::optional<std::u16string> label;
  std::optional<std::u16string> message;
};

struct PairingOptions {
  std::u16string title;
  PairingState state;
};

// `text` cut to kMaxDisplayUnits at the start of the composed character
// sequence holding the unit at that index.
std::u16string DisplayString(std::u16string text);

}  // namespace fillsheet
