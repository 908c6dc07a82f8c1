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
  napi_env env = nullptr;  // the environment whose function it calls
  Napi::ThreadSafeFunction onChange;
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
  bool down = (event.flags & events::maskSecondaryFn) != 0;
  // Non-blocking: a call that cannot be queued (the function is going away) is dropped.
  watch.onChange.NonBlockingCall(
      [down](Napi::Env env, Napi::Function fn) { fn.Call(env.Undefined(), {Napi::Boolean::New(env, down)}); });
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

void RecomputeOwnFocus() {
  auto& app = ui::Application::shared();
  SetOwnsFocus(app.isActive() || app.keyWindow() != nullptr);
}

}  // namespace

void TrackOwnFocus() {
  auto track = [] {
    auto& center = ui::NotificationCenter::defaultCenter();
    for (const char* name : {ui::Application::didBecomeActiveNotification, ui::Application::didResignActiveNotification,
                             ui::Window::didBecomeKeyNotification, ui::Window::didResignKeyNotification})
      center.addObserver(name, nullptr, RecomputeOwnFocus);
    RecomputeOwnFocus();
  };
  if (dispatch::MainQueue::main().isMainThread()) {
    track();
  } else {
    dispatch::postToMain(track);
  }
}

Napi::Value WatchAppActivationJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::boolean})) return env.Undefined();
  bool enable = info[0].As<Napi::Boolean>().Value();
  if (!enable) {
    if (g_activationObserver) desktop::removeActivationObserver(*g_activationObserver);
    g_activationObserver.reset();
    return env.Undefined();
  }
  if (g_activationObserver) return env.Undefined();
  g_activationObserver =
      desktop::addActivationObserver([](int pid) { RequestAccessibilityTreeAsync(pid, kActivationAttempts, 0); });
  // The application in front right now is asked too.
  PostToAccessibilityTreeQueue([] { RequestAccessibilityTreeAsync(FocusedApplicationPid(), kActivationAttempts, 0); });
  return env.Undefined();
}

void StopFnKeyWatch(napi_env env) {
  std::unique_ptr<FnKeyWatch> watch;
  {
    std::lock_guard lock(g_fnKeyMutex);
    // The teardown of one environment leaves another's watch running.
    if (!g_fnKeyWatch || (env != nullptr && g_fnKeyWatch->env != env)) return;
    watch = std::move(g_fnKeyWatch);
  }
  if (auto tap = watch->tap) tap->stop();
  watch->thread.join();
  watch->onChange.Release();
}

Napi::Value WatchFnKeyJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (info.Length() < 1 || !(info[0].IsFunction() || info[0].IsNull()))
    throw Napi::TypeError::New(env, "watchFnKey(onChange | null)");
  StopFnKeyWatch(nullptr);
  if (info[0].IsNull()) return Napi::Boolean::New(env, false);
  auto watch = std::make_unique<FnKeyWatch>();
  watch->env = env;
  watch->onChange = Napi::ThreadSafeFunction::New(env, info[0].As<Napi::Function>(), "fnKeyWatch", 0, 1);
  watch->onChange.Unref(env);
  std::promise<bool> created;
  auto answer = created.get_future();
  watch->thread = std::thread(RunFnKeyTap, watch.get(), &created);
  if (answer.get()) {
    std::lock_guard lock(g_fnKeyMutex);
    g_fnKeyWatch = std::move(watch);
    return Napi::Boolean::New(env, true);
  }
  watch->thread.join();
  watch->onChange.Release();
  return Napi::Boolean::New(env, false);
}

}  // namespace focusreader
