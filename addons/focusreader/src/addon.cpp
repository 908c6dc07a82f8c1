// The focus reader's one binding: its exports in the host's order, the
// argument rules they share, and the conversion of the core's records to
// JavaScript values. Calls that wait on another application run on node's
// worker pool and settle a promise.

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addons/focusreader/src/focusreader.hpp"
#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"
#include "common/text/utf16.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/accessibility/backend.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/events/events.hpp"

namespace focusreader {
namespace {

enum class ArgKind { number, string, boolean };

// At least as many arguments as kinds, each of its kind; extra ones are ignored.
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

// A promise already rejected with a TypeError whose message is the usage text.
Napi::Value RejectBadArgs(Napi::Env env, const char* usage) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::TypeError::New(env, usage).Value());
  return deferred.Promise();
}

// Queues `run` on the worker pool and settles the returned promise with
// `build(result)` on the JavaScript thread.
template <typename T>
Napi::Value QueueWorker(Napi::Env env, std::function<T()> run, std::function<Napi::Value(Napi::Env, const T&)> build) {
  return napi_support::queue_promise_work<T>(env, "generic", std::move(run), std::move(build));
}

// The desktop is chosen on this thread before an export does anything: its
// first use may be refused under a per-user process limit (the bus's threads),
// and is then this call's JavaScript error, where on the worker pool or a
// queue of ours it could not be reported.
template <Napi::Value (*Body)(const Napi::CallbackInfo&)>
Napi::Value OnChosenDesktop(const Napi::CallbackInfo& info) {
  desktop::backend();
  return Body(info);
}

// Every result object's properties are defined, never assigned
// (napi_support::define_data): nothing on Object.prototype runs or hides one.
using napi_support::data_object;
using napi_support::define_data;

Napi::Value NumberOrNull(Napi::Env env, bool present, std::int64_t value) {
  return present ? Napi::Value(Napi::Number::New(env, static_cast<double>(value))) : env.Null();
}

Napi::Object TextStateToObject(Napi::Env env, const TextState& state) {
  return data_object(env,
                     {{"hasValue", Napi::Boolean::New(env, state.hasValue)},
                      {"value", Napi::String::New(env, state.value)},
                      {"selectedText", Napi::String::New(env, state.selectedText)},
                      {"selectionStart", NumberOrNull(env, state.selectionPresent, state.selectionStart)},
                      {"selectionLength", NumberOrNull(env, state.selectionPresent, state.selectionLength)},
                      {"numberOfCharacters", Napi::Number::New(env, static_cast<double>(state.numberOfCharacters))}});
}

void AssignIdentity(Napi::Object object, const ElementIdentity& identity) {
  auto env = object.Env();
  define_data(object, {{"role", Napi::String::New(env, identity.role)},
                       {"subrole", Napi::String::New(env, identity.subrole)},
                       {"title", Napi::String::New(env, identity.title)},
                       {"description", Napi::String::New(env, identity.description)},
                       {"placeholder", Napi::String::New(env, identity.placeholder)},
                       {"identifier", Napi::String::New(env, identity.identifier)}});
}

// The small synchronous reads.

Napi::Value IsAccessibilityTrustedJS(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), ax::isProcessTrusted());
}

Napi::Value IsSecureInputEnabledJS(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), events::isSecureEventInputEnabled());
}

Napi::Value HeldModifiersJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  HeldModifiers modifiers = readHeldModifiers();
  return data_object(env, {{"shift", Napi::Boolean::New(env, modifiers.shift)},
                           {"ctrl", Napi::Boolean::New(env, modifiers.ctrl)},
                           {"alt", Napi::Boolean::New(env, modifiers.alt)},
                           {"cmd", Napi::Boolean::New(env, modifiers.cmd)},
                           {"fn", Napi::Boolean::New(env, modifiers.fn)}});
}

Napi::Value EnabledInputSourceLanguagesJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  std::vector<napi_value> languages;
  for (const auto& language : enabledInputSourceLanguages()) languages.push_back(Napi::String::New(env, language));
  return napi_support::data_array(env, languages);
}

Napi::Value FrontmostAppJS(const Napi::CallbackInfo& info) {
  return QueueWorker<int>(
      info.Env(), [] { return FocusedApplicationPid(); },
      [](Napi::Env env, const int& answer) -> Napi::Value {
        auto app = frontmostApplication(answer);
        if (!app) return env.Null();
        return data_object(env, {{"pid", Napi::Number::New(env, app->pid)},
                                 {"bundleId", Napi::String::New(env, app->bundleIdentifier.value_or(""))},
                                 {"name", Napi::String::New(env, app->localizedName)}});
      });
}

