#include "TamselUI/surfaces/tab-hover-popover/NativeRoute_ui_tab_hover_popover.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativeMarkdown.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "common/url/url.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

using Presentation = NativeTabHoverPresentation;

constexpr double kPanelX = 14, kPanelY = 12, kPanelWidth = 260;
constexpr double kContentWidth = 258;
constexpr double kScreenshotWidth = 260, kScreenshotHeight = 260.0 * 9 / 16;
constexpr double kReportExtra = 54;  // panel inset, its border and the shadow's room
constexpr double kShrinkReportDelay = 0.17;
// Text lines and the answer are measured within this height: nothing of them below it shows.
constexpr double kTextHeightLimit = 1000;

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool reduceMotion() { return ui::Application::shared().accessibilityDisplayShouldReduceMotion(); }

double systemMilliseconds() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The card's motion: enter and exit on the panel, the switch crossfade and
// the height morph. Animations never touch the layers' model values.
struct PopoverCard {
  static ui::TimingFunction enterCurve() { return {0.33, 1, 0.68, 1}; }
  static ui::TimingFunction exitCurve() { return {0.32, 0, 0.67, 0}; }
  static ui::TimingFunction swapCurve() { return {0.22, 1, 0.36, 1}; }
  static ui::TimingFunction morphCurve() { return {0.215, 0.61, 0.355, 1}; }

  // A view's backing layer has no superlayer here: its superview's
  // orientation is what its position is measured in.
  static bool superlayerFlipped(const ui::Layer& layer) {
    if (auto super = layer.superlayer()) return super->contentsAreFlipped();
    if (auto* view = layer.hostView())
      if (auto super = view->superview()) return super->isFlipped();
    return false;
  }

  // Scales about the layer's top-left corner, so the card grows from where
  // it hangs rather than from its middle.
  static ui::Transform3D transform(const ui::Layer& layer, double scale) {
    ui::Rect b = layer.bounds();
    ui::Point a = layer.anchorPoint();
    double top = superlayerFlipped(layer) ? 0 : b.height();
    ui::Point p{-a.x * b.width(), top - a.y * b.height()};
    return ui::Transform3D::translation(-p.x, -p.y)
        .then(ui::Transform3D::scale(scale, scale, 1))
        .then(ui::Transform3D::translation(p.x, p.y));
  }

  struct Motion {
    std::optional<double> from;
    double to;
    double opacity;
    double duration;
    ui::TimingFunction curve;
    bool holdsEnd;  // the exit: fills forwards and stays
  };

  static void animate(ui::View& view, const Motion& motion, std::function<void()> completion) {
    const auto& layer = view.layer();
    if (!layer) {
      if (completion) completion();
      return;
    }
    // Whatever shows now is where an interrupting transition starts from.
    std::shared_ptr<ui::Layer> current;
    if (layer->animation("card")) current = layer->presentation();
    layer->removeAnimation("card");
    if (reduceMotion()) {
      if (completion) completion();
      return;
    }
    auto fade = std::make_shared<ui::BasicAnimation>("opacity");
    fade->fromValue = current ? current->opacity() : motion.from ? 0.0 : layer->opacity();
    fade->toValue = motion.opacity;
    auto scale = std::make_shared<ui::BasicAnimation>("transform");
    scale->fromValue = current       ? current->transform()
                       : motion.from ? transform(*layer, *motion.from)
                                     : ui::Transform3D::identity();
    scale->toValue = transform(*layer, motion.to);
    ui::AnimationGroup group;
    group.animations = {fade, scale};
    group.duration = motion.duration;
    group.timingFunction = motion.curve;
    if (motion.holdsEnd) {
      group.fillMode = ui::FillMode::forwards;
      group.removedOnCompletion = false;
    }
    ui::Transaction::begin();
    if (completion) ui::Transaction::setCompletionBlock(std::move(completion));
    layer->addAnimation(group, "card");
    ui::Transaction::commit();
  }

