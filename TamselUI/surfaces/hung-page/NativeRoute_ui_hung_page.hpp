#pragma once
// The page-not-responding prompt: a small panel over a page that stopped
// answering, with the message and the two answers "Wait" and "Reload page".
// It takes the size the host gives it and reports none; its only output is
// the answer command.

#include <memory>
#include <string>

#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace tamsel_ui {

class NativeRoute_ui_hung_page : public NativeMenuSurface {
 public:
  explicit NativeRoute_ui_hung_page(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_hung_page"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void layout() override;
  // The "Wait" border is coloured in layout, so a new look lays out again.
  void viewDidChangeEffectiveAppearance() override { setNeedsLayout(true); }

  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::TextField>& label() const { return label_; }
  const std::shared_ptr<NativeMenuRow>& wait() const { return wait_; }
  const std::shared_ptr<NativeMenuRow>& reload() const { return reload_; }

 private:
  void answer(const char* choice);

  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::TextField> label_;
  std::shared_ptr<NativeMenuRow> wait_;
  std::shared_ptr<NativeMenuRow> reload_;
};

}  // namespace tamsel_ui
