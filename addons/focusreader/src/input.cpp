// Changing another application's text: writes through an element token, and
// synthetic keys posted to the process the host expects in front, refused
// when it does not hold the focus.

#include <chrono>
#include <thread>

#include "addons/focusreader/src/focusreader.hpp"
#include "common/text/utf16.hpp"
#include "platform/events/events.hpp"

namespace focusreader {
namespace {

constexpr std::uint16_t kDeleteKey = 51;
constexpr std::uint16_t kVKey = 9;
constexpr std::size_t kTypeChunk = 16;
constexpr std::size_t kTypeLimit = 2000;

struct SetTextResult {
  bool ok = false;
  std::string error;
  std::optional<TextState> after;
};

Napi::Value SetText(const Napi::CallbackInfo& info, const char* attribute, const char* usage) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::string, ArgKind::string, ArgKind::number, ArgKind::number}))
    return RejectBadArgs(env, usage);
  std::string token = info[0].As<Napi::String>().Utf8Value();
  std::string text = info[1].As<Napi::String>().Utf8Value();
  double timeoutMs = info[2].As<Napi::Number>().DoubleValue();
  std::int64_t valueMaxChars = info[3].As<Napi::Number>().Int64Value();
  return QueueWorker<SetTextResult>(
      env,
      [=] {
        SetTextResult r;
        auto entry = ElementRegistry::shared().Find(token);
        if (!entry) {
          r.error = "unknown-token";
          return r;
        }
        SetTimeout(entry->element, timeoutMs);
        // Node hands over well-formed UTF-8, so the platform string is always made.
        auto error = ax::setAttributeValue(entry->element, attribute, utf16::from_utf8(text));
        r.ok = error == ax::success;
        if (!r.ok) r.error = "ax-error-" + std::to_string(static_cast<int>(error));
        TextState after;
        if (!entry->secure) ReadTextState(entry->element, valueMaxChars, after, TextKeep::start);
        r.after = after;
        return r;
      },
      [](Napi::Env env, const SetTextResult& r) -> Napi::Value {
        auto object = Napi::Object::New(env);
        object.Set("ok", Napi::Boolean::New(env, r.ok));
        object.Set("error", r.error.empty() ? env.Null() : Napi::String::New(env, r.error));
        object.Set("after", r.after ? Napi::Value(TextStateToObject(env, *r.after)) : env.Null());
        return object;
      });
}

struct Key {
  std::uint16_t code;
  std::uint64_t flags;
};

// Every event is made before any is posted, so a failure leaves nothing half
// sent: "not-front" then always means that nothing reached the application.
const char* PostKeys(int expectedPid, const std::vector<Key>& keys) {
  if (expectedPid <= 0 || expectedPid != FocusedApplicationPid()) return "not-front";
  auto source = events::createSource(events::StateId::hidSystem);
  std::vector<events::KeyEvent> made;
  for (const auto& key : keys) {
    auto down = events::createKeyboardEvent(source, key.code, true);
    auto up = events::createKeyboardEvent(source, key.code, false);
    if (!down || !up) return "not-front";
    down->flags = up->flags = key.flags;
    made.push_back(*down);
    made.push_back(*up);
  }
  for (const auto& event : made) events::postToPid(expectedPid, event);
  return FocusedApplicationPid() == expectedPid ? "posted" : "focus-lost";
}

Napi::Value PostKeysJS(Napi::Env env, int expectedPid, std::vector<Key> keys) {
  return QueueWorker<std::string>(
      env, [=] { return std::string(PostKeys(expectedPid, keys)); },
      [](Napi::Env env, const std::string& outcome) -> Napi::Value { return Napi::String::New(env, outcome); });
}

bool TypeUnits(int expectedPid, const std::u16string& units) {
  if (expectedPid <= 0 || expectedPid != FocusedApplicationPid()) return false;
  auto source = events::createSource(events::StateId::hidSystem);
  for (std::size_t at = 0; at < units.size();) {
    std::size_t size = std::min(kTypeChunk, units.size() - at);
    // A character outside the basic plane travels whole, in the next chunk.
    if (at + size < units.size() && units[at + size - 1] >= 0xD800 && units[at + size - 1] <= 0xDBFF) --size;
    auto down = events::createKeyboardEvent(source, 0, true);
    auto up = events::createKeyboardEvent(source, 0, false);
    if (!down || !up) return false;
    down->text = up->text = units.substr(at, size);
    events::postToPid(expectedPid, *down);
    events::postToPid(expectedPid, *up);
    std::this_thread::sleep_for(std::chrono::microseconds(1200));
    at += size;
  }
  return FocusedApplicationPid() == expectedPid;
}

}  // namespace

Napi::Value SetSelectedTextJS(const Napi::CallbackInfo& info) {
  return SetText(info, "AXSelectedText", "setSelectedText(token, text, timeoutMs, valueMaxChars)");
}

Napi::Value SetValueJS(const Napi::CallbackInfo& info) {
  return SetText(info, "AXValue", "setValue(token, text, timeoutMs, valueMaxChars)");
}

Napi::Value PostPasteJS(const Napi::CallbackInfo& info) {
  if (!ArgsMatch(info, {ArgKind::number, ArgKind::boolean}))
    return RejectBadArgs(info.Env(), "postPaste(expectedPid, deleteSelectionFirst)");
  std::vector<Key> keys;
  if (info[1].As<Napi::Boolean>().Value()) keys.push_back({kDeleteKey, 0});
  keys.push_back({kVKey, events::maskCommand});
  return PostKeysJS(info.Env(), info[0].As<Napi::Number>().Int32Value(), std::move(keys));
}

Napi::Value PostDeleteJS(const Napi::CallbackInfo& info) {
  if (!ArgsMatch(info, {ArgKind::number})) return RejectBadArgs(info.Env(), "postDelete(expectedPid)");
  return PostKeysJS(info.Env(), info[0].As<Napi::Number>().Int32Value(), {{kDeleteKey, 0}});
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
      env, [=] { return TypeUnits(expectedPid, units); },
      [](Napi::Env env, const bool& ok) -> Napi::Value { return Napi::Boolean::New(env, ok); });
}

}  // namespace focusreader