  static std::shared_ptr<ui::Layer> snapshot(ui::View& view) {
    ui::Rect b = view.bounds();
    if (!(b.width() > 0) || !(b.height() > 0)) return nullptr;
    auto window = view.window();
    double scale = window ? window->backingScaleFactor() : 1;
    ui::RenderOptions options;
    options.scale = scale;
    auto bitmap = ui::renderView(view, options);
    if (!bitmap || bitmap->width() == 0 || bitmap->height() == 0) return nullptr;
    auto layer = ui::Layer::make();
    layer->setImplicitAnimationsEnabled(false);
    layer->setContentsScale(scale);
    layer->setContents(ui::Image::fromBitmap(bitmap, b.size));
    layer->setContentsGravity("topLeft");
    layer->setFrame(view.frame());
    layer->setZPosition(1);
    return layer;
  }

  static void morph(ui::Layer& layer, const ui::Rect& from) {
    ui::Rect bounds = layer.bounds();
    ui::Point position = layer.position();
    double ay = layer.anchorPoint().y;
    double dh = from.height() - bounds.height();
    double startY = superlayerFlipped(layer) ? position.y + dh * ay : position.y - dh * (1 - ay);

    auto grow = std::make_shared<ui::BasicAnimation>("bounds");
    grow->fromValue = from;
    grow->toValue = bounds;
    auto move = std::make_shared<ui::BasicAnimation>("position");
    move->fromValue = ui::Point{position.x, startY};
    move->toValue = position;
    ui::AnimationGroup group;
    group.animations = {grow, move};
    if (auto* panel = dynamic_cast<NativeMenuPanel*>(layer.hostView())) {
      auto fromPath = panel->shadowPath(from);
      if (fromPath && layer.shadowPath()) {
        auto shadow = std::make_shared<ui::BasicAnimation>("shadowPath");
        shadow->fromValue = *fromPath;
        shadow->toValue = *layer.shadowPath();
        group.animations.push_back(shadow);
      }
    }
    group.duration = 0.16;
    group.timingFunction = morphCurve();
    layer.addAnimation(group, "morph");

    for (const auto& sub : layer.sublayers()) {
      if (sub->name() != NativeMenuPanel::hairlineName) continue;
      auto edge = std::make_shared<ui::BasicAnimation>("bounds");
      edge->fromValue = from.insetBy(-0.5, -0.5);
      edge->toValue = sub->bounds();
      auto centre = std::make_shared<ui::BasicAnimation>("position");
      centre->fromValue = ui::Point{from.midX(), from.midY()};
      centre->toValue = sub->position();
      ui::AnimationGroup hairline;
      hairline.animations = {edge, centre};
      hairline.duration = 0.16;
      hairline.timingFunction = morphCurve();
      sub->addAnimation(hairline, "morph");
    }
  }

  static void crossfade(const std::shared_ptr<ui::Layer>& snapshot, ui::Layer& layer, ui::View& view) {
    view.layer()->addSublayer(snapshot);
    // Invisible once its fade is gone, until the completion takes it away.
    snapshot->setOpacity(0);
    ui::Transaction::begin();
    // Weakly: the snapshot's own animation holds this completion.
    std::weak_ptr<ui::Layer> weak = snapshot;
    ui::Transaction::setCompletionBlock([weak] {
      if (auto layer = weak.lock()) layer->removeFromSuperlayer();
    });
    ui::BasicAnimation out("opacity");
    out.fromValue = 1.0;
    out.toValue = 0.0;
    out.duration = 0.09;
    out.timingFunction = swapCurve();
    snapshot->addAnimation(out, "swap");
    ui::Transaction::commit();

    ui::BasicAnimation in("opacity");
    in.fromValue = 0.0;
    in.toValue = 1.0;
    in.duration = 0.16;
    in.beginTime = dispatch::MainQueue::main().now() + 0.04;
    in.fillMode = ui::FillMode::backwards;
    in.timingFunction = swapCurve();
    layer.addAnimation(in, "swap");
  }
};

