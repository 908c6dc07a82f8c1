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
// This file: the surface, `NativeRoute_ui_permissions_dialog`, and its views; the model is `PermissionsDialogState`
// (PermissionsDialogState.hpp).

#include <cstdint>
#include <functional>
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
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/NativeViewSet.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/permissions-dialog/PermissionsDialogState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// An answer button (centred label on a rounded fill) or, with `checked` set,
// a tick box; the warning toggles are plain rows. It hands the keys that
// answer or move through the prompt to the surface.
class NativePermissionButton : public NativeMenuRow {
 public:
  using NativeMenuRow::NativeMenuRow;
  std::string className() const override { return "NativePermissionButton"; }

  const std::function<void(const ui::Event&)>& onKeyboard() const { return onKeyboard_; }
  void setOnKeyboard(std::function<void(const ui::Event&)> f) { onKeyboard_ = std::move(f); }
  const std::optional<bool>& checked() const { return checked_; }
  void setChecked(std::optional<bool> checked);

  void keyDown(const ui::Event& event) override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
  void drawContent(ui::GraphicsContext& context) override;

 private:
  std::function<void(const ui::Event&)> onKeyboard_;
  std::optional<bool> checked_;
};

// A wrapping label that clicks pass through, to the warning toggle under it.
class NativePermissionLabel : public ui::TextField {
 public:
  static std::shared_ptr<NativePermissionLabel> make(std::string text);
  std::string className() const override { return "NativePermissionLabel"; }
  std::shared_ptr<ui::View> hitTest(ui::Point) override { return nullptr; }
};

class NativeRoute_ui_permissions_dialog : public NativeModelSurface<NativeMenuSurface> {
 public:
  explicit NativeRoute_ui_permissions_dialog(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_permissions_dialog"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  NativeValue reloadState() const override { return state_->reloadState(); }
  void restoreReloadState(const NativeValue& state) override;

  void keyDown(const ui::Event& event) override;
  std::shared_ptr<ui::View> hitTest(ui::Point point) override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
  void layout() override;
  void viewDidChangeEffectiveAppearance() override;

  PermissionsDialogState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }
  const std::shared_ptr<NativeFlippedView>& content() const { return content_; }
  // The keyed views of the last pass; null for a key it did not use.
  std::shared_ptr<ui::TextField> label(const std::string& key) const;
  std::shared_ptr<NativePermissionButton> button(const std::string& key) const;
  std::shared_ptr<ui::ImageView> image(const std::string& key) const;
  double contentHeight() const { return contentHeight_; }

 private:
  std::weak_ptr<NativeRoute_ui_permissions_dialog> weakSelf();
  bool extensionLayout() const { return state_->isExtension(); }
  double panelWidth() const;
  void modelPass() override { update(); }
  void didDisconnect() override;
  void update();
  void header(const NativePermissionPromptContext& context, bool extension);
  std::shared_ptr<ui::TextField> text(const std::string& key, const std::string& text, double size,
                                      ui::FontWeight weight, const ui::Color& color, ui::TextAlignment alignment,
                                      double x, double width);
  std::shared_ptr<ui::ImageView> icon(const std::string& key, ui::ImagePtr image, std::optional<ui::Color> tint,
                                      const ui::Rect& frame);
  std::shared_ptr<NativePermissionButton> button(const std::string& key, const std::string& title,
                                                 std::function<void()> action);
  void actionButton(PermissionsDialogState::Action action, const std::string& title, const ui::Rect& frame);

  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::ScrollView> scroll_ = std::make_shared<ui::ScrollView>();
  std::shared_ptr<NativeFlippedView> content_ = std::make_shared<NativeFlippedView>();
  // The labels, header images and buttons by key, kept across passes.
  NativeViewSet views_{content_};
  std::vector<std::shared_ptr<NativeMenuRow>> passRows_;
  double y_ = 0;
  double width_ = 320;
  double contentHeight_ = 0;
  bool showsPrompt_ = false;
  std::shared_ptr<PermissionsDialogState> state_;
};

}  // namespace tamsel_ui
