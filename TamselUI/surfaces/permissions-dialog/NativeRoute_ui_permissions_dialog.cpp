#include "TamselUI/surfaces/permissions-dialog/NativeRoute_ui_permissions_dialog.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativePermissionKinds.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "common/text/utf16.hpp"
#include "common/text/utf8.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

using Action = PermissionsDialogState::Action;

}  // namespace

// ---- the button and the label ----------------------------------------------------

void NativePermissionButton::setChecked(std::optional<bool> checked) {
  checked_ = checked;
  setNeedsDisplay(true);
}

void NativePermissionButton::keyDown(const ui::Event& event) {
  namespace keys = ui::keys;
  switch (event.keyCode) {
    case keys::returnKey:
    case keys::tab:
    case keys::escape:
    case keys::keypadEnter:
      if (onKeyboard_) onKeyboard_(event);
      return;
    default:
      if (event.isARepeat) return;
      NativeMenuRow::keyDown(event);
  }
}

void NativePermissionButton::draw(ui::GraphicsContext& context, const ui::Rect& dirty) {
  if (textAlignment() != ui::TextAlignment::center) return NativeMenuRow::draw(context, dirty);
  bool pressed = isHighlighted() || menuHighlighted();
  std::optional<ui::Rgba> fill;
  if (style().kind == Style::Kind::filled) {
    ui::Rgba color = style().background.cgColor();
    fill = pressed ? color.blended(0.08, tamselBackground().cgColor()) : color;
  } else if (pressed) {
    fill = tamselHover().cgColor().withAlpha(0.7);
  }
  if (fill) context.fill(ui::Path::roundedRect(bounds(), 18, 18), *fill);
  drawContent(context);
}

void NativePermissionButton::drawContent(ui::GraphicsContext& context) {
  if (textAlignment() == ui::TextAlignment::center) {
    drawNativeText(label(), bounds().insetBy(6, 0), ui::Font::systemFont(textSize(), ui::FontWeight::medium),
                   foregroundColor(), ui::TextAlignment::center);
    return;
  }
  NativeMenuRow::drawContent(context);
  if (!checked_) return;
  ui::Rect box{2, bounds().midY() - 7, 14, 14};
  auto shape = ui::Path::roundedRect(box, 3, 3);
  if (*checked_) {
    context.fill(shape, tamselForeground().cgColor());
    ui::Path tick;
    tick.moveTo({box.minX() + 3, box.midY()});
    tick.lineTo({box.minX() + 6, box.maxY() - 4});
    tick.lineTo({box.maxX() - 3, box.minY() + 4});
    context.stroke(tick, tamselBackground().cgColor(), 1.5, ui::LineCap::round, ui::LineJoin::round);
  } else {
    context.stroke(shape, tamselMuted().cgColor(), 1);
  }
}

std::shared_ptr<NativePermissionLabel> NativePermissionLabel::make(std::string text) {
  // The platform's wrapping label, as a class of its own.
  auto label = std::make_shared<NativePermissionLabel>();
  label->setStringValue(std::move(text));
  label->setEditable(false);
  label->setSelectable(true);
  label->setBezeled(false);
  label->setDrawsBackground(false);
  label->setLineBreakMode(ui::LineBreakMode::wordWrapping);
  label->setMaximumNumberOfLines(0);
  label->setAccessibilityRole("staticText");
  return label;
}

// ---- the surface -------------------------------------------------------------------

NativeRoute_ui_permissions_dialog::NativeRoute_ui_permissions_dialog(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge), state_(PermissionsDialogState::make(bridge)) {
  drawFrom(state_);
  setAccessibilityRole("AXGroup");
  setAccessibilityLabel("Permission request");
  panel_->setAccessibilityRole("AXGroup");
  scroll_->setDrawsBackground(false);
  scroll_->setHasBorder(false);
  scroll_->setHasVerticalScroller(true);
  scroll_->setAutohidesScrollers(true);
  scroll_->setScrollerStyle(ui::ScrollerStyle::overlay);
  scroll_->setAutomaticallyAdjustsContentInsets(false);
}

