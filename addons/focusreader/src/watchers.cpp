// The focus reader's long-running observers: application activation (each
// newly active application is asked for its accessibility tree), the host's
// own focus, and the Fn key through a listen-only tap on its own thread.

#include <future>
#include <thread>

#include "addons/focusreader/src/focusreader.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/events/events.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/window.hpp"

namespace focusreader {
namespace {

constexpr int kActivationAttempts = 20;
constexpr std::int64_t kFnKeyCode = 63;

std::optional<std::uint64_t> g_activationObserver;

struct FnKeyWatch {
  const void* owner = nullptr;  // who started it
  std::function<void(bool down)> onChange;
  std::thread thread;
  std::shared_ptr<events::Tap> tap;  // set by the thread, cleared when it ends
};

// A Worker may load the addon too, so the current watch is guarded.
std::mutex g_fnKeyMutex;
std::unique_ptr<FnKeyWatch> g_fnKeyWatch;

void FnKeyTapCallback(FnKeyWatch& watch, events::Tap& tap, const events::TapEvent& event) {
  if (event.type == events::tapDisabledByTimeout || event.type == events::tapDisabledByUserInput) {
    tap.setEnabled(true);
    return;
  }
  if (event.type != events::flagsChanged || event.keyCode != kFnKeyCode) return;
  watch.onChange((event.flags & events::maskSecondaryFn) != 0);
}

void RunFnKeyTap(FnKeyWatch* watch, std::promise<bool>* created) {
  auto tap =
      events::Tap::create(std::uint64_t{1} << events::flagsChanged,
                          [watch](events::Tap& t, const events::TapEvent& e) { FnKeyTapCallback(*watch, t, e); });
  if (!tap) {
    created->set_value(false);
    return;
  }
  watch->tap = tap;
  tap->setEnabled(true);
  created->set_value(true);
  tap->run();
  tap->setEnabled(false);
  watch->tap.reset();
}

void recomputeOwnFocus() {
  auto& app = ui::Application::shared();
  setOwnsFocus(app.isActive() || app.keyWindow() != nullptr);
}

}  // namespace

void TrackOwnFocus() {
  auto track = [] {
    auto& center = ui::NotificationCenter::defaultCenter();
    for (const char* name : {ui::Application::didBecomeActiveNotification, ui::Application::didResignActiveNotification,
                             ui::Window::didBecomeKeyNotification, ui::Window::didResignKeyNotification})
      center.addObserver(name, nullptr, recomputeOwnFocus);
    recomputeOwnFocus();
  };
  if (dispatch::MainQueue::main().isMainThread()) {
    track();
  } else {
    dispatch::postToMain(track);
  }
}

void watchAppActivation(bool enable) {
  if (!enable) {
    if (g_activationObserver) desktop::removeActivationObserver(*g_activationObserver);
    g_activationObserver.reset();
    return;
  }
  if (g_activationObserver) return;
  g_activationObserver =
      desktop::addActivationObserver([](int pid) { RequestAccessibilityTreeAsync(pid, kActivationAttempts, 0); });
  // The application in front right now is asked too.
  postToAccessibilityTreeQueue([] { RequestAccessibilityTreeAsync(FocusedApplicationPid(), kActivationAttempts, 0); });
}

void StopFnKeyWatch(const void* owner) {
  std::unique_ptr<FnKeyWatch> watch;
  {
    std::lock_guard lock(g_fnKeyMutex);
    // The teardown of one environment leaves another's watch running.
    if (!g_fnKeyWatch || (owner != nullptr && g_fnKeyWatch->owner != owner)) return;
    watch = std::move(g_fnKeyWatch);
  }
  if (auto tap = watch->tap) tap->stop();
  watch->thread.join();
  watch->onChange = nullptr;
}

bool startFnKeyWatch(const void* owner, std::function<void(bool down)> onChange) {
  StopFnKeyWatch(nullptr);
  auto watch = std::make_unique<FnKeyWatch>();
  watch->owner = owner;
  watch->onChange = std::move(onChange);
  std::promise<bool> created;
  auto answer = created.get_future();
  watch->thread = std::thread(RunFnKeyTap, watch.get(), &created);
  if (answer.get()) {
    std::lock_guard lock(g_fnKeyMutex);
    g_fnKeyWatch = std::move(watch);
    return true;
  }
  watch->thread.join();
  watch->onChange = nullptr;
  return false;
}

}  // namespace focusreader
