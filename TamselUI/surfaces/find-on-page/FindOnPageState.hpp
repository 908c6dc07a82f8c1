#pragma once
// The find bar: its model, which follows the host's find presentation (a
// generation per find session, focus requests, a seeded text), keeps what the
// user types, searches 60 ms after the last keystroke, takes match counts only
// for the text on screen, and carries typed text across a surface reload; and
// its surface, a floating bar with the query field, the match count (or
// "Retry" after a failed search) and the previous, next and close buttons,
// which turns typing and keys into calls on the model and redraws from it.
//
// This file: the model, `FindOnPageState`; the surface is `NativeRoute_ui_find_on_page`
// (NativeRoute_ui_find_on_page.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class FindOnPageState : public ui::ObservableObject, public std::enable_shared_from_this<FindOnPageState> {
 public:
  static constexpr double kSearchDelaySeconds = 0.060;

  static std::shared_ptr<FindOnPageState> make(std::shared_ptr<NativeBridge> bridge,
                                               dispatch::MainQueue& queue = dispatch::MainQueue::main());
  FindOnPageState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue);

  ui::Published<std::string> query{*this};
  ui::Published<std::optional<NativeFindOnPageResults>> results{*this};
  // Raised by one each time the field must take focus and select its text.
  ui::Published<double> focusRevision{*this, 0};
  double generation() const { return generation_; }

  void connect();
  void disconnect();
  void edit(const std::string& text);
  void search() { send("search"); }
  void next() { step("next"); }
  void previous() { step("previous"); }
  void close();

  // {"generation", "query", "typed", "pending"}
  NativeValue reloadState() const;
  void restore(const NativeValue& state);

  bool searchPending() const { return pendingSearch_.has_value(); }

 private:
  void present(const NativeFindOnPagePresentation& presentation);
  void receiveResults(const NativeValue& body);
  void step(const char* action);
  void send(const char* action);
  void deferSearch();
  void cancelSearch() { pendingSearch_.reset(); }

  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  double generation_ = 0;
  double selectionSeed_ = 0;
  double mainFocus_ = 0;
  bool draftPending_ = false;
  bool typed_ = false;
  std::optional<dispatch::Cancellable> pendingSearch_;
  std::vector<dispatch::Cancellable> subscriptions_;
};

}  // namespace tamsel_ui
