#include "TamselUI/kit/NativeStatusToast.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

NativeToastState::NativeToastState(std::shared_ptr<NativeBridge> bridge, bool fullscreen)
    : bridge_(std::move(bridge)), fullscreen_(fullscreen) {}

void NativeToastState::connect() {
  ready = false;
  const auto& scope = bridge_->scope();
  std::string key = scope.windowId + ":" + scope.layerId;
  std::string topic = fullscreen_ ? "notifications.fullscreenWarning" : "notifications.copyToast";
  std::weak_ptr<bool> alive = alive_;
  subscription_ = bridge_->subscribe(topic, key, [this, alive](const NativeValue& value) {
    if (alive.expired()) return;
    if (fullscreen_) {
      auto origin = value["origin"].string();
      if (!origin) return;
      message = *origin + " is fullscreen. " + kFullscreenInstruction;
      variant = std::string("fullscreen");
      percent = std::nullopt;
    } else {
      auto record = value.decode<NativeCopyToast>();
      if (!record.ok()) return;
      message = record->message;
      variant = record->variant;
      percent = record->progress ? record->progress->percent : std::nullopt;
    }
    ready = true;
  });
}

NativeToastProgress::NativeToastProgress(ui::Rect frame) : NativeFlippedView(frame) {
  setWantsLayer(true);
  for (const auto& shape : {track_, arc_}) {
    shape->setFillColor(std::nullopt);
    shape->setLineWidth(2);
    layer()->addSublayer(shape);
  }
  arc_->setLineCap(ui::LineCap::round);
  arc_->setStrokeEnd(0);
  updateColors();
}

void NativeToastProgress::updateColors() {
  ui::TransactionScope quiet(true);
  performWithEffectiveAppearance([&] {
    ui::Rgba c = tamselForeground().cgColor();
    track_->setStrokeColor(c.withAlpha(0.2));
    arc_->setStrokeColor(c);
  });
}

void NativeToastProgress::layout() {
  NativeFlippedView::layout();
  ui::TransactionScope quiet(true);
  ui::Rect r = bounds().insetBy(1.5, 1.5);
  ui::Path path;
  ui::Point centre{r.midX(), r.midY()};
  // From twelve o'clock, clockwise on screen.
  if (!layer() || layer()->contentsAreFlipped())
    path.addArc(centre, r.size.width / 2, -std::numbers::pi / 2, 3 * std::numbers::pi / 2, false);
  else
    path.addArc(centre, r.size.width / 2, std::numbers::pi / 2, -3 * std::numbers::pi / 2, true);
  for (const auto& shape : {track_, arc_}) {
    shape->setFrame(bounds());
    shape->setPath(path);
  }
}

NativeStatusToastSurface::NativeStatusToastSurface(std::shared_ptr<NativeBridge> bridge, Mode mode)
    : NativeMenuSurface(bridge),
      state_(std::make_shared<NativeToastState>(bridge, mode == Mode::fullscreenWarning)),
      label_(ui::TextField::wrappingLabelWithString("")),
      detail_(ui::TextField::wrappingLabelWithString("")) {
  panel_->setHidden(true);
  panel_->setBoxShadow(NativeBoxShadow::sm);
  for (const auto& text : {label_, detail_}) {
    text->setFont(ui::Font::systemFont(13));
    text->setTextColor(tamselForeground());
    text->setSelectable(false);
    text->setMaximumNumberOfLines(2);
  }
  icon_->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
  icon_->setContentTintColor(tamselForeground());
  icon_->setAccessibilityElement(false);
  spinner_->setStyle(ui::ProgressIndicatorStyle::spinning);
  spinner_->setControlSize(ui::ControlSize::small);
  spinner_->setDisplayedWhenStopped(false);
  setAccessibilityRole("AXStaticText");
}

void NativeStatusToastSurface::loadView() {
  addSubview(panel_);
  for (const std::shared_ptr<ui::View>& v :
       std::initializer_list<std::shared_ptr<ui::View>>{icon_, label_, detail_, spinner_, ring_})
    panel_->addSubview(v);
}

std::string NativeStatusToastSurface::iconName(const std::string& variant) {
  static const std::map<std::string, std::string, std::less<>> icons{
      {"link", "clipboard-check-filled"}, {"markdown", "file-text"}, {"screenshot", "camera"},
      {"bookmark", "bookmarks"},          {"error", "alert-circle"}, {"engagement", "activity"},
      {"fullscreen", "maximize"}};
  auto it = icons.find(variant);
  return it == icons.end() ? "clipboard-check-filled" : it->second;
}

void NativeStatusToastSurface::present() {
  active_ = true;
  NativeMenuSurface::present();
  std::weak_ptr<ui::View> weak = sharedView();
  subscription_ = state_->objectWillChange().subscribe([this, weak] {
    // Announced before the value changes: redraw once it is in place.
    redraw_.schedule([weak] {
      auto self = std::static_pointer_cast<NativeStatusToastSurface>(weak.lock());
      if (self && self->active_) self->update();
    });
  });
  state_->connect();
  update();
}

void NativeStatusToastSurface::dismiss() {
  active_ = false;
  subscription_.cancel();
  state_->disconnect();
  spinner_->stopAnimation();
  NativeMenuSurface::dismiss();
}

void NativeStatusToastSurface::layout() {
  NativeMenuSurface::layout();
  update();
}

