#include "TamselUI/surfaces/download-arrival/NativeRoute_ui_download_arrival.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

// ---- the surface -----------------------------------------------------------------

namespace {

double systemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The scale and opacity keyframes share their times: the icon grows in while
// it waits at the start, then shrinks and fades into the button.
constexpr std::array<double, 5> kPulseTimes{0, 0.126, 0.18, 0.88, 1};
constexpr std::array<double, 5> kScales{0.4, 1.15, 1, 0.55, 0.3};
constexpr std::array<double, 5> kOpacities{0, 1, 1, 1, 0};
// The share of the flight the icon waits at its start before it travels.
constexpr double kWait = 0.18;
constexpr int kArcSteps = 30;

template <std::size_t N>
std::shared_ptr<ui::KeyframeAnimation> keyframes(const char* keyPath, const std::array<double, N>& values,
                                                 double duration) {
  auto animation = std::make_shared<ui::KeyframeAnimation>(keyPath);
  for (double v : values) animation->values.emplace_back(v);
  animation->keyTimes.assign(kPulseTimes.begin(), kPulseTimes.end());
  animation->duration = duration;
  return animation;
}

}  // namespace

NativeDownloadArrivalPath NativeDownloadArrivalPath::of(const NativeDownloadArrivalFlight& flight) {
  NativeDownloadArrivalPath path;
  path.start = {flight.from.x, flight.from.y};
  path.end = {flight.to.x + flight.to.width * 0.5, flight.to.y + flight.to.height * 0.5};
  double dx = path.end.x - path.start.x, dy = path.end.y - path.start.y;
  path.distance = std::hypot(dx, dy);
  path.duration = std::clamp(path.distance / 4000 + 0.6, 0.7, 1.0);
  // The chord's unit normal that points up the screen; for a vertical chord,
  // the one to the left.
  ui::Point normal{0, -1};
  if (path.distance > 0) {
    normal = {-dy / path.distance, dx / path.distance};
    if (dx > 0 || (dx == 0 && dy < 0)) normal = {dy / path.distance, -dx / path.distance};
  }
  path.bow = std::clamp(path.distance * 0.3, 40.0, 220.0);
  path.control = {(path.start.x + path.end.x) / 2 + normal.x * path.bow,
                  (path.start.y + path.end.y) / 2 + normal.y * path.bow};
  return path;
}

ui::Point NativeDownloadArrivalPath::at(double t) const {
  double a = (1 - t) * (1 - t), b = 2 * (1 - t) * t, c = t * t;
  return {a * start.x + b * control.x + c * end.x, a * start.y + b * control.y + c * end.y};
}

// The delegate of one flight's animation: it holds the flying layer and what
// to run once when the animation stops.
class NativeDownloadFlight {
 public:
  NativeDownloadFlight(std::shared_ptr<ui::Layer> image, std::function<void()> finish)
      : image(std::move(image)), finish(std::move(finish)) {}
  NativeDownloadFlight() = delete;

  // Whether the animation ran out or was removed: the host hears of it as
  // long as the surface has not abandoned the flight.
  void animationDidStop(bool) {
    auto run = std::exchange(finish, nullptr);
    image->removeFromSuperlayer();
    if (run) run();
  }

  std::shared_ptr<ui::Layer> image;
  std::function<void()> finish;
};

NativeRoute_ui_download_arrival::NativeRoute_ui_download_arrival(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(ui::Rect{}), state_(DownloadArrivalState::make(std::move(bridge))), wallClock_(systemSeconds) {
  drawFrom(state_);
  setWantsLayer(true);
  layer()->setGeometryFlipped(true);
  setAccessibilityElement(false);
}

NativeRoute_ui_download_arrival::~NativeRoute_ui_download_arrival() = default;

void NativeRoute_ui_download_arrival::didDisconnect() {
  // Flights cut short by a dismissal end without a word to the host.
  for (auto& [id, flight] : flights_) abandon(*flight);
  flights_.clear();
  fallback_.reset();
}

void NativeRoute_ui_download_arrival::viewDidChangeBackingProperties() {
  NativeFlippedView::viewDidChangeBackingProperties();
  if (active()) scheduleModelPass();
}

std::map<std::string, std::shared_ptr<ui::Layer>> NativeRoute_ui_download_arrival::flightLayers() const {
  std::map<std::string, std::shared_ptr<ui::Layer>> out;
  for (const auto& [id, flight] : flights_) out[id] = flight->image;
  return out;
}

void NativeRoute_ui_download_arrival::abandon(NativeDownloadFlight& flight) {
  flight.finish = nullptr;
  flight.image->removeAllAnimations();
  flight.image->removeFromSuperlayer();
}

void NativeRoute_ui_download_arrival::refresh() {
  const std::string& theme = state_->resolvedTheme.get();
  ui::Appearance wanted = theme == "dark" ? ui::Appearance::darkAqua() : ui::Appearance::aqua();
  if (!appearance() || appearance()->name() != wanted.name()) setAppearance(wanted);
  double scale = window() ? window()->backingScaleFactor() : 1;

  ui::TransactionScope quiet(true);
  const auto& listed = state_->flights.get();
  std::set<std::string> ids;
  for (const auto& flight : listed) ids.insert(flight.flightId);
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (ids.count(it->first)) {
      ++it;
      continue;
    }
    abandon(*it->second);
    it = flights_.erase(it);
  }

  const auto& icons = state_->images().images.get();
  for (const auto& flight : listed) {
    auto icon = icons.find(flight.flightId);
    ui::ImagePtr image = icon != icons.end() ? icon->second : fallbackGlyph(scale);
    if (auto running = flights_.find(flight.flightId); running != flights_.end()) {
      // A running flight takes its real icon once it has loaded, and a new
      // backing scale, without leaving its path.
      running->second->image->setContentsScale(scale);
      running->second->image->setContents(image);
      continue;
    }
    start(flight, image, scale);
  }
}

