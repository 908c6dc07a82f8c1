#pragma once
// The hand-drawn rows of the extensions menu: one extension of the toolbar
// (icon tile with the icon, its first letter or a pulsing placeholder, a
// badge in the tile's corner, the name, and a menu button that shows while
// the row is highlighted), that menu button, and the footer that leads to
// the extension store. They hold only what the menu puts in and send nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// The small round button that opens an extension's item menu.
class ExtensionMenuButton : public NativeMenuRow {
 public:
  static std::shared_ptr<ExtensionMenuButton> make();
  ExtensionMenuButton();
  std::string className() const override { return "ExtensionMenuButton"; }

  void setMenuHighlighted(bool highlighted) override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
};

class ExtensionActionRow : public NativeMenuRow {
 public:
  struct Badge {
    // The menu's rows are this wide: no badge shows more of its text.
    static constexpr double kBadgeWidthLimit = 264;

    std::string text;
    ui::Color background;
    ui::Color foreground;

    // Nothing for an item without badge text; colours the host leaves out,
    // gives in the wrong shape or makes fully transparent fall back.
    static std::optional<Badge> of(const NativeExtensionToolbarSnapshotActionsItem& item);
    // The badge's width for its text.
    double width() const;
  };

  static std::shared_ptr<ExtensionActionRow> make();
  ExtensionActionRow();
  std::string className() const override { return "ExtensionActionRow"; }

  const std::shared_ptr<ExtensionMenuButton>& menuButton() const { return menuButton_; }
  const ui::ImagePtr& icon() const { return icon_; }
  void setIcon(ui::ImagePtr icon);
  bool showsInitial() const { return showsInitial_; }
  void setShowsInitial(bool shows);
  const std::shared_ptr<ui::Layer>& placeholder() const { return placeholder_; }
  const std::optional<Badge>& badge() const { return badge_; }
  void setBadge(std::optional<Badge> badge);
  bool actionEnabled() const { return actionEnabled_; }
  void setActionEnabled(bool enabled);
  const std::function<void()>& onContextMenu() const { return onContextMenu_; }
  void setOnContextMenu(std::function<void()> f) { onContextMenu_ = std::move(f); }

  // The menu button shows exactly while the row or the button is highlighted.
  void showMenuButton();
  // The rectangles draw() fills and writes in, for the current state.
  ui::Rect tileRect() const;
  ui::Rect badgeRect() const;
  ui::Rect titleRect() const;

  void setMenuHighlighted(bool highlighted) override;
  void rightMouseDown(const ui::Event& event) override;
  void viewDidMoveToWindow() override;
  void viewDidChangeEffectiveAppearance() override;
  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  void updatePlaceholder();

  std::shared_ptr<ExtensionMenuButton> menuButton_;
  ui::ImagePtr icon_;
  bool showsInitial_ = false;
  std::shared_ptr<ui::Layer> placeholder_ = ui::Layer::make();
  std::optional<Badge> badge_;
  bool actionEnabled_ = true;
  std::function<void()> onContextMenu_;
};

// "Get extensions" with a trailing arrow.
class ExtensionsFooterRow : public NativeMenuRow {
 public:
  static std::shared_ptr<ExtensionsFooterRow> make(std::string title);
  ExtensionsFooterRow(std::string title, std::optional<std::string> subtitle, ui::ImagePtr image,
                      std::function<void()> action);
  std::string className() const override { return "ExtensionsFooterRow"; }

  const std::shared_ptr<ui::ImageView>& arrow() const { return arrow_; }

  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  std::shared_ptr<ui::ImageView> arrow_ = std::make_shared<ui::ImageView>();
};

}  // namespace tamsel_ui
