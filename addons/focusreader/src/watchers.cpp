// The focus reader's long-running observers: application activation (each
// newly active application is asked for its accessibility tree), the host's
// own focus, and the Fn key through a listen-only tap on its own thread.

#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "addons/focusreader/src/focusreader.hpp"
#include "common/process/thread_room.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/events/events.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/window.hpp"

namespace focusreader {
namespace {

constexpr int kActivationAttempts = 20;
constexpr std::int64_t kFnKeyCode = 63;

// The activation observer is the process's one; it runs while any
// environment that turned it on, and has neither turned it off nor ended,
// wants it.
std::mutex g_activationMutex;
std::optional<std::uint64_t> g_activationObserver;
std::set<const void*> g_activationOwners;

struct FnKeyWatch {
  const void* owner = nullptr;  // who started it
  std::function<void(bool down)> onChange;
  std::thread thread;
  std::shared_ptr<events::Tap> tap;  // set by the thread, cleared when it ends
};

// The process has one watch, whichever environment started it last. Ending
// the current watch and installing its successor happen under one hold of
// the lock, so two environments starting at once never see each other's
// half-made watch, and a watch's thread is always joined before it is let go.
// The tap's thread never takes the lock (its handler only posts), so joining
// it here cannot wait on us.
//
// Never destroyed: `process.exit` runs no environment's clean-up, so a watch
// can still run as the process exits, and destroying it then, its thread
// still joinable, would end the process with an abort. Its thread waits on
// the tap, which the desktop's never-destroyed state holds too.
struct FnKeyWatches {
  std::mutex mutex;
  std::unique_ptr<FnKeyWatch> current;
};
FnKeyWatches& fnKeyWatches() {
  static auto* watches = new FnKeyWatches();
  return *watches;
}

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

void EndFnKeyWatch(std::unique_ptr<FnKeyWatch> watch) {
  if (auto tap = watch->tap) tap->stop();
  watch->thread.join();
  watch->onChange = nullptr;
}

void recomputeOwnFocus() {
  auto& app = ui::Application::shared();
  setOwnsFocus(app.isActive() || app.keyWindow() != nullptr);
}

// Under g_activationMutex.
void StartActivationObserver() {
  if (g_activationObserver) return;
  auto observer =
      desktop::addActivationObserver([](int pid) { RequestAccessibilityTreeAsync(pid, kActivationAttempts, 0); });
  try {
    // The application in front right now is asked too.
    postToAccessibilityTreeQueue(
        [] { RequestAccessibilityTreeAsync(FocusedApplicationPid(), kActivationAttempts, 0); });
  } catch (...) {
    desktop::removeActivationObserver(observer);
    throw;
  }
  g_activationObserver = observer;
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

void watchAppActivation(const void* owner, bool enable) {
  std::lock_guard lock(g_activationMutex);
  if (enable) {
    bool added = g_activationOwners.insert(owner).second;
    try {
      StartActivationObserver();
    } catch (...) {
      // Refused (a thread a full process limit refused): nothing is left
      // half started, so that the retry starts it all.
      if (added) g_activationOwners.erase(owner);
      throw;
    }
    return;
  }
  g_activationOwners.erase(owner);
  if (g_activationOwners.empty() && g_activationObserver) {
    desktop::removeActivationObserver(*g_activationObserver);
    g_activationObserver.reset();
  }
}

void StopFnKeyWatch(const void* owner) {
  auto& watches = fnKeyWatches();
  std::lock_guard lock(watches.mutex);
  // The teardown of one environment leaves another's watch running.
  if (!watches.current || (owner != nullptr && watches.current->owner != owner)) return;
  EndFnKeyWatch(std::move(watches.current));
}

bool startFnKeyWatch(const void* owner, std::function<void(bool down)> onChange) {
  auto& watches = fnKeyWatches();
  std::lock_guard lock(watches.mutex);
  // The current watch is ended only where its successor's thread finds room
  // (a full process limit): a refused start leaves it running.
  try {
    process::ensureRoomForThreads(1);
  } catch (const std::system_error&) { return false; }
  if (watches.current) EndFnKeyWatch(std::move(watches.current));
  auto watch = std::make_unique<FnKeyWatch>();
  watch->owner = owner;
  watch->onChange = std::move(onChange);
  std::promise<bool> created;
  auto answer = created.get_future();
  try {
    watch->thread = std::thread(RunFnKeyTap, watch.get(), &created);
  } catch (const std::system_error&) {
    // No thread to run the tap (a process limit): the tap cannot start.
    watch->onChange = nullptr;
    return false;
  }
  if (answer.get()) {
    watches.current = std::move(watch);
    return true;
  }
  watch->thread.join();
  watch->onChange = nullptr;
  return false;
}

}  // namespace focusreader
