// The focus reader's entry: its exports in the host's order, the argument
// rules they share, the small synchronous reads, the frontmost application,
// and the focus check behind every keystroke.

#include <atomic>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <set>

#include "addons/focusreader/src/focusreader.hpp"
#include "common/napi/binding.hpp"
#include "platform/accessibility/backend.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/events/events.hpp"
#include "platform/textinput/input_sources.hpp"
#include "platform/workspace/running_application.hpp"

namespace focusreader {
namespace {

std::atomic<bool> g_ownsFocus{false};

struct MainFocusQuery {
  std::binary_semaphore done{0};
  std::atomic<int> pid{0};
  std::atomic<bool> abandoned{false};
};

Napi::Value IsAccessibilityTrustedJS(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), ax::isProcessTrusted());
}

Napi::Value IsSecureInputEnabledJS(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), events::isSecureEventInputEnabled());
}

Napi::Value HeldModifiersJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  std::uint64_t flags = events::flagsState(events::StateId::combinedSession);
  auto held = Napi::Object::New(env);
  held.Set("shift", Napi::Boolean::New(env, flags & events::maskShift));
  held.Set("ctrl", Napi::Boolean::New(env, flags & events::maskControl));
  held.Set("alt", Napi::Boolean::New(env, flags & events::maskAlternate));
  held.Set("cmd", Napi::Boolean::New(env, flags & events::maskCommand));
  held.Set("fn", Napi::Boolean::New(env, flags & events::maskSecondaryFn));
  return held;
}

Napi::Value EnabledInputSourceLanguagesJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto result = Napi::Array::New(env);
  auto sources = textinput::createInputSourceList({textinput::keyboardCategory, true, true}, false);
  if (!sources) return result;
  std::set<std::string> seen;
  uint32_t index = 0;
  for (const auto& source : *sources) {
    if (source.languages.empty() || !source.languages.front()) continue;
    const std::string& language = *source.languages.front();
    if (!seen.insert(language).second) continue;
    result.Set(index++, Napi::String::New(env, language));
  }
  return result;
}

// A program of the real desktop outside any bundle, as the platform shows
// one: no bundle identifier, its executable's name.
std::optional<workspace::RunningApplication> UnbundledApplication(int pid) {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return workspace::RunningApplication{pid, "", std::nullopt, executable.filename().string()};
}

Napi::Value FrontmostAppJS(const Napi::CallbackInfo& info) {
  return QueueWorker<int>(
      info.Env(), [] { return FocusedApplicationPid(); },
      [](Napi::Env env, const int& answer) -> Napi::Value {
        // The worker gave up on a busy main thread; this is the main thread.
        int pid = answer == -1 ? QueryFocusedApplicationPid() : answer;
        std::optional<workspace::RunningApplication> app;
        if (pid >= 1) app = workspace::runningApplication(pid);
        if (!app && pid >= 1 && desktop::isReal()) app = UnbundledApplication(pid);
        if (!app && !desktop::isReal()) app = workspace::runningApplication(desktop::frontmost());
        if (!app) return env.Null();
        auto object = Napi::Object::New(env);
        object.Set("pid", Napi::Number::New(env, app->pid));
        object.Set("bundleId", Napi::String::New(env, app->bundleIdentifier.value_or("")));
        object.Set("name", Napi::String::New(env, app->localizedName));
        return object;
      });
}

void CleanUp(void* env) { StopFnKeyWatch(static_cast<napi_env>(env)); }

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // The process's initial thread is the main thread; a Worker's
  // environment gets the exports but does not drive the main queue.
  if (dispatch::isInitialThread()) dispatch::attachMainQueue(env);
  using Entry = std::pair<const char*, Napi::Value (*)(const Napi::CallbackInfo&)>;
  const Entry entries[] = {
      {"isAccessibilityTrusted", IsAccessibilityTrustedJS},
      {"isSecureInputEnabled", IsSecureInputEnabledJS},
      {"heldModifiers", HeldModifiersJS},
      {"enabledInputSourceLanguages", EnabledInputSourceLanguagesJS},
      {"frontmostApp", FrontmostAppJS},
      {"readFocusedElement", ReadFocusedElementJS},
      {"readElementState", ReadElementStateJS},
      {"verifyElement", VerifyElementJS},
      {"setSelectedText", SetSelectedTextJS},
      {"setValue", SetValueJS},
      {"postPaste", PostPasteJS},
      {"postDelete", PostDeleteJS},
      {"typeUnicode", TypeUnicodeJS},
      {"pasteboardChangeCount", PasteboardChangeCountJS},
      {"pasteboardSnapshot", PasteboardSnapshotJS},
      {"pasteboardRestore", PasteboardRestoreJS},
      {"pasteboardDiscardSnapshot", PasteboardDiscardSnapshotJS},
      {"pasteboardWriteText", PasteboardWriteTextJS},
      {"releaseElement", ReleaseElementJS},
      {"watchAppActivation", WatchAppActivationJS},
      {"watchFnKey", WatchFnKeyJS},
  };
  for (const auto& [name, body] : entries) {
    // A failed set leaves its exception pending; the others are still set.
    napi_set_named_property(env, exports, name, Napi::Function::New(env, body, name));
  }
  static std::once_flag tracking;
  std::call_once(tracking, TrackOwnFocus);
  napi_add_env_cleanup_hook(env, CleanUp, static_cast<napi_env>(env));
  return exports;
}

}  // namespace

bool ArgsMatch(const Napi::CallbackInfo& info, std::initializer_list<ArgKind> kinds) {
  if (info.Length() < kinds.size()) return false;
  std::size_t i = 0;
  for (ArgKind kind : kinds) {
    const Napi::Value& value = info[i++];
    bool ok = kind == ArgKind::number   ? value.IsNumber()
              : kind == ArgKind::string ? value.IsString()
                                        : value.IsBoolean();
    if (!ok) return false;
  }
  return true;
}

Napi::Value RejectBadArgs(Napi::Env env, const char* usage) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::TypeError::New(env, usage).Value());
  return deferred.Promise();
}

void SetOwnsFocus(bool owns) { g_ownsFocus = owns; }

int QueryFocusedApplicationPid() {
  auto systemWide = ax::createSystemWide();
  if (!systemWide) return 0;
  ax::setMessagingTimeout(systemWide, 0.1f);
  ax::Value value;
  if (ax::copyAttributeValue(systemWide, "AXFocusedApplication", value) != ax::success) return 0;
  const auto* application = std::get_if<ax::ElementRef>(&value);
  return application && *application ? ax::processIdentifier(*application) : 0;
}

int FocusedApplicationPid() {
  if (!g_ownsFocus) return QueryFocusedApplicationPid();
  auto& queue = dispatch::MainQueue::main();
  if (queue.isMainThread()) return QueryFocusedApplicationPid();
  // While the host holds the focus the answer must come from the main
  // thread; a busy one is not waited for past 250 ms.
  auto query = std::make_shared<MainFocusQuery>();
  dispatch::postToMain([query] {
    if (query->abandoned) return;
    query->pid = QueryFocusedApplicationPid();
    query->done.release();
  });
  if (query->done.try_acquire_for(std::chrono::milliseconds(250))) return query->pid;
  query->abandoned = true;
  return -1;
}

}  // namespace focusreader

NAPI_SUPPORT_MODULE_V8(focusreader::Init)
