#pragma once
// The card: the only window content of Tamsel Update. A translucent 360 by
// 124 point view with the application's icon, a title, a detail line, a thin
// progress bar and three step labels (saving, installing, reopening); when
// the relaunch stalls it becomes a message with two buttons. The controller
// (restart_card.hpp) feeds it the stage and the curve's value and owns the
// buttons' actions.

#include <array>
#include <memory>
#include <string>

#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/visual_effect.hpp"
#include "updater/update-progress/progress_curve.hpp"

namespace update_progress {

// sRGB 238, 90, 50: the bar's fill, the current step and its dot.
const ui::Color& accent();

// A plain view whose origin is its top left.
class FlippedView : public ui::View {
 public:
  using View::View;
  std::string className() const override { return "FlippedView"; }
  bool isFlipped() const override { return true; }
};

enum class StepState { pending, current, done };

// One step of the row under the bar: a 7-point dot and its label.
class StepView : public FlippedView {
 public:
  // Views join their tree once they are owned, so both are made through make.
  static std::shared_ptr<StepView> make(std::string pendingTitle, std::string doneTitle);
  StepView(std::string pendingTitle, std::string doneTitle);
  std::string className() const override { return "StepView"; }

  void render(StepState state);
  // The label's intrinsic width rounded up to a whole point, plus 12.
  double fittingWidth() const;

  const std::shared_ptr<ui::Layer>& dot() const { return dot_; }
  const std::shared_ptr<ui::TextField>& label() const { return label_; }

 private:
  std::shared_ptr<ui::Layer> dot_;
  std::shared_ptr<ui::TextField> label_;
  std::string pendingTitle_;
  std::string doneTitle_;
};

class CardView : public ui::VisualEffectView {
 public:
  static constexpr ui::Size size{360, 124};

  static std::shared_ptr<CardView> make(ui::ImagePtr icon, const std::string& version,
                                        const ui::Appearance& appearance);
  CardView(const std::string& version, const ui::Appearance& appearance);
  std::string className() const override { return "CardView"; }

  // The detail line and the three steps for `stage`, with the steps laid out.
  void show(Stage stage);
  // The fill's width: 0 for a fraction of 0 or less, else min(f, 1) of the bar.
  void setProgress(double fraction);
  void showSlowInstall();
  // The stalled message: title and detail replaced, bar and steps hidden,
  // the two buttons placed and added (close first).
  void showStalled(const std::shared_ptr<ui::Button>& openButton, const std::shared_ptr<ui::Button>& closeButton);

  // Buttons take their own clicks; anything else inside is the card, which
  // moves the window when dragged.
  std::shared_ptr<ui::View> hitTest(ui::Point point) override;
  bool acceptsFirstMouse() const { return true; }
  void mouseDown(const ui::Event& event) override;

  const std::shared_ptr<FlippedView>& content() const { return content_; }
  const std::shared_ptr<ui::TextField>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<ui::TextField>& detailLabel() const { return detailLabel_; }
  const std::shared_ptr<FlippedView>& bar() const { return bar_; }
  const std::shared_ptr<ui::Layer>& fill() const { return fill_; }
  const std::array<std::shared_ptr<StepView>, 3>& steps() const { return steps_; }
  const std::string& installingDetail() const { return installingDetail_; }

 private:
  void build(ui::ImagePtr icon, const ui::Appearance& appearance);

  std::shared_ptr<FlippedView> content_;
  std::shared_ptr<ui::TextField> titleLabel_;
  std::shared_ptr<ui::TextField> detailLabel_;
  std::shared_ptr<FlippedView> bar_;
  std::shared_ptr<ui::Layer> track_;
  std::shared_ptr<ui::Layer> fill_;
  std::array<std::shared_ptr<StepView>, 3> steps_;
  std::string installingDetail_;
};

}  // namespace update_progress