std::weak_ptr<NativeRoute_ui_permissions_dialog> NativeRoute_ui_permissions_dialog::weakSelf() {
  return std::static_pointer_cast<NativeRoute_ui_permissions_dialog>(sharedView());
}

void NativeRoute_ui_permissions_dialog::loadView() {
  scroll_->setDocumentView(content_);
  panel_->addSubview(scroll_);
  addSubview(panel_);
}

void NativeRoute_ui_permissions_dialog::didDisconnect() {
  showsPrompt_ = false;
  if (layer()) layer()->removeAnimation("appear");
}

void NativeRoute_ui_permissions_dialog::restoreReloadState(const NativeValue& saved) {
  state_->restore(saved);
  update();
}

void NativeRoute_ui_permissions_dialog::viewDidChangeEffectiveAppearance() {
  NativeMenuSurface::viewDidChangeEffectiveAppearance();
  // Button borders were resolved for the old look.
  if (active()) update();
}

namespace {

template <typename T>
std::shared_ptr<T> kept(const NativeViewSet& views, const std::string& key) {
  auto it = views.views().find(key);
  return it == views.views().end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

}  // namespace

std::shared_ptr<ui::TextField> NativeRoute_ui_permissions_dialog::label(const std::string& key) const {
  return kept<ui::TextField>(views_, key);
}

std::shared_ptr<NativePermissionButton> NativeRoute_ui_permissions_dialog::button(const std::string& key) const {
  return kept<NativePermissionButton>(views_, key);
}

std::shared_ptr<ui::ImageView> NativeRoute_ui_permissions_dialog::image(const std::string& key) const {
  return kept<ui::ImageView>(views_, key);
}

// One rule for the update pass and for layout: a surface without width keeps
// the full panel, so the two never disagree and layout settles.
double NativeRoute_ui_permissions_dialog::panelWidth() const {
  double full = extensionLayout() ? 448 : 320;
  if (bounds().width() <= 0) return full;
  return std::max(std::min(full, bounds().width() - 32), 1.0);
}

void NativeRoute_ui_permissions_dialog::update() {
  const auto& shown = state_->context.get();
  if (!shown) {
    panel_->setHidden(true);
    showsPrompt_ = false;
    return;
  }
  const NativePermissionPromptContext context = *shown;
  if (!showsPrompt_) {
    showsPrompt_ = true;
    if (layer() && !ui::Application::shared().accessibilityDisplayShouldReduceMotion()) {
      ui::BasicAnimation fade("opacity");
      fade.fromValue = 0.0;
      fade.toValue = 1.0;
      fade.duration = 0.12;
      fade.timingFunction = ui::TimingFunction(0, 0, 0.58, 1);
      layer()->addAnimation(fade, "appear");
    }
  }
  panel_->setHidden(false);
  views_.begin();
  passRows_.clear();

  const bool extension = extensionLayout();
  const double w = width_ = panelWidth();
  const double margin = extension ? 24 : 16;
  panel_->setCornerRadius(extension ? 16 : 24);
  panel_->setBoxShadow(extension ? NativeBoxShadow::lg : NativeBoxShadow{14, 52, -14, 0.12, std::nullopt});
  y_ = extension ? 32 : 24;

  header(context, extension);

  const double titleX = extension ? 24 : 16;
  auto title = text("title", state_->title(), extension ? 20 : 16, ui::FontWeight::medium, tamselForeground(),
                    extension ? ui::TextAlignment::left : ui::TextAlignment::center, titleX, w - titleX - margin);
  y_ += title->frame().height() + (extension ? 8 : 20);

  if (auto description = state_->description()) {
    auto label = text("description", *description, 14, ui::FontWeight::regular, tamselMuted(), ui::TextAlignment::left,
                      24, w - 24 - margin);
    y_ += label->frame().height() + 12;
  }

  if (state_->showsWarnings() && context.warnings) {
    auto weak = weakSelf();
    const auto& expanded = state_->expandedWarnings.get();
    for (std::size_t i = 0; i < context.warnings->size(); ++i) {
      const auto& warning = (*context.warnings)[i];
      const auto index = static_cast<std::int64_t>(i);
      const bool hasDetails = !warning.details.empty();
      const bool open = expanded.count(index) > 0;
      const std::string n = std::to_string(i);
      double start = y_;
      // Asked for before its label, so that it lies under it: the text draws
      // over the highlight and clicks on the text fall through to the toggle.
      std::shared_ptr<NativePermissionButton> toggle;
      if (hasDetails)
        toggle = button("warning-" + n, "", [weak, index] {
          if (auto self = weak.lock()) self->state_->toggleWarning(index);
        });
      std::string line = hasDetails ? (open ? "▾ " : "▸ ") + warning.message : warning.message;
      auto label = text("warning:" + n, line, 14, ui::FontWeight::regular, tamselMuted(), ui::TextAlignment::left, 40,
                        w - 40 - margin);
      y_ += label->frame().height();
      if (toggle) {
        toggle->setFrame({24, start - 2, w - 48, y_ - start + 4});
        toggle->setAccessibilityLabel(warning.message);
        toggle->setAccessibilityExpanded(open);
      }
      y_ += 3;
      if (!open) continue;
      for (std::size_t j = 0; j < warning.details.size(); ++j) {
        auto detail = text("detail:" + n + ":" + std::to_string(j), "• " + warning.details[j], 12,
                           ui::FontWeight::regular, tamselMuted(), ui::TextAlignment::left, 52, w - 52 - margin);
        y_ += detail->frame().height() + 2;
      }
    }
  }

  y_ += extension ? 20 : 0;

  const auto actions = state_->actions();
  if (extension) {
    const ui::Font font = ui::Font::systemFont(13);
    std::vector<double> widths;
    // A caption (an extension names itself in "Keep …") is measured no wider
    // than the panel, which no button outgrows on screen.
    for (const auto& [action, caption] : actions)
      widths.push_back(std::max(nativeTextWidth(caption, font, w) + 28, 70.0));
    double total = std::accumulate(widths.begin(), widths.end(), 0.0);
    double x = w - 24 - total - 8 * (static_cast<double>(actions.size()) - 1);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      actionButton(actions[i].first, actions[i].second, {x, y_, widths[i], 36});
      x += widths[i] + 8;
    }
    y_ += 36;
  } else {
    for (const auto& [action, caption] : actions) {
      actionButton(action, caption, {16, y_, w - 32, 36});
      y_ += 44;
    }
  }

