#include "TamselUI/surfaces/hung-page/NativeRoute_ui_hung_page.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {

NativeRoute_ui_hung_page::NativeRoute_ui_hung_page(std::shared_ptr<NativeBridge> bridge)
    : NativeMenuSurface(std::move(bridge)),
      label_(nativeLabel("This page isn't responding", 14)),
      wait_(NativeMenuRow::make("Wait", std::nullopt, nullptr, [] {})),
      reload_(NativeMenuRow::make("Reload page", std::nullopt, nullptr, [] {})) {
  panel_->setBoxShadow(NativeBoxShadow::sm);
  panel_->setCornerRadius(10);
  panel_->setAccessibilityRole("AXGroup");
  panel_->setAccessibilityLabel(label_->stringValue());
  label_->setLineBreakMode(ui::LineBreakMode::truncatingTail);
  label_->setMaximumNumberOfLines(1);
  reload_->setStyle(NativeMenuRow::Style::filled(tamselForeground()));
  reload_->setForegroundColor(tamselBackground());
  for (const auto& button : {wait_, reload_}) {
    button->setAccessibilityRole("AXButton");
    button->setTextAlignment(ui::TextAlignment::center);
    button->setTextSize(12);
    button->layer()->setCornerRadius(8);
  }
  wait_->layer()->setBorderWidth(1);
  setRows({wait_, reload_});
}

void NativeRoute_ui_hung_page::loadView() {
  addSubview(panel_);
  panel_->addSubview(label_);
  panel_->addSubview(wait_);
  panel_->addSubview(reload_);
  std::weak_ptr<NativeRoute_ui_hung_page> weak = std::static_pointer_cast<NativeRoute_ui_hung_page>(sharedView());
  wait_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->answer("wait");
  });
  reload_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->answer("reload");
  });
  // Escape means "Wait", never a dismissal: the host decides what follows.
  setOnEscape([weak] {
    if (auto self = weak.lock()) self->answer("wait");
    return true;
  });
}

void NativeRoute_ui_hung_page::answer(const char* choice) {
  bridge()->command("tabs", "answerHungPage", NativeObject{{"choice", choice}});
}

void NativeRoute_ui_hung_page::layout() {
  NativeMenuSurface::layout();
  performWithEffectiveAppearance([&] {
    ui::TransactionScope quiet(true);
    wait_->layer()->setBorderColor(tamselBorder().cgColor());
  });
  const ui::Font buttonFont = ui::Font::systemFont(12);
  double ww = std::ceil(ui::measureText(wait_->label(), buttonFont).width) + 24;
  double wr = std::ceil(ui::measureText(reload_->label(), buttonFont).width) + 24;
  ui::Size cell = label_->cellSize();
  double lw = std::ceil(cell.width);
  double lh = std::ceil(cell.height);
  double w = bounds().width();
  double pw = std::min(std::max(w - 16, 1.0), lw + 16 + 12 + ww + 12 + wr + 8);
  panel_->setFrame({(w - pw) / 2, 8, pw, 44});
  reload_->setFrame({pw - 8 - wr, 6, wr, 32});
  wait_->setFrame({reload_->frame().minX() - 12 - ww, 6, ww, 32});
  label_->setFrame({16, (44 - lh) / 2, std::max(wait_->frame().minX() - 12 - 16, 0.0), lh});
}

}  // namespace tamsel_ui
