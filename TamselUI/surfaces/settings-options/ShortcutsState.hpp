#pragma once
// The host's keyboard shortcuts as short labels drawn with the macOS modifier
// symbols (⇧⌘T), one per command id, for menus to show beside their rows.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The label of one accelerator ("CommandOrControl+Shift+T" gives "⇧⌘T"):
// known modifier names become symbols, modifiers are ordered Shift, Control,
// Option, Command with anything else after them in its own order, and the
// key follows unchanged.
std::string shortcutLabel(std::string_view accelerator);

class ShortcutsState : public ui::ObservableObject, public std::enable_shared_from_this<ShortcutsState> {
 public:
  using Labels = std::map<std::string, std::string>;

  static std::shared_ptr<ShortcutsState> make(std::shared_ptr<NativeBridge> bridge);

  // Command id → label; replaced whole by each "shortcuts.list" value.
  ui::Published<Labels> labels{*this};

  void connect();
  // Keeps the labels.
  void disconnect();

 private:
  explicit ShortcutsState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

  std::shared_ptr<NativeBridge> bridge_;
  dispatch::Cancellable observation_;
};

}  // namespace tamsel_ui
