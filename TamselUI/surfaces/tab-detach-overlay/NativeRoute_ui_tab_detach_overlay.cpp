#include "TamselUI/surfaces/tab-detach-overlay/NativeRoute_ui_tab_detach_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeHexColor.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

const std::vector<double>& Overshoot::samples() {
  static const std::vector<double> table = [] {
    auto cubic = [](double t, double p1, double p2) {
      return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
    };
    std::vector<double> out;
    for (int j = 0; j <= 18; ++j) {
      double x = j / 18.0, low = 0, high = 1;
      for (int step = 0; step < 30; ++step) {
        double mid = (low + high) / 2;
        if (x > cubic(mid, 0.34, 0.64))
          low = mid;
        else
          high = mid;
      }
      out.push_back(cubic((low + high) / 2, 1.56, 1));
    }
    return out;
  }();
  return table;
}

// ---- the surface ---------------------------------------------------------------

namespace {

constexpr double kCornerRadius = 24;
constexpr double kMoveDuration = 0.3;
constexpr double kColumnHeight = 54;
constexpr double kMinimumColumn = 24;

const ui::Font& labelFont() {
  static const ui::Font font = ui::Font::systemFont(14, ui::FontWeight::medium);
  return font;
}

const ui::TimingFunction kStyleCurve{0, 0, 0.58, 1};
const ui::TimingFunction kColourCurve{0.4, 0, 0.2, 1};

// A transaction that animates only when asked to.
struct StyleTransaction {
  StyleTransaction(bool animate, double duration, const ui::TimingFunction& curve) {
    ui::Transaction::begin();
    ui::Transaction::setDisableActions(!animate);
    ui::Transaction::setAnimationDuration(duration);
    ui::Transaction::setAnimationTimingFunction(curve);
  }
  ~StyleTransaction() { ui::Transaction::commit(); }
  StyleTransaction(const StyleTransaction&) = delete;
  StyleTransaction& operator=(const StyleTransaction&) = delete;
};

}  // namespace

NativeRoute_ui_tab_detach_overlay::NativeRoute_ui_tab_detach_overlay(std::shared_ptr<NativeBridge> bridge)
    : NativeMenuSurface(bridge), state_(TabDetachOverlayState::make(bridge)) {
  setWantsLayer(true);
  setAccessibilityLabel("Split drop targets");
}

void NativeRoute_ui_tab_detach_overlay::present() {
  NativeMenuSurface::present();
  std::weak_ptr<NativeRoute_ui_tab_detach_overlay> weak =
      std::static_pointer_cast<NativeRoute_ui_tab_detach_overlay>(sharedView());
  subscription_ = state_->presentation.sink([weak](const std::optional<NativeTabDragTargets>& value) {
    auto self = weak.lock();
    if (!self) return;
    self->targets_ = value;
    self->update(true);
  });
  state_->connect();
}

void NativeRoute_ui_tab_detach_overlay::dismiss() {
  subscription_.cancel();
  state_->disconnect();
  targets_.reset();
  update(false);
  NativeMenuSurface::dismiss();
}

std::shared_ptr<ui::View> NativeRoute_ui_tab_detach_overlay::hitTest(ui::Point point) {
  return bounds().contains(convertPointFrom(point, superview().get())) ? sharedView() : nullptr;
}

void NativeRoute_ui_tab_detach_overlay::viewDidChangeEffectiveAppearance() {
  NativeMenuSurface::viewDidChangeEffectiveAppearance();
  update(false);
}

void NativeRoute_ui_tab_detach_overlay::viewDidChangeBackingProperties() {
  NativeMenuSurface::viewDidChangeBackingProperties();
  update(false);
}

