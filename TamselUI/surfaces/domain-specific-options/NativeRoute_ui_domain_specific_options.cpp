#include "TamselUI/surfaces/domain-specific-options/NativeRoute_ui_domain_specific_options.hpp"

#include <algorithm>
#include <utility>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativePermissionKinds.hpp"
#include "platform/ui/view_animation.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

constexpr double kRowWidth = 205;
constexpr double kContentWidth = 213;
constexpr double kSlideSeconds = 0.2;
ui::TimingFunction slideCurve() { return {0, 0, 0.2, 1}; }

struct CertificateField {
  const char* key;
  const char* label;
  std::string NativeSiteCertificate::*member;
};
constexpr CertificateField kCertificateFields[] = {
    {"subject", "Subject", &NativeSiteCertificate::subject},
    {"issuer", "Issuer", &NativeSiteCertificate::issuer},
    {"from", "Valid from", &NativeSiteCertificate::validFrom},
    {"to", "Valid to", &NativeSiteCertificate::validTo},
    {"protocol", "Protocol", &NativeSiteCertificate::protocol},
    {"fingerprint", "Fingerprint", &NativeSiteCertificate::fingerprint},
};

// Views of the maps that the last pass did not declare leave with their
// keys: all but the children of `keep`, or only the children of `only`.
template <typename V>
void pruneMap(std::map<std::string, std::shared_ptr<V>>& map, const std::set<std::string>& used,
              const std::string& prefix, const ui::View* keep, const ui::View* only = nullptr) {
  for (auto it = map.begin(); it != map.end();) {
    auto superview = it->second->superview();
    if (used.count(prefix + it->first) || (keep && superview.get() == keep) || (only && superview.get() != only)) {
      ++it;
      continue;
    }
    it->second->removeFromSuperview();
    it = map.erase(it);
  }
}

}  // namespace

NativeRoute_ui_domain_specific_options::NativeRoute_ui_domain_specific_options(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge), state_(DomainSpecificOptionsState::make(bridge, bridge->queue())) {
  drawFrom(state_);
  setAccessibilityLabel("Site settings");
  scroll_->setDrawsBackground(false);
  scroll_->setHasBorder(false);
  scroll_->setHasVerticalScroller(true);
  scroll_->setAutohidesScrollers(true);
  scroll_->setScrollerStyle(ui::ScrollerStyle::overlay);
  scroll_->setAutomaticallyAdjustsContentInsets(false);
}

void NativeRoute_ui_domain_specific_options::loadView() {
  scroll_->setDocumentView(content_);
  panel_->addSubview(scroll_);
  addSubview(panel_);
}

void NativeRoute_ui_domain_specific_options::update() {
  ++passes_;
  const auto& dropdown = state_->dropdown.get();
  bool animates = shownDropdown_ && *shownDropdown_ != dropdown && window() &&
                  !ui::Application::shared().accessibilityDisplayShouldReduceMotion();
  pendingSlide_.reset();
  if (animates) {
    Slide slide;
    for (const auto& view : content_->subviews()) slide.before.emplace_back(view, view->frame());
    if (*shownDropdown_) slide.closing = section(**shownDropdown_);
    pendingSlide_ = std::move(slide);
  }
  shownDropdown_ = dropdown;

  y_ = 8;
  used_.clear();
  passRows_.clear();
  parent_ = content_;
  sectionTop_ = 0;
  const auto& context = state_->context.get();
  if (!context) {
    textLabel("unavailable", "Site settings are not available for this page.", tamselMuted(), 12, 189, false);
    return finish();
  }
  header(*context);
  adBlocking(*context);
  for (const auto& kind : state_->permissionKinds()) permission(kind);
  if (auto unset = state_->unsetKinds(); !unset.empty()) {
    disclosure("unset-permissions", "Unset permissions", "shield", [&] {
      for (const auto& kind : unset) permission(kind);
    });
  }
  deviceRows();
  y_ += 8;
  separator("permissions");
  y_ += 8;
  clearData();
  if (const auto& error = state_->error.get()) textLabel("error", *error, ui::Color::systemRed(), 12, 189, false);
  if (context->secure) {
    y_ += 8;
    separator("certificate");
    y_ += 8;
    certificatePane();
  }
  finish();
}