  if (!extension && context.persistType == "remember") {
    y_ += 4;
    auto weak = weakSelf();
    auto tick = button("remember", "Remember my decision", [weak] {
      if (auto self = weak.lock()) self->state_->remember = !self->state_->remember.get();
    });
    tick->setFrame({16, y_, w - 32, 28});
    tick->setTextAlignment(ui::TextAlignment::left);
    tick->setTextInset(24);
    tick->setTextSize(13);
    tick->setChecked(state_->remember.get());
    tick->setAccessibilityRole("AXCheckBox");
    tick->setAccessibilityValue(state_->remember.get());
    y_ += 28;
  }

  views_.end();

  for (std::size_t i = 0; i < passRows_.size(); ++i)
    passRows_[i]->setNextKeyView(passRows_[(i + 1) % passRows_.size()]);
  setNextKeyView(passRows_.empty() ? nullptr : passRows_.front());
  setRows(passRows_);

  contentHeight_ = y_ + 24;
  setNeedsLayout(true);
}

void NativeRoute_ui_permissions_dialog::header(const NativePermissionPromptContext& context, bool extension) {
  const double w = width_;
  if (!extension) {
    if (!context.kinds || context.kinds->empty()) return;
    const auto& kinds = *context.kinds;
    double n = static_cast<double>(kinds.size());
    double total = 44 * n + 12 * (n - 1);
    for (std::size_t i = 0; i < kinds.size(); ++i)
      icon("kind:" + std::to_string(i), NativeIcons::image(nativePermissionIcon(kinds[i])), tamselMuted(),
           {static_cast<double>(i) * 56 + (w - total) / 2 + 10, y_, 24, 24});
    y_ += 60;
    return;
  }
  if (state_->hasHandOff()) return;
  auto extensionIcon = [&]() -> ui::ImagePtr {
    const auto& loaded = state_->images().images.get();
    auto it = loaded.find(*context.extensionIconUrl);
    return it == loaded.end() ? nullptr : it->second;
  };
  if (context.unsupported == true) {
    icon("leading", NativeIcons::image("alert-triangle"), ui::Color::systemOrange(), {24, y_, 32, 32});
    y_ += 48;
    return;
  }
  if (context.uninstall) {
    if (!context.extensionIconUrl) return;
    icon("extension", extensionIcon(), std::nullopt, {24, y_, 40, 40});
    y_ += 56;
    return;
  }
  double x = 24;
  if (context.requestsAdditionalPermissions != true || !context.extensionIconUrl) {
    icon("leading", NativeIcons::image("tamsel"), std::nullopt, {24, y_, 40, 40});
    if (!context.extensionIconUrl) {
      y_ += 56;
      return;
    }
    icon("arrow", NativeIcons::image("arrow-left"), tamselMuted(), {72, y_ + 10, 20, 20});
    x = 100;
  }
  icon("extension", extensionIcon(), std::nullopt, {x, y_, 40, 40});
  y_ += 56;
}

