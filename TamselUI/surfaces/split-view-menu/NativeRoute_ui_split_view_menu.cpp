#include "TamselUI/surfaces/split-view-menu/NativeRoute_ui_split_view_menu.hpp"

#include <algorithm>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/controls/image_view.hpp"

namespace tamsel_ui {

// ---- the row -----------------------------------------------------------------

std::shared_ptr<NativeSplitMenuRow> NativeSplitMenuRow::make(std::string title, ui::ImagePtr image,
                                                             std::function<void()> action) {
  auto row =
      NativeMenuRow::make<NativeSplitMenuRow>(std::move(title), std::nullopt, std::move(image), std::move(action));
  row->addSubview(row->favicon_);
  return row;
}

NativeSplitMenuRow::NativeSplitMenuRow(std::string title, std::optional<std::string> subtitle, ui::ImagePtr image,
                                       std::function<void()> action)
    : NativeMenuRow(std::move(title), std::move(subtitle), std::move(image), std::move(action)) {
  favicon_->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
  favicon_->setAccessibilityElement(false);
  favicon_->setHidden(true);
}

void NativeSplitMenuRow::setDetail(std::optional<std::string> detail) {
  detail_ = std::move(detail);
  setNeedsLayout(true);
  setNeedsDisplay(true);
}

ui::Rect NativeSplitMenuRow::titleRect() const { return {30, bounds().midY() - 8, 65, 16}; }

ui::Rect NativeSplitMenuRow::detailRect() const {
  return {100, bounds().midY() - 8, std::max(bounds().width() - 128, 0.0), 16};
}

void NativeSplitMenuRow::layout() {
  NativeMenuRow::layout();
  favicon_->setFrame({bounds().width() - 22, bounds().midY() - 7, 14, 14});
  favicon_->setHidden(!detail_);
}

void NativeSplitMenuRow::drawContent(ui::GraphicsContext& context) {
  if (!detail_) return NativeMenuRow::drawContent(context);
  const ui::Font font = ui::Font::systemFont(12);
  drawNativeText(label(), titleRect(), font, tamselForeground());
  drawNativeText(*detail_, detailRect(), font, tamselMuted(), ui::TextAlignment::right);
}

// ---- the surface ---------------------------------------------------------------

NativeRoute_ui_split_view_menu::NativeRoute_ui_split_view_menu(std::shared_ptr<NativeBridge> bridge)
    : NativeMenuSurface(bridge), state_(SplitViewMenuState::make(bridge)) {}

void NativeRoute_ui_split_view_menu::loadView() {
  std::weak_ptr<NativeRoute_ui_split_view_menu> weak =
      std::static_pointer_cast<NativeRoute_ui_split_view_menu>(sharedView());
  setOnEscape([weak] {
    if (auto self = weak.lock()) self->state_->dismiss();
    return true;
  });
  setAccessibilityLabel("Split view");
  addSubview(panel_);
  std::vector<std::shared_ptr<NativeMenuRow>> rows;
  for (std::size_t i = 0; i < 5; ++i) {
    auto row = NativeSplitMenuRow::make(titles_[i], NativeIcons::image(icons_[i]), [weak, action = actions_[i]] {
      if (auto self = weak.lock()) self->state_->act(action);
    });
    row->setTextSize(12);
    row->setIconSize(14);
    row->setTextInset(30);
    rows.push_back(row);
    panel_->addSubview(row);
  }
  setRows(std::move(rows));
  for (const auto& separator : separators_) panel_->addSubview(separator);
}

std::shared_ptr<NativeSplitMenuRow> NativeRoute_ui_split_view_menu::row(std::size_t i) const {
  return i < rows().size() ? std::static_pointer_cast<NativeSplitMenuRow>(rows()[i]) : nullptr;
}

void NativeRoute_ui_split_view_menu::present() {
  NativeMenuSurface::present();
  std::weak_ptr<NativeRoute_ui_split_view_menu> weak =
      std::static_pointer_cast<NativeRoute_ui_split_view_menu>(sharedView());
  // One update after the changes of a turn have landed.
  subscription_ = state_->objectWillChange().subscribe([this, weak] {
    update_.schedule([weak] {
      if (auto self = weak.lock()) self->update();
    });
  });
  state_->connect();
  update();
}

void NativeRoute_ui_split_view_menu::dismiss() {
  subscription_.cancel();
  state_->disconnect();
  NativeMenuSurface::dismiss();
}

void NativeRoute_ui_split_view_menu::update() {
  const auto& shown = state_->presentation.get();
  if (!shown || !shown->native) return;
  const auto& native = *shown->native;
  panel_->setFrame({10, 8, 220, 211});
  static constexpr std::array<double, 5> kRowY{8, 42, 90, 124, 172};
  for (std::size_t i = 0; i < 5; ++i) row(i)->setFrame({4, kRowY[i], 212, 32});
  separators_[0]->setFrame({0, 80, 220, 1});
  separators_[1]->setFrame({0, 162, 220, 1});
  row(1)->setEnabled(!native.even);
  struct Page {
    std::size_t row;
    const std::string& title;
    const std::optional<std::string>& favicon;
  };
  for (const Page& page :
       {Page{2, native.left.title, native.left.faviconUrl}, Page{3, native.right.title, native.right.faviconUrl}}) {
    auto r = row(page.row);
    r->setDetail(page.title);
    ui::ImagePtr image;
    if (page.favicon) {
      const auto& loaded = state_->icons().images.get();
      if (auto it = loaded.find(*page.favicon); it != loaded.end()) image = it->second;
    }
    r->favicon()->setImage(image ? image : NativeIcons::image("world"));
    r->setAccessibilityHelp(page.title);
  }
  for (const auto& r : rows()) {
    r->setNeedsLayout(true);
    r->setNeedsDisplay(true);
  }
  reportSize(kSize);
}

}  // namespace tamsel_ui