void NativeRoute_ui_domain_specific_options::finish() {
  auto slide = std::exchange(pendingSlide_, std::nullopt);
  setRows(passRows_);
  prune(slide ? slide->closing : nullptr);
  contentHeight_ = y_ + 8;
  for (const auto& [key, row] : controls_) {
    row->setNeedsLayout(true);
    row->setNeedsDisplay(true);
  }
  setNeedsLayout(true);
  if (!slide || !slide->closing) reportSize({kWidth, contentHeight_ + 22});
  if (slide) this->slide(std::move(*slide));
}

void NativeRoute_ui_domain_specific_options::prune(const std::shared_ptr<ui::View>& closing) {
  pruneMap(controls_, used_, "", closing.get());
  pruneMap(labels_, used_, "", closing.get());
  pruneMap(separators_, used_, "", closing.get());
  pruneMap(sections_, used_, "section:", nullptr);
  pruneMap(spinners_, used_, "spinner:", nullptr);
}

// The open pane grows from its row and what lies below slides down; a
// closing one shrinks with its old children clipped inside, and they leave
// when the slide ends.
void NativeRoute_ui_domain_specific_options::slide(Slide slide) {
  std::vector<std::pair<std::shared_ptr<ui::View>, ui::Rect>> moving;
  for (const auto& view : content_->subviews()) {
    ui::Rect end = view->frame();
    auto recorded =
        std::find_if(slide.before.begin(), slide.before.end(), [&](const auto& entry) { return entry.first == view; });
    ui::Rect start;
    if (recorded != slide.before.end())
      start = recorded->second;
    else if (std::dynamic_pointer_cast<NativeFlippedView>(view))
      start = {end.origin, {end.size.width, 0}};
    else
      continue;
    if (start == end) continue;
    moving.emplace_back(view, end);
    view->setFrame(start);
  }
  resizesUntil_ = bridge()->queue().now() + kSlideSeconds;
  std::weak_ptr<NativeRoute_ui_domain_specific_options> weak =
      std::static_pointer_cast<NativeRoute_ui_domain_specific_options>(sharedView());
  std::weak_ptr<ui::View> closing = slide.closing;
  ui::AnimationContext::runAnimationGroup(
      [&](ui::AnimationContext& group) {
        group.duration = kSlideSeconds;
        group.timingFunction = slideCurve();
        for (const auto& [view, end] : moving) view->animator().setFrame(end);
      },
      [weak, closing] {
        auto self = weak.lock();
        if (!self || !self->active()) return;
        if (auto pane = closing.lock()) {
          pruneMap(self->controls_, self->used_, "", nullptr, pane.get());
          pruneMap(self->labels_, self->used_, "", nullptr, pane.get());
          pruneMap(self->separators_, self->used_, "", nullptr, pane.get());
        }
        self->reportSize({kWidth, self->contentHeight_ + 22});
      });
}

void NativeRoute_ui_domain_specific_options::layout() {
  NativeMenuSurface::layout();
  double height = std::max(1.0, std::min(bounds().size.height - 20, contentHeight_ + 2));
  ui::Rect target{{10, 8}, {215, height}};
  double remaining = resizesUntil_ - bridge()->queue().now();
  if (remaining > 0.02 && !(panel_->frame() == target)) {
    ui::AnimationContext::runAnimationGroup([&](ui::AnimationContext& group) {
      group.duration = remaining;
      group.timingFunction = slideCurve();
      panel_->animator().setFrame(target);
    });
  } else {
    panel_->setFrame(target);
  }
  scroll_->setFrame({{1, 1}, {target.size.width - 2, std::max(0.0, target.size.height - 2)}});
  content_->setFrame({{0, 0}, {kContentWidth, contentHeight_}});
  scroll_->setHasVerticalScroller(contentHeight_ > scroll_->contentSize().height);
}

