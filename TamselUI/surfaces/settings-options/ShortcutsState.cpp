#include "TamselUI/surfaces/settings-options/ShortcutsState.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tamsel_ui {

namespace {

struct ModifierName {
  std::string_view name;
  std::string_view symbol;
};

// Names are matched exactly: "cmd" is no modifier name.
constexpr ModifierName kModifierSymbols[] = {
    {"Command", "⌘"}, {"Cmd", "⌘"}, {"CommandOrControl", "⌘"}, {"CmdOrCtrl", "⌘"}, {"Super", "⌘"}, {"Control", "⌃"},
    {"Ctrl", "⌃"},    {"Alt", "⌥"}, {"Option", "⌥"},           {"Shift", "⇧"},
};

// Shift first, then Control, Option and Command; anything else after them.
constexpr std::string_view kSymbolOrder[] = {"⇧", "⌃", "⌥", "⌘"};
constexpr int kUnrankedModifier = 99;

int rank(std::string_view modifier) {
  for (int i = 0; i < static_cast<int>(std::size(kSymbolOrder)); ++i) {
    if (kSymbolOrder[i] == modifier) return i;
  }
  return kUnrankedModifier;
}

}  // namespace

std::string shortcutLabel(std::string_view accelerator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= accelerator.size();) {
    auto end = accelerator.find('+', start);
    if (end == std::string_view::npos) end = accelerator.size();
    if (end > start) pieces.push_back(accelerator.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return "";
  std::string_view key = pieces.back();
  pieces.pop_back();
  for (auto& piece : pieces) {
    for (const auto& [name, symbol] : kModifierSymbols) {
      if (piece == name) {
        piece = symbol;
        break;
      }
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](std::string_view a, std::string_view b) { return rank(a) < rank(b); });
  std::string label;
  for (auto piece : pieces) label += piece;
  label += key;
  return label;
}

std::shared_ptr<ShortcutsState> ShortcutsState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::shared_ptr<ShortcutsState>(new ShortcutsState(std::move(bridge)));
}

void ShortcutsState::connect() {
  std::weak_ptr<ShortcutsState> weak = weak_from_this();
  observation_ = bridge_->subscribe("shortcuts.list", "app", [weak](const NativeValue& value) {
    Labels fresh;
    for (const auto& element : value["shortcuts"].array()) {
      auto id = element["id"].string();
      auto accelerator = element["accelerator"].string();
      if (!id || !accelerator) continue;
      fresh.insert_or_assign(*id, shortcutLabel(*accelerator));
    }
    if (auto self = weak.lock()) self->labels = std::move(fresh);
  });
}

void ShortcutsState::disconnect() { observation_.cancel(); }

}  // namespace tamsel_ui