// The block kinds a user's request can carry, as the card names them.
std::string blockLabel(const std::string& kind) {
  static const std::map<std::string, std::string, std::less<>> kLabels{
      {"routine", "Routine"},    {"agent-task", "Agent task"}, {"onboarding-task", "Picked during setup"},
      {"pasted", "Pasted text"}, {"email", "Email"},
  };
  auto it = kLabels.find(kind);
  return it == kLabels.end() ? "Context" : it->second;
}

// A pending tool's icon; a name outside the table is an icon name itself.
std::string toolIcon(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> kIcons{
      {"ai", "brand-varnoa"},    {"edit", "pencil"},          {"extract", "file-search"},
      {"memory", "brain"},       {"meeting", "calendar"},     {"mode", "message-circle"},
      {"plan", "list-check"},    {"plan-check", "checklist"}, {"question", "question-mark"},
      {"routine", "clock"},      {"skill", "file"},           {"tab", "layers-subtract"},
      {"integration", "puzzle"},
  };
  auto it = kIcons.find(name);
  return it == kIcons.end() ? name : it->second;
}

std::string routineIcon(const NativeTabHoverPresentationRoutinesRunsItemSchedule& schedule) {
  const auto* cron = schedule.cron();
  if (!cron) return "bell-ringing";
  if (startsWith(cron->expression, "*/")) return "repeat";
  std::istringstream fields(cron->expression);
  std::string minute, hour;
  fields >> minute >> hour;
  return startsWith(hour, "*/") ? "repeat" : "clock";
}

// The whole number of the "more in Routines" line; none for a count that is
// no number. The host sends whole numbers; anything else is cut toward zero
// and held within the 64-bit range.
std::optional<std::int64_t> moreRuns(double count) {
  if (!std::isfinite(count)) return std::nullopt;
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  if (count >= kLimit) return INT64_MAX;
  if (count <= -kLimit) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(count));
}

ui::ImagePtr storedImage(NativeImageStore& store, const std::string& key) {
  const auto& images = store.images.get();
  auto it = images.find(key);
  return it == images.end() ? nullptr : it->second;
}

ui::ImagePtr placeIcon(const std::string& url) {
  return NativeIcons::image(startsWith(url, "tamsel://chat/") ? "message-circle" : "globe");
}

}  // namespace

NativeRoute_ui_tab_hover_popover::NativeRoute_ui_tab_hover_popover(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge),
      model_(TabHoverPopoverState::make(bridge)),
      routines_(bridge),
      wallClock_(systemMilliseconds) {
  drawFrom(model_);
}

void NativeRoute_ui_tab_hover_popover::loadView() {
  setAccessibilityLabel("Tab preview");
  panel_->setAccessibilityRole("AXGroup");
  panel_->setBoxShadow(NativeBoxShadow{.y = 6, .blur = 18, .spread = -4, .opacity = 0.12, .darkOpacity = 0.4});
  addSubview(panel_);
  scroll_->setWantsLayer(true);
  scroll_->setDrawsBackground(false);
  scroll_->setHasVerticalScroller(false);
  scroll_->setAutomaticallyAdjustsContentInsets(false);
  scroll_->setHasBorder(false);
  scroll_->setDocumentView(content_);
  content_->addSubview(screenshotContainer_);
  panel_->addSubview(scroll_);
}

std::weak_ptr<NativeRoute_ui_tab_hover_popover> NativeRoute_ui_tab_hover_popover::weakSelf() {
  return std::static_pointer_cast<NativeRoute_ui_tab_hover_popover>(sharedView());
}

NativeViewSet& NativeRoute_ui_tab_hover_popover::views() {
  if (!views_) views_.emplace(content_);
  return *views_;
}

// ---- presenting ---------------------------------------------------------------

void NativeRoute_ui_tab_hover_popover::present() {
  openedAt_ = wallClock_();
  NativeModelSurface::present();
}

void NativeRoute_ui_tab_hover_popover::observe(std::vector<dispatch::Cancellable>& observations) {
  observations.push_back(model_->presentation.sink([weak = weakSelf()](const std::optional<Presentation>& value) {
    if (!value) return;
    if (auto self = weak.lock()) self->apply(*value);
  }));
}