bool NativeRoute_ui_domain_specific_options::doCommandBySelector(ui::TextField&, const std::string& selector) {
  if (selector != "cancelOperation:") return false;
  state_->dismiss();
  return true;
}

NativeValue NativeRoute_ui_domain_specific_options::reloadState() const {
  const auto& dropdown = state_->dropdown.get();
  return NativeValue(NativeObject{{"state", state_->reloadState()},
                                  {"dropdown", dropdown ? NativeValue(*dropdown) : NativeValue()},
                                  {"scroll", scroll_->contentView()->bounds().origin.y}});
}

void NativeRoute_ui_domain_specific_options::restoreReloadState(const NativeValue& value) {
  state_->restore(value["state"]);
  state_->dropdown = value["dropdown"].string();
  update();
  layoutSubtreeIfNeeded();
  double offset = value["scroll"].number().value_or(0);
  scroll_->contentView()->scrollToPoint({0, offset >= 0 ? offset : 0});
}

// ---- the blocks ------------------------------------------------------------------

void NativeRoute_ui_domain_specific_options::header(const NativeSiteControlContext& context) {
  auto connection = row("connection", context.secure ? "Connection is secure" : "Connection is not secure",
                        context.secure ? "lock" : "lock-open", 25);
  connection->setEnabled(false);
  connection->setDimsWhenDisabled(false);
  connection->setTextWeight(ui::FontWeight::medium);
  connection->setForegroundColor(context.secure ? ui::Color::systemGreen() : ui::Color::systemRed());
  y_ += 8;
  separator("header");
  y_ += 8;
  auto site = row("domain", context.domain, "globe", 26);
  // A long host name loses its start, never its end: the registrable domain
  // at its end is what tells one site from another.
  site->setKeepsLabelEnd(true);
  // A registrable domain too long for the row at the legible size takes
  // more lines: the row grows, and the popover scrolls past its cap.
  if (const double extra = site->keptEndsExtraHeight(); extra > 0) {
    ui::Rect frame = site->frame();
    frame.size.height += extra;
    site->setFrame(frame);
    y_ += extra;
  }
  site->setEnabled(false);
  site->setDimsWhenDisabled(false);
  site->setForegroundColor(tamselMuted());
  const auto& favicons = state_->images().images.get();
  if (auto it = favicons.find(context.pageId + ":" + context.url); it != favicons.end() && it->second)
    site->setRowImage(it->second);
}

void NativeRoute_ui_domain_specific_options::adBlocking(const NativeSiteControlContext& context) {
  auto kind = state_->adBlockKind();
  if (kind == "disabled") {
    auto ads = row("ads", "Ad blocking is off", "shield-off", 32,
                   [](DomainSpecificOptionsState& s, const std::string&) { s.openSettings(); });
    ads->setTrailing("Settings");
  } else if (kind == "unavailable") {
    auto ads = row("ads", "Ad blocking isn't available", "shield-off", 32);
    ads->setEnabled(false);
    ads->setDimsWhenDisabled(false);
    ads->setForegroundColor(tamselMuted());
  } else if ((kind == "active" || kind == "stale" || kind == "loading") && context.adBlockSite) {
    auto ads = row("ads", "Block ads on this site", "shield", 32,
                   [](DomainSpecificOptionsState& s, const std::string&) { s.toggleAds(); });
    ads->setAccessory(NativeMenuRow::Accessory::toggle(state_->blocksAds(), NativeSwitch::Style::settings));
    if (state_->reloadOffered.get())
      row("reload", "Reload to see the change", "refresh", 28,
          [](DomainSpecificOptionsState& s, const std::string&) { s.reload(); });
  }
}

