#include "platform/ui/testing/driver_commands.hpp"

#include <algorithm>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/tree_dump.hpp"

namespace ui::test_driver {
namespace {

void send(const std::shared_ptr<Window>& w, EventType type, Point screen) {
  w->sendEvent(Event::mouse(type, w->convertPointFromScreen(screen), w));
}

nlohmann::json rectJson(const Rect& r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }

Rect rectOf(const nlohmann::json& a) {
  return {a.at(0).get<double>(), a.at(1).get<double>(), a.at(2).get<double>(), a.at(3).get<double>()};
}

}  // namespace

Pointer& pointer() {
  static auto* p = new Pointer();
  return *p;
}

void Pointer::move(Point p) {
  auto& app = Application::shared();
  auto target = app.windowAtScreenPoint(p);
  if (auto pressed = pressed_.lock()) {
    send(pressed, EventType::leftMouseDragged, p);
  } else {
    if (auto old = pointed_.lock(); old && old != target) send(old, EventType::mouseMoved, p);
    if (target) send(target, EventType::mouseMoved, p);
  }
  app.setMouseLocation(p);
  pointed_ = target;
}

void Pointer::press(Point p) {
  auto target = Application::shared().windowAtScreenPoint(p);
  pressed_ = target;
  if (target) send(target, EventType::leftMouseDown, p);
}

void Pointer::release(Point p) {
  auto target = pressed_.lock();
  pressed_.reset();
  if (target) send(target, EventType::leftMouseUp, p);
}

void Pointer::scroll(Point p, const ScrollInput& input) {
  auto target = Application::shared().windowAtScreenPoint(p);
  if (!target) return;
  Event e = Event::scroll(target->convertPointFromScreen(p), input.dx, input.dy, target);
  e.phase = input.phase;
  e.momentumPhase = input.momentumPhase;
  e.isDirectionInvertedFromDevice = input.natural;
  e.timestamp = input.time.value_or(dispatch::MainQueue::main().now());
  target->sendEvent(e);
}

std::optional<EventPhase> phaseNamed(const std::string& name) {
  static const std::pair<const char*, EventPhase> kNames[] = {
      {"none", EventPhase::none},        {"began", EventPhase::began}, {"stationary", EventPhase::stationary},
      {"changed", EventPhase::changed},  {"ended", EventPhase::ended}, {"cancelled", EventPhase::cancelled},
      {"mayBegin", EventPhase::mayBegin}};
  for (const auto& [text, phase] : kNames)
    if (name == text) return phase;
  return std::nullopt;
}

std::vector<Screen> screensFromJson(const nlohmann::json& list) {
  std::vector<Screen> screens;
  for (const auto& o : list)
    screens.push_back({rectOf(o.at("frame")), rectOf(o.at("visibleFrame")), o.at("scale").get<double>()});
  return screens;
}

std::vector<std::shared_ptr<Window>> windowsInOrder() {
  auto& app = Application::shared();
  auto all = app.orderedWindows();
  for (auto& w : app.windows())
    if (std::find(all.begin(), all.end(), w) == all.end()) all.push_back(w);
  return all;
}

nlohmann::json dumpWindows(const std::function<void(const Window&, nlohmann::json&)>& extras) {
  auto ordered = Application::shared().orderedWindows();
  auto all = windowsInOrder();
  nlohmann::json out = nlohmann::json::array();
  for (auto& w : all) {
    auto at = std::find(ordered.begin(), ordered.end(), w);
    nlohmann::json entry{
        {"order", at == ordered.end() ? -1 : static_cast<int>(at - ordered.begin())},
        {"level", w->level()},
        {"frame", rectJson(w->frame())},
        {"title", w->title()},
        {"visible", w->isVisible()},
        {"panel", w->isPanel()},
        {"styleMask", w->styleMask()},
        {"collectionBehavior", w->collectionBehavior()},
        {"sharingType", static_cast<int>(w->sharingType())},
        {"opaque", w->isOpaque()},
        {"hasShadow", w->hasShadow()},
        {"alpha", w->alphaValue()},
        {"view", w->contentView() ? dumpView(*w->contentView()) : nlohmann::json()},
    };
    if (extras) extras(*w, entry);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ui::test_driver