void NativeRoute_ui_tab_hover_popover::dismiss() {
  ++transitionGeneration_;
  NativeModelSurface::dismiss();
}

void NativeRoute_ui_tab_hover_popover::didDisconnect() {
  views().removeAll();
  for (const auto& [key, view] : screenshotViews_) view->removeFromSuperview();
  screenshotViews_.clear();
  setRows({});
  panel_->setAlphaValue(1);
  if (panel_->layer()) panel_->layer()->removeAllAnimations();
  if (scroll_->layer()) scroll_->layer()->removeAllAnimations();
  cardShown_ = false;
  contentKey_.reset();
  reportedHeight_ = 0;
}

void NativeRoute_ui_tab_hover_popover::updateTrackingAreas() {
  if (pointerTracking_) removeTrackingArea(pointerTracking_);
  pointerTracking_ = std::make_shared<ui::TrackingArea>(
      bounds(),
      ui::TrackingArea::mouseEnteredAndExited | ui::TrackingArea::activeInActiveApp | ui::TrackingArea::inVisibleRect,
      sharedView());
  addTrackingArea(pointerTracking_);
  NativeMenuSurface::updateTrackingAreas();
}

void NativeRoute_ui_tab_hover_popover::viewDidChangeEffectiveAppearance() {
  NativeMenuSurface::viewDidChangeEffectiveAppearance();
  // The bubbles and the pending dots hold colours resolved for one appearance.
  if (active()) scheduleRebuild();
}

void NativeRoute_ui_tab_hover_popover::hold(bool hovered) {
  const auto& shown = model_->presentation.get();
  if (!shown) return;
  if (shown->routines) routines_.holdPreview(hovered);
  if (shown->calendar) model_->holdCalendar(hovered);
}

// ---- transitions ----------------------------------------------------------------

void NativeRoute_ui_tab_hover_popover::apply(const Presentation& presentation) {
  long long generation = ++transitionGeneration_;
  if (presentation.phase == "exiting" && presentation.transitionId) {
    playExit(*presentation.transitionId, generation);
    return;
  }
  if (presentation.phase != "visible") return;
  panel_->setAlphaValue(1);
  if (presentation.routines) openedAt_ = wallClock_();
  rebuild(presentation);
  if (cardShown_) return;
  cardShown_ = true;
  PopoverCard::animate(*panel_, {0.96, 1, 1, 0.14, PopoverCard::enterCurve(), false}, nullptr);
}

void NativeRoute_ui_tab_hover_popover::playExit(double transitionId, long long generation) {
  cardShown_ = false;
  auto weak = weakSelf();
  auto completion = [weak, generation, transitionId] {
    auto self = weak.lock();
    if (!self || !self->active() || self->transitionGeneration_ != generation) return;
    self->bridge()->command("ui", "completeTabPreviewExit", NativeObject{{"transitionId", transitionId}});
  };
  PopoverCard::animate(*panel_, {std::nullopt, 0.96, 0, 0.09, PopoverCard::exitCurve(), true}, completion);
}

void NativeRoute_ui_tab_hover_popover::report(double height, bool morphing) {
  if (morphing && height < reportedHeight_) {
    // A shrinking card keeps the host's room until its morph has ended.
    auto weak = weakSelf();
    dispatch::MainQueue::main()
        .postAfter(kShrinkReportDelay,
                   [weak, height] {
                     auto self = weak.lock();
                     if (!self || !self->active()) return;
                     // Overtaken by a later rebuild: that one reports.
                     if (height != self->panel_->frame().height() + kReportExtra - 2) return;
                     self->reportedHeight_ = height;
                     self->reportSize({kReportedWidth, height});
                   })
        .release();
    return;
  }
  reportedHeight_ = height;
  reportSize({kReportedWidth, height});
}

// ---- rebuilding -----------------------------------------------------------------