void NativeRoute_ui_domain_specific_options::permission(const std::string& kind) {
  auto r = row(
      "permission:" + kind, nativePermissionLabel(kind), nativePermissionIcon(kind), 32,
      [](DomainSpecificOptionsState& s, const std::string& k) { s.togglePermission(k); }, kind);
  r->setAccessory(NativeMenuRow::Accessory::toggle(state_->allowed(kind), NativeSwitch::Style::settings));
}

void NativeRoute_ui_domain_specific_options::deviceRows() {
  for (std::string_view deviceKind : DomainSpecificOptionsState::kDeviceKinds) {
    std::string kind(deviceKind);
    bool blocked = state_->deviceBlocked(kind);
    auto grants = state_->grants(kind);
    if (!blocked && grants.empty()) continue;
    auto device = row(
        "device:" + kind, nativePermissionLabel(kind), nativePermissionIcon(kind), 32,
        [](DomainSpecificOptionsState& s, const std::string& k) { s.toggleDevice(k); }, kind);
    device->setAccessory(NativeMenuRow::Accessory::toggle(!blocked, NativeSwitch::Style::settings));
    for (const auto& grant : grants) {
      // The argument carries the kind and the key: a key may hold colons, a kind never does.
      auto r = row(
          "grant:" + kind + ":" + grant.key, grant.name, "trash", 28,
          [](DomainSpecificOptionsState& s, const std::string& both) {
            auto colon = both.find(':');
            s.revokeDevice(both.substr(0, colon), both.substr(colon + 1));
          },
          kind + ":" + grant.key);
      r->setForegroundColor(tamselMuted());
      r->setToolTip(grant.name);
      r->setAccessibilityLabel("Revoke " + grant.name);
    }
  }
}

void NativeRoute_ui_domain_specific_options::clearData() {
  disclosure("clear-data", "Site data", "database", [&] {
    const auto& clearing = state_->clearing.get();
    auto cookies = row("clear-cookies", clearing == "cookies" ? "Clearing site data..." : "Clear site data", "trash",
                       32, [](DomainSpecificOptionsState& s, const std::string&) { s.clear("cookies"); });
    auto cache = row("clear-cache", clearing == "cache" ? "Clearing cache..." : "Clear cache", "trash", 32,
                     [](DomainSpecificOptionsState& s, const std::string&) { s.clear("cache"); });
    cookies->setEnabled(!clearing);
    cache->setEnabled(!clearing);
    spinnerIn("clear-cookies", cookies, clearing == "cookies");
    spinnerIn("clear-cache", cache, clearing == "cache");
  });
}

void NativeRoute_ui_domain_specific_options::certificatePane() {
  disclosure("tls-info", "TLS Certificate", "rosette-discount-check", [&] {
    if (const auto& certificate = state_->certificate.get()) {
      for (const auto& field : kCertificateFields) {
        textLabel(std::string("cert-label:") + field.key, field.label, tamselMuted(), 30, 171, false);
        textLabel(std::string("cert-value:") + field.key, (*certificate).*field.member, tamselForeground(), 30, 171,
                  true);
        y_ += 6;
      }
    } else {
      textLabel("cert-empty", state_->certificateLoading.get() ? "Loading..." : "Not available", tamselMuted(), 30, 171,
                false);
    }
  });
}

// ---- placement ----------------------------------------------------------------------

void NativeRoute_ui_domain_specific_options::place(const std::shared_ptr<ui::View>& view) {
  if (view->superview() == parent_) return;
  view->removeFromSuperview();
  parent_->addSubview(view);
}