void NativeRoute_ui_download_arrival::start(const NativeDownloadArrivalFlight& flight, const ui::ImagePtr& image,
                                            double scale) {
  auto path = NativeDownloadArrivalPath::of(flight);
  double elapsed = flight.startedAt ? std::max(0.0, wallClock_() - *flight.startedAt / 1000) : 0;
  if (ui::Application::shared().accessibilityDisplayShouldReduceMotion() || elapsed >= path.duration) {
    // Never remembered: each refresh that still lists it ends it again.
    state_->finish(flight.flightId);
    return;
  }

  std::weak_ptr<NativeRoute_ui_download_arrival> weak =
      std::static_pointer_cast<NativeRoute_ui_download_arrival>(sharedView());
  auto layer = ui::Layer::make();
  auto entry = std::make_shared<NativeDownloadFlight>(layer, [weak, id = flight.flightId] {
    if (auto self = weak.lock()) self->state_->finish(id);
  });
  flights_[flight.flightId] = entry;

  layer->setBounds({0, 0, kIconSide, kIconSide});
  layer->setContentsGravity("resizeAspect");
  layer->setContentsScale(scale);
  layer->setContents(image);
  layer->setShadowColor(ui::Rgba{0, 0, 0, 1});
  layer->setShadowOpacity(0.28);
  layer->setShadowRadius(10);
  layer->setShadowOffset({0, 6});
  this->layer()->addSublayer(layer);

  auto position = std::make_shared<ui::KeyframeAnimation>("position");
  position->values.emplace_back(path.start);
  position->keyTimes.push_back(0);
  for (int j = 0; j <= kArcSteps; ++j) {
    double t = static_cast<double>(j) / kArcSteps;
    position->values.emplace_back(path.at(t));
    position->keyTimes.push_back(kWait + (1 - kWait) * t);
  }
  position->duration = path.duration;

  ui::AnimationGroup group;
  group.animations = {position, keyframes("transform.scale", kScales, path.duration),
                      keyframes("opacity", kOpacities, path.duration)};
  group.duration = path.duration;
  // A flight that began before this refresh joins its animation part-way.
  group.beginTime = dispatch::MainQueue::main().now() - elapsed;
  // The animation holds its delegate only weakly: the surface's table owns
  // the flight, and the flight owns the layer the animation sits on.
  std::weak_ptr<NativeDownloadFlight> delegate = entry;
  group.onStop = [delegate](bool finished) {
    if (auto flight = delegate.lock()) flight->animationDidStop(finished);
  };
  layer->setPosition(path.end);
  layer->setOpacity(0);
  layer->addAnimation(group, "arrival");
}

ui::ImagePtr NativeRoute_ui_download_arrival::fallbackGlyph(double scale) {
  const std::string& theme = state_->resolvedTheme.get();
  if (fallback_ && fallback_->theme == theme && fallback_->scale == scale) return fallback_->image;
  auto icon = NativeIcons::image("file");
  if (!icon) return nullptr;
  double side = std::max(1.0, std::ceil(kIconSide * scale));
  ui::Rgba tint;
  performWithEffectiveAppearance([&] { tint = tamselForeground().cgColor(); });
  // The icon keeps its shape and takes the theme's foreground colour.
  auto glyph = ui::drawImage({side, side}, 1, false, [&](ui::GraphicsContext& context) {
    context.saveGState();
    context.scale(side / kIconSide, side / kIconSide);
    context.drawImage(*icon, {0, 0, kIconSide, kIconSide});
    context.setBlendMode(ui::BlendMode::sourceAtop);
    context.fill(ui::Rect{0, 0, kIconSide, kIconSide}, tint);
    context.restoreGState();
  });
  if (!glyph) return nullptr;
  ++fallbackRenders_;
  fallback_ = Fallback{theme, scale, glyph};
  return glyph;
}

}  // namespace tamsel_ui