double NativeRoute_ui_tab_hover_popover::visibleHeightCap() const {
  auto window = this->window();
  if (!window || !window->contentView()) return kMaxVisibleHeight;
  double h = window->contentView()->frame().height() - 64;
  return std::clamp(h, kMinVisibleHeight, kMaxVisibleHeight);
}

void NativeRoute_ui_tab_hover_popover::rebuild(const std::optional<Presentation>& given) {
  std::optional<Presentation> held = given ? given : model_->presentation.get();
  if (!held || held->phase != "visible") return;
  const Presentation& shown = *held;
  ui::TransactionScope quiet(true);

  std::string key;
  if (shown.routines)
    key = "routines";
  else if (shown.calendar)
    key = "calendar";
  else if (shown.group)
    key = "group:" + shown.group->groupId;
  else if (shown.tab)
    key = shown.tab->tabKind + ":" + shown.tab->tabId;

  const bool still = reduceMotion();
  std::shared_ptr<ui::Layer> snapshot;
  if (cardShown_ && contentKey_ && *contentKey_ != key && !still) snapshot = PopoverCard::snapshot(*scroll_);
  contentKey_ = key;

  // What shows now, so a morph that interrupts another starts from there.
  auto onScreen = [](const ui::View& view) {
    return view.layer() ? view.layer()->presentation()->bounds() : ui::Rect{};
  };
  const ui::Rect panelFrom = onScreen(*panel_);
  const ui::Rect scrollFrom = onScreen(*scroll_);

  views().begin();
  setRows({});
  cursorY_ = 0;
  buildScreenshot(shown);
  if (shown.routines)
    buildRoutines(*shown.routines);
  else if (shown.calendar)
    buildCalendar(*shown.calendar);
  else if (shown.group)
    buildGroup(*shown.group);
  else if (shown.tab)
    buildTab(*shown.tab);
  cursorY_ += 14;
  views().end();
  const double contentHeight = cursorY_;
  const double visible = std::min(contentHeight, visibleHeightCap());

  panel_->setFrame({kPanelX, kPanelY, kPanelWidth, visible + 2});
  scroll_->setFrame(panel_->bounds().insetBy(1, 1));
  content_->setFrame({0, 0, kContentWidth, contentHeight});
  layoutSubtreeIfNeeded();

  bool morphing = false;
  if (cardShown_ && panelFrom.height() > 0 && panelFrom.height() != panel_->frame().height() && !still) {
    morphing = true;
    if (panel_->layer() && scroll_->layer()) {
      scroll_->layer()->setMasksToBounds(true);
      PopoverCard::morph(*panel_->layer(), panelFrom);
      PopoverCard::morph(*scroll_->layer(), scrollFrom);
    }
  }
  if (snapshot && panel_->layer() && scroll_->layer()) PopoverCard::crossfade(snapshot, *scroll_->layer(), *panel_);
  report(visible + kReportExtra, morphing);
}

void NativeRoute_ui_tab_hover_popover::buildScreenshot(const Presentation& shown) {
  static const std::vector<NativeTabHoverPresentationRegionsItem> kNone;
  const auto& regions = shown.regions ? *shown.regions : kNone;
  const bool visible = shown.tab && shown.tab->tabKind == "page" &&
                       std::any_of(regions.begin(), regions.end(), [](const auto& r) { return r.screenshotPath; });
  screenshotContainer_->setHidden(!visible);
  std::set<std::string> live;
  if (visible)
    for (const auto& region : regions) live.insert(region.key);
  for (auto it = screenshotViews_.begin(); it != screenshotViews_.end();) {
    if (live.count(it->first)) {
      ++it;
      continue;
    }
    it->second->removeFromSuperview();
    it = screenshotViews_.erase(it);
  }
  if (!visible) {
    cursorY_ = 10;
    return;
  }
  screenshotContainer_->setFrame({0, 0, kScreenshotWidth, kScreenshotHeight});
  for (const auto& region : regions) {
    auto& view = screenshotViews_[region.key];
    if (!view) {
      view = NativeCroppedImageView::make();
      screenshotContainer_->addSubview(view);
    }
    view->setFrame(ui::Rect{region.x * kScreenshotWidth, region.y * kScreenshotHeight, region.width * kScreenshotWidth,
                            region.height * kScreenshotHeight}
                       .insetBy(0.5, 0.5));
    ui::ImagePtr fallback;
    if (region.faviconUrl) fallback = storedImage(model_->icons(), *region.faviconUrl);
    if (!fallback) fallback = placeIcon(region.url);
    view->update(storedImage(model_->screenshots(), region.key), fallback);
  }
  cursorY_ = kScreenshotHeight + 10;
}