std::shared_ptr<NativeMenuRow> NativeRoute_ui_domain_specific_options::row(const std::string& key,
                                                                           const std::string& title,
                                                                           const std::string& icon, double height,
                                                                           Action action, std::string argument) {
  std::weak_ptr<NativeRoute_ui_domain_specific_options> weak =
      std::static_pointer_cast<NativeRoute_ui_domain_specific_options>(sharedView());
  std::function<void()> activate = [weak, action, argument = std::move(argument)] {
    auto self = weak.lock();
    if (self && action) action(*self->state_, argument);
  };
  auto& r = controls_[key];
  if (!r) r = NativeMenuRow::make(title, std::nullopt, nullptr, activate);
  place(r);
  used_.insert(key);
  r->setFrame({{4, y_ - sectionTop_}, {kRowWidth, height}});
  r->setLabel(title);
  r->setRowImage(NativeIcons::image(icon));
  r->setOnActivate(std::move(activate));
  r->setTextSize(12);
  r->setTextInset(26);
  r->setIconInset(7);
  r->setIconSize(14);
  r->setEnabled(true);
  r->setDimsWhenDisabled(true);
  r->setForegroundColor(tamselForeground());
  r->setAccessory(NativeMenuRow::Accessory::none());
  r->setTrailing(std::nullopt);
  r->setTextWeight(ui::FontWeight::regular);
  r->setKeepsLabelEnd(false);
  passRows_.push_back(r);
  y_ += height + 2;
  return r;
}

void NativeRoute_ui_domain_specific_options::textLabel(const std::string& key, const std::string& text,
                                                       const ui::Color& color, double x, double width,
                                                       bool selectable) {
  auto& label = labels_[key];
  if (!label) label = ui::TextField::wrappingLabelWithString(text);
  place(label);
  used_.insert(key);
  label->setStringValue(text);
  label->setFont(ui::Font::systemFont(12));
  label->setTextColor(color);
  label->setSelectable(selectable);
  label->setDelegate(std::static_pointer_cast<NativeRoute_ui_domain_specific_options>(sharedView()));
  label->setLineBreakMode(ui::LineBreakMode::charWrapping);
  label->setMaximumNumberOfLines(0);
  double height = std::max(label->fittingSize(width).height, 17.0);
  label->setFrame({{x, y_ - sectionTop_}, {width, height}});
  y_ += height + 2;
}

void NativeRoute_ui_domain_specific_options::separator(const std::string& key) {
  auto& rule = separators_[key];
  if (!rule) rule = std::make_shared<NativeMenuSeparator>();
  place(rule);
  used_.insert(key);
  rule->setFrame({{0, y_ - sectionTop_}, {kContentWidth, 1}});
  y_ += 1;
}

void NativeRoute_ui_domain_specific_options::disclosure(const std::string& key, const std::string& title,
                                                        const std::string& icon,
                                                        const std::function<void()>& children) {
  bool open = state_->dropdown.get() == key;
  auto r = row(
      key, title, icon, 32, [](DomainSpecificOptionsState& s, const std::string& k) { s.toggleDropdown(k); }, key);
  r->setAccessory(NativeMenuRow::Accessory::disclosure(open));
  r->setAccessibilityExpanded(open);
  auto& pane = sections_[key];
  if (!pane) {
    pane = std::make_shared<NativeFlippedView>();
    pane->setWantsLayer(true);
    pane->layer()->setMasksToBounds(true);
    content_->addSubview(pane);
  }
  used_.insert("section:" + key);
  double top = y_;
  if (open) {
    auto savedParent = std::exchange(parent_, pane);
    auto savedTop = std::exchange(sectionTop_, top);
    children();
    parent_ = savedParent;
    sectionTop_ = savedTop;
  }
  pane->setFrame({{0, top}, {kContentWidth, y_ - top}});
}

void NativeRoute_ui_domain_specific_options::spinnerIn(const std::string& key,
                                                       const std::shared_ptr<NativeMenuRow>& row, bool shown) {
  used_.insert("spinner:" + key);
  auto& spinner = spinners_[key];
  if (!spinner) spinner = std::make_shared<NativeLoaderSpinner>(tamselMuted().withAlpha(0.8));
  if (spinner->superview() != row) {
    spinner->removeFromSuperview();
    row->addSubview(spinner);
  }
  ui::Rect bounds = row->bounds();
  spinner->setFrame({{bounds.size.width - 26, (bounds.size.height - 14) / 2}, {14, 14}});
  spinner->setHidden(!shown);
}

}  // namespace tamsel_ui