void NativeStatusToastSurface::update() {
  if (!active_) return;
  panel_->setHidden(!state_->ready.get());
  if (!state_->ready.get()) return;
  const std::string& message = state_->message.get();
  const std::string& variant = state_->variant.get();
  bool engagement = variant == "engagement";
  double width = bounds().size.width;
  // A line wider than the surface cannot widen the panel, nor can lines below
  // its height lengthen the label: no more of the text is measured.
  const double widest = std::max(width, 1.0), tallest = std::max(bounds().size.height, 1.0);
  // The fullscreen warning names the site that took the screen: a host name
  // too long for the panel loses its start, never the registrable domain at
  // its end, and the way out stands on a line of its own, which no origin
  // can push out of view.
  const std::string instruction = std::string(" ") + NativeToastState::kFullscreenInstruction;
  bool warning = state_->fullscreen() && message.ends_with(instruction);
  ui::Font labelFont = ui::Font::systemFont(13);
  bool wrapped = false;  // an origin past the legible size, on more lines
  if (warning) {
    // The origin gets what the widest panel leaves beside " is fullscreen.",
    // and is drawn smaller where its registrable domain is wider still.
    const std::string line = message.substr(0, message.size() - instruction.size());
    const std::string said = " is fullscreen.";
    const bool named = line.ends_with(said);
    const std::string origin = named ? line.substr(0, line.size() - said.size()) : line;
    const double room = std::max(std::max(width - 16, 0.0) - 46, 1.0);
    const double saidWidth = named ? nativeTextWidth(said, labelFont, room + 1) : 0;
    const NativeHostLine shown = nativeHostLine(origin, room - saidWidth, labelFont);
    labelFont = shown.font;
    wrapped = shown.wraps;
    label_->setStringValue(shown.text + (named ? said : ""));
    detail_->setStringValue(NativeToastState::kFullscreenInstruction);
  } else if (auto cut = message.find('\n'); engagement && cut != std::string::npos) {
    label_->setStringValue(message.substr(0, cut));
    detail_->setStringValue(message.substr(cut + 1));
  } else {
    label_->setStringValue(message);
    detail_->setStringValue("");
  }
  label_->setFont(labelFont);
  detail_->setHidden(!engagement && !warning);
  setAccessibilityLabel(message);
  icon_->setImage(NativeIcons::image(iconName(variant)));

  label_->setLineBreakMode(engagement || wrapped ? ui::LineBreakMode::charWrapping
                           : warning             ? ui::LineBreakMode::truncatingHead
                                                 : ui::LineBreakMode::truncatingTail);
  // The origin's line is one line: a second would take the start that the
  // cut leaves out and push the end below the label's bottom. A registrable
  // domain past the legible size comes in lines each measured to fit, all
  // shown: the panel grows.
  label_->setMaximumNumberOfLines(wrapped ? 0 : warning ? 1 : 2);
  detail_->setLineBreakMode(warning ? ui::LineBreakMode::truncatingTail : ui::LineBreakMode::charWrapping);
  double w = std::max(label_->cellSize(widest, tallest).width, detail_->cellSize(widest, tallest).width);
  double panelWidth = std::min(std::ceil(w) + 48, std::max(width - 16, 0.0));
  double textWidth = std::max(panelWidth - 46, 1.0);
  double labelHeight = 20, detailHeight = warning ? 20 : 0;
  if (wrapped) labelHeight = std::max(20.0, std::ceil(label_->fittingSize(textWidth, tallest).height) + 4);
  if (engagement) {
    labelHeight = std::ceil(label_->fittingSize(textWidth, 36).height);
    detailHeight = detail_->stringValue().empty() ? 0 : std::ceil(detail_->fittingSize(textWidth, 36).height);
  }
  double panelHeight = labelHeight + detailHeight + 12;
  panel_->setFrame({(width - panelWidth) / 2, 8, panelWidth, panelHeight});
  panel_->setCornerRadius(engagement || warning ? 12 : panelHeight / 2);
  ui::Rect glyph{12, (panelHeight - 16) / 2, 16, 16};
  icon_->setFrame(glyph);
  spinner_->setFrame(glyph);
  ring_->setFrame(glyph);
  if (engagement || warning) {
    label_->setFrame({34, 6, textWidth, labelHeight});
  } else {
    double h = std::ceil(label_->cellSize(widest, tallest).height);
    label_->setFrame({34, (panelHeight - h) / 2, textWidth, h});
  }
  detail_->setFrame({34, labelHeight + 6, textWidth, detailHeight});

  bool progress = variant == "progress";
  icon_->setHidden(progress);
  const auto& percent = state_->percent.get();
  bool wasHidden = ring_->isHidden();
  ring_->setHidden(!progress || !percent);
  double fraction = !percent || *percent < 0 ? 0 : *percent >= 100 ? 1 : *percent / 100;
  if (wasHidden || ring_->isHidden()) ring_->shown.reset();
  if (!ring_->shown || *ring_->shown != fraction) {
    bool animated =
        ring_->shown && ring_->window() && !ui::Application::shared().accessibilityDisplayShouldReduceMotion();
    ring_->shown = fraction;
    ui::TransactionScope scope(0.3, nativeStandardCurve());
    ui::Transaction::setDisableActions(!animated);
    ring_->arc()->setStrokeEnd(fraction);
  }
  if (progress && !percent)
    spinner_->startAnimation();
  else
    spinner_->stopAnimation();
}

}  // namespace tamsel_ui
