#pragma once
// The find bar: its model, which follows the host's find presentation (a
// generation per find session, focus requests, a seeded text), keeps what the
// user types, searches 60 ms after the last keystroke, takes match counts only
// for the text on screen, and carries typed text across a surface reload; and
// its surface, a floating bar with the query field, the match count (or
// "Retry" after a failed search) and the previous, next and close buttons,
// which turns typing and keys into calls on the model and redraws from it.
//
// This file: the surface, `NativeRoute_ui_find_on_page`, and its views; the model is `FindOnPageState`
// (FindOnPageState.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/find-on-page/FindOnPageState.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The bar's card: from the first change of look on, filled with the card
// colour and without a border.
class NativeFindPanel : public NativeMenuPanel {
 public:
  using NativeMenuPanel::NativeMenuPanel;
  std::string className() const override { return "NativeFindPanel"; }
  void viewDidChangeEffectiveAppearance() override;
};

class NativeRoute_ui_find_on_page : public NativeModelSurface<NativeMenuSurface>, public ui::TextFieldDelegate {
 public:
  static constexpr ui::Size kSize{400, 92};

  explicit NativeRoute_ui_find_on_page(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_find_on_page"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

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
  void modelPass() override { refresh(); }
  void observe(std::vector<dispatch::Cancellable>& observations) override;
  void showQuery();

  std::shared_ptr<FindOnPageState> state_;
  std::shared_ptr<NativeFindPanel> panel_ = std::make_shared<NativeFindPanel>();
  std::shared_ptr<ui::TextField> input_ = ui::TextField::textFieldWithString("");
  std::shared_ptr<NativeMenuRow> count_;
  std::shared_ptr<NativeMenuRow> previous_;
  std::shared_ptr<NativeMenuRow> next_;
  std::shared_ptr<NativeMenuRow> close_;
};

}  // namespace tamsel_ui