// Elements.

Napi::Value ReadFocusedElementJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::number, ArgKind::number, ArgKind::number}))
    return RejectBadArgs(env, "readFocusedElement(pid, timeoutMs, valueMaxChars)");
  int pid = info[0].As<Napi::Number>().Int32Value();
  double timeoutMs = info[1].As<Napi::Number>().DoubleValue();
  std::int64_t valueMaxChars = info[2].As<Napi::Number>().Int64Value();
  return QueueWorker<std::optional<FocusedElement>>(
      env, [=] { return readFocusedElement(pid, timeoutMs, valueMaxChars); },
      [](Napi::Env env, const std::optional<FocusedElement>& r) -> Napi::Value {
        if (!r) return env.Null();
        auto object = TextStateToObject(env, r->text);
        AssignIdentity(object, r->identity);
        std::vector<napi_value> names;
        for (const auto& name : r->attributeNames) names.push_back(Napi::String::New(env, name));
        define_data(object, {{"token", Napi::String::New(env, r->token)},
                             {"valueSettable", Napi::Boolean::New(env, r->valueSettable)},
                             {"selectedTextSettable", Napi::Boolean::New(env, r->selectedTextSettable)},
                             {"enabled", Napi::Boolean::New(env, r->enabled)},
                             {"attributeNames", napi_support::data_array(env, names)}});
        return object;
      });
}

Napi::Value ReadElementStateJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  const char* usage = "readElementState(token, timeoutMs, valueMaxChars, 'start' | 'end')";
  if (!ArgsMatch(info, {ArgKind::string, ArgKind::number, ArgKind::number, ArgKind::string}))
    return RejectBadArgs(env, usage);
  std::string keepText = info[3].As<Napi::String>().Utf8Value();
  if (keepText != "start" && keepText != "end") return RejectBadArgs(env, usage);
  std::string token = info[0].As<Napi::String>().Utf8Value();
  double timeoutMs = info[1].As<Napi::Number>().DoubleValue();
  std::int64_t valueMaxChars = info[2].As<Napi::Number>().Int64Value();
  TextKeep keep = keepText == "end" ? TextKeep::end : TextKeep::start;
  return QueueWorker<std::optional<TextState>>(
      env, [=] { return readElementState(token, timeoutMs, valueMaxChars, keep); },
      [](Napi::Env env, const std::optional<TextState>& state) -> Napi::Value {
        return state ? Napi::Value(TextStateToObject(env, *state)) : env.Null();
      });
}

Napi::Value VerifyElementJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::string, ArgKind::number, ArgKind::number}))
    return RejectBadArgs(env, "verifyElement(token, pid, timeoutMs)");
  std::string token = info[0].As<Napi::String>().Utf8Value();
  int pid = info[1].As<Napi::Number>().Int32Value();
  double timeoutMs = info[2].As<Napi::Number>().DoubleValue();
  return QueueWorker<std::optional<Verification>>(
      env, [=] { return verifyElement(token, pid, timeoutMs); },
      [](Napi::Env env, const std::optional<Verification>& r) -> Napi::Value {
        if (!r) return env.Null();
        auto object = Napi::Object::New(env);
        AssignIdentity(object, r->identity);
        define_data(object, {{"sameElement", Napi::Boolean::New(env, r->sameElement)},
                             {"enabled", Napi::Boolean::New(env, r->enabled)}});
        return object;
      });
}

Napi::Value ReleaseElementJS(const Napi::CallbackInfo& info) {
  if (ArgsMatch(info, {ArgKind::string})) releaseElement(info[0].As<Napi::String>().Utf8Value());
  return info.Env().Undefined();
}

// Writes and keys.