std::shared_ptr<ui::TextField> NativeRoute_ui_permissions_dialog::text(const std::string& key, const std::string& value,
                                                                       double size, ui::FontWeight weight,
                                                                       const ui::Color& color,
                                                                       ui::TextAlignment alignment, double x,
                                                                       double width) {
  auto label = views_.view<NativePermissionLabel>(key, [&] { return NativePermissionLabel::make(value); });
  label->setStringValue(value);
  label->setFont(ui::Font::systemFont(size, weight));
  label->setTextColor(color);
  label->setAlignment(alignment);
  label->setLineBreakMode(ui::LineBreakMode::wordWrapping);
  label->setMaximumNumberOfLines(0);
  // A panel narrower than its margins leaves its labels no width, not less.
  width = std::max(width, 0.0);
  double height = std::ceil(label->fittingSize(width).height);
  label->setFrame({x, y_, width, height});
  return label;
}

std::shared_ptr<ui::ImageView> NativeRoute_ui_permissions_dialog::icon(const std::string& key, ui::ImagePtr image,
                                                                       std::optional<ui::Color> tint,
                                                                       const ui::Rect& frame) {
  auto view = views_.view<ui::ImageView>(key, [] {
    auto made = std::make_shared<ui::ImageView>();
    made->setAccessibilityElement(false);
    return made;
  });
  view->setImage(std::move(image));
  view->setContentTintColor(std::move(tint));
  view->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
  view->setFrame(frame);
  return view;
}

std::shared_ptr<NativePermissionButton> NativeRoute_ui_permissions_dialog::button(const std::string& key,
                                                                                  const std::string& title,
                                                                                  std::function<void()> action) {
  auto made = views_.view<NativePermissionButton>(
      key, [&] { return NativeMenuRow::make<NativePermissionButton>(title, std::nullopt, nullptr, action); });
  passRows_.push_back(made);
  made->setLabel(title);
  made->setOnActivate(std::move(action));
  made->setAccessibilityRole("AXButton");
  auto weak = weakSelf();
  made->setOnKeyboard([weak](const ui::Event& event) {
    if (auto self = weak.lock()) self->keyDown(event);
  });
  return made;
}

void NativeRoute_ui_permissions_dialog::actionButton(Action action, const std::string& title, const ui::Rect& frame) {
  auto weak = weakSelf();
  auto made = button(std::string(PermissionsDialogState::rawValue(action)), title, [weak, action] {
    // A click (or an accessibility press) on an answer waits out the same
    // guard as Return: a page that times its question to land under the
    // user's click gets no answer from a click meant for the page.
    if (auto self = weak.lock(); self && self->state_->answersAllowed()) self->state_->perform(action);
  });
  made->setFrame({frame.minX(), frame.minY(), frame.width(), 36});
  made->setTextAlignment(ui::TextAlignment::center);
  made->setTextSize(13);
  const auto& context = state_->context.get();
  bool primary = action == Action::accept || action == Action::useTamsel || context->unsupported == true;
  ui::TransactionScope quiet(true);
  if (primary) {
    made->setStyle(NativeMenuRow::Style::filled(tamselForeground()));
    made->setForegroundColor(tamselBackground());
    made->layer()->setBorderWidth(0);
  } else {
    made->setStyle(NativeMenuRow::Style::standard());
    made->setForegroundColor(tamselForeground());
    made->layer()->setBorderWidth(1);
    performWithEffectiveAppearance([&] { made->layer()->setBorderColor(tamselBorder().cgColor()); });
  }
  made->layer()->setCornerRadius(18);
  if (action == Action::accept && context->uninstall)
    made->setStyle(NativeMenuRow::Style::filled(ui::Color::systemRed()));
  made->setNeedsDisplay(true);
}