std::shared_ptr<ui::TextField> NativeRoute_ui_tab_hover_popover::line(const std::string& text, const Line& style) {
  auto field = views().view<ui::TextField>("label", [] { return nativeLabel(""); });
  field->setStringValue(text);
  field->setFont(ui::Font::systemFont(style.size, style.weight));
  field->setTextColor(style.muted ? tamselMuted() : tamselForeground());
  field->setMaximumNumberOfLines(style.maxLines);
  // A limited wrapping field ends its last line in an ellipsis here.
  field->setLineBreakMode(style.maxLines == 1 ? ui::LineBreakMode::truncatingTail : ui::LineBreakMode::wordWrapping);
  double height =
      std::clamp(field->fittingSize(style.width, kTextHeightLimit).height, style.minHeight, style.maxHeight);
  field->setFrame({style.x, cursorY_, style.width, height});
  cursorY_ += height + style.gapAfter;
  return field;
}

void NativeRoute_ui_tab_hover_popover::label(const std::string& text, double x, double width, ui::FontWeight weight,
                                             bool muted, int maxLines) {
  line(text, {x, width, 12, weight, muted, maxLines, 16, 16.0 * maxLines, 0});
}

// A host name loses its start, never its registrable domain, which a
// narrow line draws smaller, down to the legible size, and past it on more
// lines (the card scrolls past its cap): a chosen subdomain cannot pass for
// another site.
void NativeRoute_ui_tab_hover_popover::hostLabel(const std::string& host, double x, double width) {
  const NativeHostLine shown = nativeHostLine(host, width, ui::Font::systemFont(12));
  auto field = line(shown.text, {x, width, shown.font.size, ui::FontWeight::regular, true, shown.wraps ? 0 : 1, 16,
                                 shown.wraps ? kTextHeightLimit : 16, 0});
  field->setFont(shown.font);
  // Wrapped lines were each measured to fit: nothing breaks them further.
  field->setLineBreakMode(shown.wraps ? ui::LineBreakMode::charWrapping : ui::LineBreakMode::truncatingHead);
}

std::shared_ptr<ui::ImageView> NativeRoute_ui_tab_hover_popover::icon(ui::Rect frame, ui::ImagePtr image) {
  auto view = views().view<ui::ImageView>("icon", [] { return std::make_shared<ui::ImageView>(); });
  view->setFrame(frame);
  view->setImage(std::move(image));
  view->setContentTintColor(tamselMuted());
  return view;
}

void NativeRoute_ui_tab_hover_popover::buildRoutines(const NativeTabHoverPresentationRoutines& routines) {
  using W = ui::FontWeight;
  line("Upcoming routines", {14, 232, 12, W::medium, false, 0, 16, 1000, 6});
  if (routines.runs.empty()) line("Nothing scheduled", {14, 232, 12, W::regular, true, 0, 16, 1000, 0});
  auto weak = weakSelf();
  auto rows = this->rows();
  for (const auto& run : routines.runs) {
    auto row =
        views().view<NativeMenuRow>("routine", [] { return NativeMenuRow::make("", std::nullopt, nullptr, [] {}); });
    row->reuse(run.name, std::nullopt, NativeIcons::image(routineIcon(run.schedule)), [weak, run] {
      if (auto self = weak.lock()) self->routines_.open(run);
    });
    row->setTextSize(12);
    row->setTrailing(RoutinesState::countdown(run.at, openedAt_));
    row->setFrame({6, cursorY_, 248, 32});
    rows.push_back(row);
    cursorY_ += 32;
  }
  setRows(std::move(rows));
  if (auto more = moreRuns(routines.moreCount); more && *more > 0)
    line(std::to_string(*more) + " more in Routines", {14, 232, 11, W::regular, true, 0, 16, 1000, 0});
}