Napi::Value SetText(const Napi::CallbackInfo& info, const char* attribute, const char* usage) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::string, ArgKind::string, ArgKind::number, ArgKind::number}))
    return RejectBadArgs(env, usage);
  std::string token = info[0].As<Napi::String>().Utf8Value();
  std::string text = info[1].As<Napi::String>().Utf8Value();
  double timeoutMs = info[2].As<Napi::Number>().DoubleValue();
  std::int64_t valueMaxChars = info[3].As<Napi::Number>().Int64Value();
  return QueueWorker<SetTextOutcome>(
      env, [=] { return setElementText(token, attribute, text, timeoutMs, valueMaxChars); },
      [](Napi::Env env, const SetTextOutcome& r) -> Napi::Value {
        return data_object(env, {{"ok", Napi::Boolean::New(env, r.ok)},
                                 {"error", r.error.empty() ? env.Null() : Napi::String::New(env, r.error)},
                                 {"after", r.after ? Napi::Value(TextStateToObject(env, *r.after)) : env.Null()}});
      });
}

Napi::Value SetSelectedTextJS(const Napi::CallbackInfo& info) {
  return SetText(info, "AXSelectedText", "setSelectedText(token, text, timeoutMs, valueMaxChars)");
}

Napi::Value SetValueJS(const Napi::CallbackInfo& info) {
  return SetText(info, "AXValue", "setValue(token, text, timeoutMs, valueMaxChars)");
}

Napi::Value KeysOutcome(Napi::Env env, std::function<std::string()> post) {
  return QueueWorker<std::string>(env, std::move(post), [](Napi::Env env, const std::string& outcome) -> Napi::Value {
    return Napi::String::New(env, outcome);
  });
}

Napi::Value PostPasteJS(const Napi::CallbackInfo& info) {
  if (!ArgsMatch(info, {ArgKind::number, ArgKind::boolean}))
    return RejectBadArgs(info.Env(), "postPaste(expectedPid, deleteSelectionFirst)");
  int expectedPid = info[0].As<Napi::Number>().Int32Value();
  bool deleteFirst = info[1].As<Napi::Boolean>().Value();
  return KeysOutcome(info.Env(), [=] { return std::string(postPaste(expectedPid, deleteFirst)); });
}

Napi::Value PostDeleteJS(const Napi::CallbackInfo& info) {
  if (!ArgsMatch(info, {ArgKind::number})) return RejectBadArgs(info.Env(), "postDelete(expectedPid)");
  int expectedPid = info[0].As<Napi::Number>().Int32Value();
  return KeysOutcome(info.Env(), [=] { return std::string(postDelete(expectedPid)); });
}

Napi::Value TypeUnicodeJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::number, ArgKind::string})) return RejectBadArgs(env, "typeUnicode(expectedPid, text)");
  int expectedPid = info[0].As<Napi::Number>().Int32Value();
  std::u16string units = utf16::from_utf8(info[1].As<Napi::String>().Utf8Value());
  if (units.empty() || units.size() > kTypeLimit) {
    auto deferred = Napi::Promise::Deferred::New(env);
    deferred.Resolve(Napi::Boolean::New(env, false));
    return deferred.Promise();
  }
  return QueueWorker<bool>(
      env, [=] { return typeUnicode(expectedPid, units); },
      [](Napi::Env env, const bool& ok) -> Napi::Value { return Napi::Boolean::New(env, ok); });
}

// The pasteboard.

Napi::Value PasteboardChangeCountJS(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(pasteboardChangeCount()));
}

Napi::Value PasteboardSnapshotJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  PasteboardSnapshot snapshot = snapshotPasteboard();
  return data_object(env, {{"token", Napi::String::New(env, snapshot.token)},
                           {"changeCount", Napi::Number::New(env, static_cast<double>(snapshot.changeCount))},
                           {"itemCount", Napi::Number::New(env, static_cast<double>(snapshot.itemCount))},
                           {"partial", Napi::Boolean::New(env, snapshot.partial)}});
}

Napi::Value PasteboardRestoreJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::string})) return Napi::Boolean::New(env, false);
  return Napi::Boolean::New(env, restorePasteboard(info[0].As<Napi::String>().Utf8Value()));
}

Napi::Value PasteboardDiscardSnapshotJS(const Napi::CallbackInfo& info) {
  if (ArgsMatch(info, {ArgKind::string})) discardPasteboardSnapshot(info[0].As<Napi::String>().Utf8Value());
  return info.Env().Undefined();
}

Napi::Value PasteboardWriteTextJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::string})) return Napi::Number::New(env, static_cast<double>(pasteboardChangeCount()));
  return Napi::Number::New(env, static_cast<double>(writePasteboardText(info[0].As<Napi::String>().Utf8Value())));
}

// The watchers.

