#pragma once
// The permission prompt: one question at a time from the host ("ui.permissionPrompt"
// under the window and layer), over a dimming scrim that takes every click
// inside it. A site asking for permissions, an extension asking to be added
// or for more access, an extension that cannot run, one about to be deleted,
// or the hand-off between the built-in ad blocker and an ad-blocking
// extension. The model derives every text, the answers and the default answer
// from the host's context and keeps the user's local choices for one
// question; the surface draws the centred panel and guards the keyboard for
// half a second after each new question, so a key meant for the page does
// not answer a prompt the user has not seen yet.
//
// This file: the model, `PermissionsDialogState`; the surface is `NativeRoute_ui_permissions_dialog`
// (NativeRoute_ui_permissions_dialog.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class PermissionsDialogState : public ui::ObservableObject,
                               public std::enable_shared_from_this<PermissionsDialogState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 512 * 1024;
  static constexpr std::int64_t kIconPixels = 80;
  // How long answering stays off, by key or by click, after a question
  // appears or its text changes.
  static constexpr double kKeyboardGuardSeconds = 0.5;

  // The answer a button stands for.
  enum class Action { accept, reject, rememberAllow, rememberDeny, useTamsel, keepBoth, addAnyway };
  static std::string_view rawValue(Action action);
  static std::optional<Action> action(std::string_view rawValue);

  static std::shared_ptr<PermissionsDialogState> make(
      std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue = dispatch::MainQueue::main(),
      dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  PermissionsDialogState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                         dispatch::BackgroundPool& pool);

  // The question; none means no prompt.
  ui::Published<std::optional<NativePermissionPromptContext>> context{*this};
  // The "Remember my decision" tick of site prompts.
  ui::Published<bool> remember{*this, false};
  // "Add anyway" was chosen in a hand-off: the prompt goes on as an install.
  ui::Published<bool> addingAnyway{*this, false};
  // Indices into the context's warnings whose details show.
  ui::Published<std::set<std::int64_t>> expandedWarnings{*this};
  // The extension's icon, keyed by its URL; made on first use.
  NativeImageStore& images() { return images_.get(); }
  // Keyboard activation, and clicks on the answers, are ignored before this
  // instant of the main queue's clock.
  double allowsKeyboardAfter() const { return allowsKeyboardAfter_; }
  void setAllowsKeyboardAfter(double instant) { allowsKeyboardAfter_ = instant; }
  // The main queue's clock: the uptime the keyboard guard is measured in.
  double uptime() const { return queue_.now(); }
  // Whether the question has been on screen, unchanged, for the guard's time.
  bool answersAllowed() const { return uptime() >= allowsKeyboardAfter_; }

  void connect();
  void disconnect();
  void toggleWarning(std::int64_t index);
  void perform(Action action);
  // What Escape answers.
  void cancel();

  // {"generation", "remember", "addingAnyway", "expanded"}
  NativeValue reloadState() const;
  void restore(const NativeValue& state);

  bool isExtension() const;
  bool hasHandOff() const;
  std::string title() const;
  std::optional<std::string> description() const;
  // In display order.
  std::vector<std::pair<Action, std::string>> actions() const;
  std::optional<Action> defaultAction() const;
  bool showsWarnings() const;

 private:
  enum class Kind { none, handOff, uninstall, unsupported, extraAccess, install, site };
  Kind kind() const;
  void receive(const NativeValue& value);
  // Whether `next` draws what `shown` draws.
  static bool showsTheSame(const NativePermissionPromptContext& shown, NativePermissionPromptContext next);

  NativeLazyImageStore images_;
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  double allowsKeyboardAfter_ = 0;
  std::vector<dispatch::Cancellable> subscriptions_;
};

}  // namespace tamsel_ui