void NativeRoute_ui_permissions_dialog::keyDown(const ui::Event& event) {
  namespace keys = ui::keys;
  switch (event.keyCode) {
    case keys::escape: state_->cancel(); return;
    case keys::returnKey:
    case keys::space:
    case keys::keypadEnter: {
      if (event.isARepeat || !state_->answersAllowed()) return;
      auto w = window();
      auto target = std::dynamic_pointer_cast<NativeMenuRow>(w ? w->firstResponder() : nullptr);
      if (!target) target = keyboardRow();
      bool ours = target && std::any_of(views_.views().begin(), views_.views().end(),
                                        [&](const auto& entry) { return entry.second == target; });
      if (ours) {
        target->performClick();
        return;
      }
      if (event.keyCode == keys::space) return;
      if (auto answer = state_->defaultAction()) state_->perform(*answer);
      return;
    }
    case keys::tab: {
      auto w = window();
      if (!w) return;
      if (!(event.modifierFlags & ui::modifierShift)) {
        w->selectNextKeyView();
        return;
      }
      // The surface leads into the loop too, so the window's backward walk
      // would leave the first row for the surface: within the loop, back
      // means the previous row.
      const auto& loop = rows();
      auto at = std::find(loop.begin(), loop.end(), std::dynamic_pointer_cast<NativeMenuRow>(w->firstResponder()));
      if (at == loop.end()) {
        w->selectPreviousKeyView();
        return;
      }
      std::size_t n = loop.size(), i = static_cast<std::size_t>(at - loop.begin());
      for (std::size_t step = 1; step < n; ++step) {
        const auto& previous = loop[(i + n - step) % n];
        if (previous->canBecomeKeyView()) {
          w->makeFirstResponder(previous);
          return;
        }
      }
      return;
    }
    default: NativeMenuSurface::keyDown(event);
  }
}

std::shared_ptr<ui::View> NativeRoute_ui_permissions_dialog::hitTest(ui::Point point) {
  ui::Point local = convertPointFrom(point, superview().get());
  if (!bounds().contains(local)) return nullptr;
  // The scrim swallows what the panel does not take: the page under it
  // must not be clicked while the question is open.
  if (auto hit = NativeMenuSurface::hitTest(point)) return hit;
  return sharedView();
}

void NativeRoute_ui_permissions_dialog::draw(ui::GraphicsContext& context, const ui::Rect&) {
  context.fill(bounds(), ui::Rgba{0, 0, 0, 0.3});
}

void NativeRoute_ui_permissions_dialog::layout() {
  NativeMenuSurface::layout();
  double target = panelWidth();
  if (state_->context.get() && target != width_) update();
  const ui::Rect b = bounds();
  double height = std::max(std::min(contentHeight_, b.height() - 32), 1.0);
  panel_->setFrame({b.minX() + (b.width() - target) / 2, b.minY() + (b.height() - height) / 2, target, height});
  scroll_->setFrame({1, 1, std::max(target - 2, 0.0), std::max(height - 2, 0.0)});
  content_->setFrame({0, 0, std::max(target - 2, 0.0), contentHeight_});
  // The panel's 1-point inset leaves the scroll view 2 points shorter than
  // content that fits; only a panel cut short by the surface scrolls.
  scroll_->setHasVerticalScroller(height < contentHeight_);
}

}  // namespace tamsel_ui
