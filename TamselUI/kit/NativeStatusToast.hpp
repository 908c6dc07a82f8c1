#pragma once
// The status toast: a passive panel near the top of its surface showing what
// the host's copy-toast or fullscreen-warning topic holds, with a glyph (the
// variant's icon, a spinner or a progress ring) and one or two lines.

#include <memory>
#include <optional>
#include <string>

#include "TamselUI/kit/NativeCoalescedPass.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/progress_indicator.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The toast's model: follows one host topic for the surface's window and
// layer while connected.
class NativeToastState : public ui::ObservableObject {
 public:
  // The end of every fullscreen warning: how to leave.
  static constexpr const char* kFullscreenInstruction = "Press Esc to exit.";
  NativeToastState(std::shared_ptr<NativeBridge> bridge, bool fullscreen);

  ui::Published<std::string> message{*this, ""};
  ui::Published<std::string> variant{*this, "link"};
  ui::Published<std::optional<double>> percent{*this, std::nullopt};
  ui::Published<bool> ready{*this, false};

  void connect();
  void disconnect() { subscription_.cancel(); }
  bool fullscreen() const { return fullscreen_; }

 private:
  std::shared_ptr<NativeBridge> bridge_;
  bool fullscreen_;
  dispatch::Cancellable subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The determinate progress ring: a faint full circle and the arc above it.
class NativeToastProgress : public NativeFlippedView {
 public:
  explicit NativeToastProgress(ui::Rect frame = {});
  std::string className() const override { return "NativeToastProgress"; }
  void layout() override;
  void updateColors();
  void viewDidChangeEffectiveAppearance() override { updateColors(); }

  const std::shared_ptr<ui::ShapeLayer>& track() const { return track_; }
  const std::shared_ptr<ui::ShapeLayer>& arc() const { return arc_; }
  // The fraction last written to the arc; none since the ring was last hidden.
  std::optional<double> shown;

 private:
  std::shared_ptr<ui::ShapeLayer> track_ = std::make_shared<ui::ShapeLayer>();
  std::shared_ptr<ui::ShapeLayer> arc_ = std::make_shared<ui::ShapeLayer>();
};

class NativeStatusToastSurface : public NativeMenuSurface {
 public:
  enum class Mode { copy, fullscreenWarning };
  NativeStatusToastSurface(std::shared_ptr<NativeBridge> bridge, Mode mode);
  explicit NativeStatusToastSurface(std::shared_ptr<NativeBridge> bridge)
      : NativeStatusToastSurface(std::move(bridge), Mode::copy) {}
  std::string className() const override { return "NativeStatusToastSurface"; }
  Mode mode() const { return state_->fullscreen() ? Mode::fullscreenWarning : Mode::copy; }

  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();
  void present() override;
  void dismiss() override;
  void layout() override;
  std::shared_ptr<ui::View> hitTest(ui::Point) override { return nullptr; }
  bool acceptsFirstResponder() const override { return false; }
  bool observesPointerPresses() const override { return false; }

  NativeToastState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::ImageView>& icon() const { return icon_; }
  const std::shared_ptr<ui::ProgressIndicator>& spinner() const { return spinner_; }
  const std::shared_ptr<NativeToastProgress>& ring() const { return ring_; }
  const std::shared_ptr<ui::TextField>& label() const { return label_; }
  const std::shared_ptr<ui::TextField>& detail() const { return detail_; }
  // The icon name shown for a variant.
  static std::string iconName(const std::string& variant);

 private:
  void update();

  std::shared_ptr<NativeToastState> state_;
  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::ImageView> icon_ = std::make_shared<ui::ImageView>();
  std::shared_ptr<ui::ProgressIndicator> spinner_ = std::make_shared<ui::ProgressIndicator>();
  std::shared_ptr<NativeToastProgress> ring_ = std::make_shared<NativeToastProgress>();
  std::shared_ptr<ui::TextField> label_;
  std::shared_ptr<ui::TextField> detail_;
  dispatch::Cancellable subscription_;
  // The redraw after a change: once per turn, and tried again while its text
  // is refused (a per-user process limit) rather than ending the host.
  NativeCoalescedPass redraw_;
  bool active_ = false;
};

// The two routes the toast serves, one per mode.
class NativeRoute_ui_copy_toast : public NativeStatusToastSurface {
 public:
  explicit NativeRoute_ui_copy_toast(std::shared_ptr<NativeBridge> bridge)
      : NativeStatusToastSurface(std::move(bridge), Mode::copy) {}
  std::string className() const override { return "NativeRoute_ui_copy_toast"; }
};

class NativeRoute_ui_fullscreen_warning : public NativeStatusToastSurface {
 public:
  explicit NativeRoute_ui_fullscreen_warning(std::shared_ptr<NativeBridge> bridge)
      : NativeStatusToastSurface(std::move(bridge), Mode::fullscreenWarning) {}
  std::string className() const override { return "NativeRoute_ui_fullscreen_warning"; }
};

}  // namespace tamsel_ui