Napi::Value WatchAppActivationJS(const Napi::CallbackInfo& info) {
  if (ArgsMatch(info, {ArgKind::boolean}))
    watchAppActivation(static_cast<napi_env>(info.Env()), info[0].As<Napi::Boolean>().Value());
  return info.Env().Undefined();
}

Napi::Value WatchFnKeyJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (info.Length() < 1 || !(info[0].IsFunction() || info[0].IsNull()))
    throw Napi::TypeError::New(env, "watchFnKey(onChange | null)");
  if (info[0].IsNull()) {
    StopFnKeyWatch(nullptr);
    return Napi::Boolean::New(env, false);
  }
  // The current watch is ended by the start of its successor, and only once
  // that start has room for its thread.
  // The call is closed once the watch lets its handler go, after the tap's
  // thread has ended; a Worker's ends with its environment.
  auto onChange = napi_support::LateCall::open(env, "fnKeyWatch", info[0].As<Napi::Function>(),
                                               {.keepsLoopAlive = false, .queueLimit = 0});
  bool started = startFnKeyWatch(static_cast<napi_env>(env), [onChange](bool down) {
    onChange->post(
        [down](Napi::Env env, Napi::Function fn) { fn.Call(env.Undefined(), {Napi::Boolean::New(env, down)}); });
  });
  return Napi::Boolean::New(env, started);
}

// An environment's watches end with it; another's are left running.
void CleanUp(void* env) {
  StopFnKeyWatch(env);
  watchAppActivation(env, false);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // The process's initial thread is the main thread; a Worker's
  // environment gets the exports but does not drive the main queue.
  if (dispatch::isInitialThread()) dispatch::attachMainQueue(env);
  // The promise exports run on node's worker pool: started now while there
  // may be room, a limit filled later refuses none of them.
  napi_support::start_worker_pool_if_room();
  using Entry = std::pair<const char*, Napi::Value (*)(const Napi::CallbackInfo&)>;
  const Entry entries[] = {
      {"isAccessibilityTrusted", OnChosenDesktop<IsAccessibilityTrustedJS>},
      {"isSecureInputEnabled", OnChosenDesktop<IsSecureInputEnabledJS>},
      {"heldModifiers", OnChosenDesktop<HeldModifiersJS>},
      {"enabledInputSourceLanguages", OnChosenDesktop<EnabledInputSourceLanguagesJS>},
      {"frontmostApp", OnChosenDesktop<FrontmostAppJS>},
      {"readFocusedElement", OnChosenDesktop<ReadFocusedElementJS>},
      {"readElementState", OnChosenDesktop<ReadElementStateJS>},
      {"verifyElement", OnChosenDesktop<VerifyElementJS>},
      {"setSelectedText", OnChosenDesktop<SetSelectedTextJS>},
      {"setValue", OnChosenDesktop<SetValueJS>},
      {"postPaste", OnChosenDesktop<PostPasteJS>},
      {"postDelete", OnChosenDesktop<PostDeleteJS>},
      {"typeUnicode", OnChosenDesktop<TypeUnicodeJS>},
      {"pasteboardChangeCount", OnChosenDesktop<PasteboardChangeCountJS>},
      {"pasteboardSnapshot", OnChosenDesktop<PasteboardSnapshotJS>},
      {"pasteboardRestore", OnChosenDesktop<PasteboardRestoreJS>},
      {"pasteboardDiscardSnapshot", OnChosenDesktop<PasteboardDiscardSnapshotJS>},
      {"pasteboardWriteText", OnChosenDesktop<PasteboardWriteTextJS>},
      {"releaseElement", OnChosenDesktop<ReleaseElementJS>},
      {"watchAppActivation", OnChosenDesktop<WatchAppActivationJS>},
      {"watchFnKey", OnChosenDesktop<WatchFnKeyJS>},
  };
  for (const auto& [name, body] : entries) {
    // A failed definition leaves its exception pending; the others are still made.
    napi_property_descriptor export_property{
        name, nullptr, nullptr, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr};
    try {
      export_property.value = napi_support::export_function(env, body, name);
    } catch (const Napi::Error& e) {
      e.ThrowAsJavaScriptException();
      continue;
    }
    napi_define_properties(env, exports, 1, &export_property);
  }
  static std::once_flag tracking;
  std::call_once(tracking, TrackOwnFocus);
  napi_add_env_cleanup_hook(env, CleanUp, static_cast<napi_env>(env));
  return exports;
}

}  // namespace
}  // namespace focusreader

NAPI_SUPPORT_MODULE_V8(focusreader::Init)