void NativeRoute_ui_tab_hover_popover::buildCalendar(const NativeTabHoverPresentationCalendar& calendar) {
  using W = ui::FontWeight;
  std::weak_ptr<TabHoverPopoverState> model = model_;
  for (const auto& meeting : calendar.meetings) {
    const double top = cursorY_;
    cursorY_ += 5;
    const double width = meeting.joinable ? 174 : 232;
    line(meeting.title, {14, width, 12, W::medium, false, 1, 16, 16, 0});
    line(meeting.time, {14, width, 11, W::regular, true, 1, 16, 16, 5});
    if (!meeting.joinable) continue;
    auto join = views().view<NativeMenuRow>("join:" + meeting.id,
                                            [] { return NativeMenuRow::make("Join", std::nullopt, nullptr, [] {}); });
    join->reuse("Join", std::nullopt, nullptr, [model, meeting] {
      if (auto state = model.lock()) state->join(meeting);
    });
    join->setAccessibilityRole("AXButton");
    join->setAccessibilityLabel("Join " + meeting.title);
    join->setTextAlignment(ui::TextAlignment::center);
    join->setTextSize(12);
    join->setStyle(NativeMenuRow::Style::accent(tamselForeground(), tamselHover()));
    join->setFrame({196, top + (cursorY_ - top - 26) / 2, 50, 26});
  }
}

void NativeRoute_ui_tab_hover_popover::groupCell(const std::string& title, const std::string& iconKey,
                                                 const std::string& url, double x, double width) {
  ui::ImagePtr image = storedImage(model_->icons(), iconKey);
  icon({x, cursorY_ + 8, 16, 16}, image ? image : placeIcon(url));
  cursorY_ += 8;
  line(title.empty() ? "New Tab" : title, {x + 22, width - 22, 12, ui::FontWeight::medium, false, 1, 16, 16, 8});
}

void NativeRoute_ui_tab_hover_popover::buildGroup(const NativeTabHoverPresentationGroup& group) {
  line(group.groupTitle.empty() ? "Tab Group" : group.groupTitle,
       {14, 232, 12, ui::FontWeight::medium, false, 1, 16, 16, 6});
  for (const auto& tab : group.tabs) {
    const double top = cursorY_;
    if (!tab.partner) {
      groupCell(tab.title, tab.faviconUrl, tab.url, 16, 232);
      continue;
    }
    groupCell(tab.title, tab.faviconUrl, tab.url, 16, 112);
    cursorY_ = top;
    groupCell(tab.partner->title, tab.partner->faviconUrl, tab.partner->url, 136, 112);
  }
}

void NativeRoute_ui_tab_hover_popover::buildTab(const NativeTabHoverPresentationTab& tab) {
  using W = ui::FontWeight;
  if (tab.tabKind == "companion-chat") {
    label(tab.title, 14, 232, W::medium, false, 1);
    cursorY_ += 2;
    icon({14, cursorY_ + 1, 14, 14}, NativeIcons::image("home"));
    label("Main chat", 32, 214, W::regular, true, 1);
    buildChat(tab);
    return;
  }
  const double top = cursorY_;
  const double width = tab.partner ? 102 : 232;
  label(tab.title.empty() ? "New Tab" : tab.title, 14, width, W::medium, false, 2);
  const bool chatContent =
      !tab.latestUserText.empty() || !tab.latestAssistantText.empty() || !tab.latestUserBlocks.empty();
  if (tab.tabKind == "page" || !chatContent) {
    cursorY_ += 2;
    hostLabel(domain(tab.url), 14, width);
  }
  if (!tab.partner) {
    buildChat(tab);
    return;
  }
  const double leftBottom = cursorY_;
  cursorY_ = top;
  label(tab.partner->title.empty() ? "New Tab" : tab.partner->title, 144, 102, W::medium, false, 2);
  cursorY_ += 2;
  hostLabel(domain(tab.partner->url), 144, 102);
  cursorY_ = std::max(leftBottom, cursorY_);
}

