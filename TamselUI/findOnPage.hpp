#pragma once
// The find bar: its model, which follows the host's find presentation (a
// generation per find session, focus requests, a seeded text), keeps what the
// user types, searches 60 ms after the last keystroke, takes match counts only
// for the text on screen, and carries typed text across a surface reload; and
// its surface, a floating bar with the query field, the match count (or
// "Retry" after a failed search) and the previous, next and close buttons,
// which turns typing and keys into calls on the model and redraws from it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/NativeBridge.hpp"
#include "TamselUI/NativeCoalescedPass.hpp"
#include "TamselUI/NativeControls.hpp"
#include "TamselUI/NativePayloadRecords.hpp"
#include "TamselUI/NativeSurface.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/text_field.hpp"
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

// The bar's card: from the first change of look on, filled with the card
// colour and without a border.
class NativeFindPanel : public NativeMenuPanel {
 public:
  using NativeMenuPanel::NativeMenuPanel;
  std::string className() const override { return "NativeFindPanel"; }
  void viewDidChangeEffectiveAppearance() override;
};

class NativeRoute_ui_find_on_page : public NativeMenuSurface, public ui::TextFieldDelegate {
 public:
  static constexpr ui::Size kSize{400, 92};

  explicit NativeRoute_ui_find_on_page(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_find_on_page"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void present() override;
  void dismiss() override;
  std::shared_ptr<ui::View> focusView() override { return input_; }
  bool becomeFirstResponder() override;
  // {"state": the model's, "selectionStart", "selectionLength", "focused"}
  NativeValue reloadState() const override;
  void restoreReloadState(const NativeValue& state) override;

  void controlTextDidChange(ui::TextField& field) override;
  bool doCommandBySelector(ui::TextField& field, const std::string& selector) override;

  FindOnPageState& state() { return *state_; }
  const std::shared_ptr<NativeFindPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::TextField>& input() const { return input_; }
  const std::shared_ptr<NativeMenuRow>& count() const { return count_; }
  const std::shared_ptr<NativeMenuRow>& previous() const { return previous_; }
  const std::shared_ptr<NativeMenuRow>& next() const { return next_; }
  const std::shared_ptr<NativeMenuRow>& close() const { return close_; }

 private:
  std::weak_ptr<NativeRoute_ui_find_on_page> weakSelf();
  void refresh();
  void scheduleRefresh();
  void showQuery();

  std::shared_ptr<FindOnPageState> state_;
  std::shared_ptr<NativeFindPanel> panel_ = std::make_shared<NativeFindPanel>();
  std::shared_ptr<ui::TextField> input_ = ui::TextField::textFieldWithString("");
  std::shared_ptr<NativeMenuRow> count_;
  std::shared_ptr<NativeMenuRow> previous_;
  std::shared_ptr<NativeMenuRow> next_;
  std::shared_ptr<NativeMenuRow> close_;
  dispatch::Cancellable subscription_;
  dispatch::Cancellable focus_;
  bool active_ = false;
  NativeCoalescedPass refreshPass_;
};

}  // namespace tamsel_ui