void NativeRoute_ui_tab_detach_overlay::update(bool animated) {
  const auto& root = layer();
  if (!root) return;
  bool enabled = targets_ && targets_->status == "enabled";
  std::set<std::string> visible;
  if (enabled)
    for (const auto& item : targets_->zones) visible.insert(item.side);
  for (auto it = zones_.begin(); it != zones_.end();) {
    if (visible.count(it->first)) {
      ++it;
      continue;
    }
    it->second.card->removeAllAnimations();
    it->second.shimmer->removeAllAnimations();
    it->second.card->removeFromSuperlayer();
    it = zones_.erase(it);
  }
  if (!enabled) return;

  auto hex = colorWithHex(targets_->accent);
  const ui::Color accentColor = hex ? *hex : ui::Color::controlAccentColor();
  double scale = window() ? window()->backingScaleFactor() : 2;
  bool dark = effectiveAppearance().isDark();
  ui::TransactionScope quiet(true);
  performWithEffectiveAppearance([&] {
    ui::Rgba accent = accentColor.cgColor();
    for (const auto& item : targets_->zones) {
      auto [entry, made] = zones_.try_emplace(item.side);
      SplitZone& zone = entry->second;
      if (made) {
        zone.card->setCornerRadius(kCornerRadius);
        zone.card->setBorderWidth(1);
        zone.card->setShadowColor(ui::Rgba{0, 0, 0, 1});
        zone.dash->setFillColor(std::nullopt);
        zone.dash->setLineWidth(2);
        zone.dash->setLineDashPattern({4, 3});
        zone.icon->setMask(zone.iconShape);
        zone.iconShape->setContentsGravity("resizeAspect");
        zone.label->setFont(labelFont());
        zone.label->setFontSize(labelFont().size);
        zone.label->setAlignmentMode(ui::TextAlignment::center);
        const ui::Rgba clear{0, 0, 0, 0}, black{0, 0, 0, 1};
        zone.shimmer->setColors({clear, black, black, clear, black, black, clear});
        zone.shimmer->setLocations({0, 0.2, 0.3, 0.5, 0.7, 0.8, 1});
        zone.shimmer->setStartPoint({0, 0.5});
        zone.shimmer->setEndPoint({1, 0.5});
        zone.column->addSublayer(zone.icon);
        zone.column->addSublayer(zone.label);
        zone.card->addSublayer(zone.dash);
        zone.card->addSublayer(zone.column);
        root->addSublayer(zone.card);
      }
      place(zone, item, animated, accent, scale, dark);
    }
  });
}