std::string NativeRoute_ui_tab_hover_popover::domain(const std::string& url) {
  if (startsWith(url, "tamsel://")) return startsWith(url, "tamsel://chat/") ? "Chat" : "Tamsel";
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host) return {};
  std::string host = *parsed->host;
  if (startsWith(host, "www.")) host.erase(0, 4);
  return host;
}

// ---- the chat exchange ------------------------------------------------------------

std::shared_ptr<NativeFlippedView> NativeRoute_ui_tab_hover_popover::bubble() {
  auto view = views().view<NativeFlippedView>("bubble", [] {
    auto made = std::make_shared<NativeFlippedView>();
    made->setWantsLayer(true);
    return made;
  });
  performWithEffectiveAppearance(
      [&] { view->layer()->setBackgroundColor(tamselForeground().withAlpha(0.05).cgColor()); });
  view->layer()->setCornerRadius(8);
  return view;
}

void NativeRoute_ui_tab_hover_popover::buildChat(const NativeTabHoverPresentationTab& tab) {
  using W = ui::FontWeight;
  for (const auto& block : tab.latestUserBlocks) {
    cursorY_ += 10;
    const double top = cursorY_;
    auto back = bubble();
    line(blockLabel(block.kind), {24, 212, 12, W::medium, false, 0, 16, 1000, 2});
    line(block.text, {24, 212, 12, W::regular, true, 2, 16, 32, 0});
    back->setFrame({14, top - 6, 232, cursorY_ - top + 12});
    cursorY_ += 6;
  }
  if (!tab.latestUserText.empty()) {
    cursorY_ += 12;
    const double top = cursorY_;
    auto back = bubble();
    auto text = line(tab.latestUserText, {30, 206, 12, W::regular, false, 0, 16, 1000, 0});
    back->setFrame({22, top - 6, 224, text->frame().height() + 12});
    cursorY_ += 6;
  }
  if (!tab.latestAssistantText.empty()) {
    cursorY_ += 8;
    auto answer = views().view<ui::TextField>("assistant", [] { return ui::TextField::wrappingLabelWithString(""); });
    answer->setAttributedStringValue(NativeMarkdown::render(tab.latestAssistantText));
    double height = answer->fittingSize(232, kTextHeightLimit).height;
    answer->setFrame({14, cursorY_, 232, height});
    cursorY_ += height;
  }
  const auto& actions = model_->chat().pendingActions.get();
  if (actions.empty()) return;
  cursorY_ += 12;
  for (std::size_t i = 0; i < std::min<std::size_t>(actions.size(), 3); ++i) {
    const auto& action = actions[i];
    const double top = cursorY_;
    std::string name = action.iconKind == "question" ? "question-mark"
                       : action.iconKind == "tool"   ? toolIcon(action.icon.value_or("tool"))
                                                     : "globe";
    icon({18, top + 6, 16, 16}, NativeIcons::image(name));
    cursorY_ = top + 6;
    line(action.iconKind == "tool" ? action.title : action.description, {48, 186, 12, W::regular, true, 1, 16, 16, 0});
    auto dot = views().view<ui::View>("pending", [] {
      auto made = std::make_shared<ui::View>();
      made->setWantsLayer(true);
      return made;
    });
    dot->setFrame({240, top + 11, 6, 6});
    performWithEffectiveAppearance([&] { dot->layer()->setBackgroundColor(ui::Color::systemOrange().cgColor()); });
    dot->layer()->setCornerRadius(3);
    dot->setAccessibilityLabel("Pending");
    cursorY_ = top + 36;
  }
  if (actions.size() > 3)
    line(std::to_string(actions.size() - 3) + " more requests", {14, 232, 10, W::regular, true, 0, 16, 1000, 0});
}

}  // namespace tamsel_ui