void NativeRoute_ui_tab_detach_overlay::place(SplitZone& zone, const NativeTabDragTargetsZonesItem& item, bool animated,
                                              const ui::Rgba& accent, double scale, bool dark) {
  bool reduceMotion = ui::Application::shared().accessibilityDisplayShouldReduceMotion();
  bool animate = animated && window() && zone.placed && !reduceMotion;
  double w = item.width, h = item.height;
  ui::Point c{item.x + w / 2, item.y + h / 2};
  double s = item.highlighted ? 1.05 : 1;
  const auto& card = zone.card;

  if (animate) {
    auto shown = card->presentation();
    ui::Point p0 = shown->position();
    double s0 = shown->transform().m11;
    const auto& samples = Overshoot::samples();
    if (p0.x != c.x || p0.y != c.y) {
      ui::KeyframeAnimation move("position");
      for (double k : samples) move.values.push_back(ui::Point{p0.x + (c.x - p0.x) * k, p0.y + (c.y - p0.y) * k});
      move.duration = kMoveDuration;
      card->addAnimation(move, "position");
    }
    if (s0 != s) {
      ui::KeyframeAnimation grow("transform");
      for (double k : samples) {
        double at = s0 + (s - s0) * k;
        grow.values.push_back(ui::Transform3D::scale(at, at, 1));
      }
      grow.duration = kMoveDuration;
      card->addAnimation(grow, "transform");
    }
  } else {
    card->removeAnimation("position");
    card->removeAnimation("transform");
  }
  if (!(card->bounds().size == ui::Size{w, h})) card->setBounds({0, 0, w, h});
  card->setPosition(c);
  card->setTransform(item.highlighted ? ui::Transform3D::scale(s, s, 1) : ui::Transform3D::identity());

  // The layers run the way the overlay's view does; offsets and frames are
  // written top-down and turned over where they do not.
  bool flipped = card->contentsAreFlipped();
  {
    StyleTransaction style(animate, 0.2, kStyleCurve);
    const ui::Color& face = item.highlighted ? tamselChrome() : tamselHover();
    ui::Rgba faceColor = face.cgColor();
    card->setBackgroundColor(faceColor.withAlpha(faceColor.alpha * 0.95));
    card->setBorderColor(tamselBorder().cgColor());
    card->setShadowOpacity(dark ? (item.highlighted ? 0.72 : 0.62) : (item.highlighted ? 0.36 : 0.30));
    card->setShadowRadius(dark ? (item.highlighted ? 38 : 32) : (item.highlighted ? 35 : 27));
    double down = item.highlighted ? (dark ? 24 : 22) : 18;
    card->setShadowOffset({0, flipped ? down : -down});
  }
  card->setShadowPath(ui::Path::roundedRect({0, 0, w, h}, kCornerRadius, kCornerRadius));

  ui::Rgba muted = tamselMuted().cgColor();
  zone.dash->setFrame({0, 0, w, h});
  zone.dash->setPath(ui::Path::roundedRect(ui::Rect{0, 0, w, h}.insetBy(6, 6), 12, 12));
  {
    StyleTransaction style(animate, 0.15, kColourCurve);
    zone.dash->setStrokeColor(item.highlighted ? accent : muted.withAlpha(muted.alpha * 0.25));
  }
  ui::Rgba ink = item.highlighted ? accent : muted.withAlpha(muted.alpha * 0.65);
  {
    StyleTransaction style(animate, 0.15, kColourCurve);
    zone.icon->setBackgroundColor(ink);
  }
  {
    StyleTransaction style(animate, 0.15, kColourCurve);
    zone.label->setForegroundColor(ink);
  }

  bool left = item.side == "left";
  std::string text = left ? "Split to left" : "Split to right";
  double tw = std::min(std::max(std::ceil(ui::measureText(text, labelFont()).width), kMinimumColumn), w);
  double top = h / 2 - 28;
  zone.column->setFrame({(w - tw) / 2, flipped ? top : h - (top + kColumnHeight), tw, kColumnHeight});
  zone.icon->setFrame({tw / 2 - 12, flipped ? 0.0 : 30.0, 24, 24});
  zone.iconShape->setFrame(zone.icon->bounds());
  zone.iconShape->setContents(NativeIcons::image(left ? "layout-sidebar-filled" : "layout-sidebar-right-filled"));
  zone.label->setString(text);
  zone.label->setFrame({0, flipped ? 34.0 : 0.0, tw, 20});
  zone.label->setContentsScale(scale);
  zone.iconShape->setContentsScale(scale);

  const auto& shimmer = zone.shimmer;
  if (reduceMotion) {
    zone.column->setMask(nullptr);
    shimmer->removeAllAnimations();
  } else {
    shimmer->setBounds({0, 0, 6 * tw, kColumnHeight});
    // The sweep runs in the column's own coordinates, across its middle.
    double midY = zone.column->bounds().midY();
    bool running = zone.column->mask() == shimmer && shimmer->animation("sweep") && shimmer->position().y == midY;
    if (!running) {
      zone.column->setMask(shimmer);
      shimmer->setPosition({-2 * tw, midY});
      ui::BasicAnimation sweep("position.x");
      sweep.fromValue = -2 * tw;
      sweep.toValue = tw;
      sweep.duration = 4;
      sweep.repeatCount = ui::Animation::infinity;
      shimmer->addAnimation(sweep, "sweep");
    }
  }
  zone.placed = true;
}

}  // namespace tamsel_ui
