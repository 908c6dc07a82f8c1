// Reading the focused element of another application, the "ax-" tokens that
// name it afterwards, and asking an application for its accessibility tree
// when its focused element cannot be read.

#include <unistd.h>

#include <chrono>

#include "addons/focusreader/src/focusreader.hpp"
#include "common/text/utf16.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace focusreader {
namespace {

constexpr double kRequestSpacingSeconds = 5;
constexpr std::size_t kRequestTableLimit = 256;

struct AccessibilityTreeRequests {
  std::mutex mutex;
  std::map<int, double> lastRequest;
};

AccessibilityTreeRequests& requests() {
  static auto* table = new AccessibilityTreeRequests();
  return *table;
}

dispatch::SerialQueue& treeQueue() {
  static auto* queue = new dispatch::SerialQueue("focusreader.accessibility-tree");
  return *queue;
}

double absoluteTime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool IsSecure(const ElementIdentity& identity) { return identity.subrole == "AXSecureTextField"; }

struct FocusedElementResult {
  bool found = false;
  TextState text;
  ElementIdentity identity;
  std::string token;
  bool valueSettable = false;
  bool selectedTextSettable = false;
  bool enabled = true;
  std::vector<std::string> attributeNames;
};

struct VerifyResult {
  bool found = false;
  ElementIdentity identity;
  bool sameElement = false;
  bool enabled = true;
};

bool IsSettable(const ax::ElementRef& element, const char* attribute) {
  bool settable = false;
  return ax::isAttributeSettable(element, attribute, settable) == ax::success && settable;
}

}  // namespace

std::string CFStringToStd(const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return "";
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return "";
    }
  }
  // The platform's C string stops at the first zero.
  std::string out = utf16::to_utf8(s);
  return out.substr(0, out.find('\0'));
}

void SetTimeout(const ax::ElementRef& element, double timeoutMs) {
  ax::setMessagingTimeout(element, static_cast<float>(timeoutMs / 1000.0));
}

void CopyAxString(const ax::ElementRef& element, const char* attribute, std::string& out) {
  ax::Value value;
  if (ax::copyAttributeValue(element, attribute, value) != ax::success) return;
  if (const auto* s = std::get_if<std::u16string>(&value)) out = CFStringToStd(*s);
}

ElementIdentity ReadIdentity(const ax::ElementRef& element) {
  ElementIdentity id;
  CopyAxString(element, "AXRole", id.role);
  CopyAxString(element, "AXSubrole", id.subrole);
  CopyAxString(element, "AXTitle", id.title);
  CopyAxString(element, "AXDescription", id.description);
  CopyAxString(element, "AXPlaceholderValue", id.placeholder);
  CopyAxString(element, "AXIdentifier", id.identifier);
  return id;
}

bool ReadEnabled(const ax::ElementRef& element) {
  ax::Value value;
  if (ax::copyAttributeValue(element, "AXEnabled", value) == ax::success)
    if (const auto* b = std::get_if<bool>(&value)) return *b;
  return true;
}

void ReadTextState(const ax::ElementRef& element, std::int64_t valueMaxChars, TextState& state, TextKeep keep) {
  ax::Value value;
  if (ax::copyAttributeValue(element, "AXValue", value) == ax::success) {
    if (const auto* s = std::get_if<std::u16string>(&value)) {
      auto length = static_cast<std::int64_t>(s->size());
      std::u16string kept = *s;
      if (valueMaxChars > 0 && valueMaxChars < length) {
        std::int64_t count = valueMaxChars;
        std::int64_t start = keep == TextKeep::start ? 0 : length - count;
        // A cut through a surrogate pair would fail the conversion and lose
        // the whole value: keep one code unit fewer instead.
        auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
        auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
        if (keep == TextKeep::start && high((*s)[count - 1]) && low((*s)[count])) --count;
        if (keep == TextKeep::end && low((*s)[start]) && high((*s)[start - 1])) ++start, --count;
        kept = s->substr(start, count);
      }
      state.value = CFStringToStd(kept);
      state.hasValue = true;
    }
  }
  CopyAxString(element, "AXSelectedText", state.selectedText);
  ax::Value range;
  if (ax::copyAttributeValue(element, "AXSelectedTextRange", range) == ax::success) {
    if (const auto* r = std::get_if<ax::Range>(&range)) {
      state.selectionPresent = true;
      state.selectionStart = r->location;
      state.selectionLength = r->length;
    }
  }
  ax::Value count;
  if (ax::copyAttributeValue(element, "AXNumberOfCharacters", count) == ax::success)
    if (const auto* n = std::get_if<std::int64_t>(&count)) state.numberOfCharacters = *n;
}

ax::ElementRef CopyFocusedElement(int pid, double timeoutMs) {
  if (pid == ::getpid()) return nullptr;
  auto application = ax::createApplication(pid);
  if (!application) return nullptr;
  SetTimeout(application, timeoutMs);
  ax::Value value;
  bool copied = ax::copyAttributeValue(application, "AXFocusedUIElement", value) == ax::success &&
                !std::holds_alternative<std::monostate>(value);
  if (!copied) {
    RequestAccessibilityTree(application, pid);
    return nullptr;
  }
  const auto* element = std::get_if<ax::ElementRef>(&value);
  if (!element || !*element) return nullptr;
  SetTimeout(*element, timeoutMs);
  return *element;
}

ElementRegistry& ElementRegistry::shared() {
  static auto* registry = new ElementRegistry();
  return *registry;
}

std::string ElementRegistry::Add(ax::ElementRef element, bool secure) {
  std::lock_guard lock(mutex_);
  std::string token = "ax-" + std::to_string(++counter_);
  elements_[token] = {std::move(element), secure};
  return token;
}

std::optional<RegisteredElement> ElementRegistry::Find(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = elements_.find(token);
  if (it == elements_.end()) return std::nullopt;
  return it->second;
}

void ElementRegistry::Release(const std::string& token) {
  std::lock_guard lock(mutex_);
  elements_.erase(token);
}

bool RequestAccessibilityTree(const ax::ElementRef& application, int pid) {
  auto& table = requests();
  {
    std::lock_guard lock(table.mutex);
    double now = absoluteTime();
    auto it = table.lastRequest.find(pid);
    if (it != table.lastRequest.end() && now - it->second < kRequestSpacingSeconds) return true;
    if (table.lastRequest.size() > kRequestTableLimit)
      std::erase_if(table.lastRequest, [&](const auto& entry) { return now - entry.second >= kRequestSpacingSeconds; });
    table.lastRequest[pid] = now;
  }
  if (ax::setAttributeValue(application, "AXManualAccessibility", true) == ax::cannotComplete) {
    std::lock_guard lock(table.mutex);
    table.lastRequest.erase(pid);
    return false;
  }
  return true;
}

void PostToAccessibilityTreeQueue(std::function<void()> task) { treeQueue().post(std::move(task)); }

void RequestAccessibilityTreeAsync(int pid, int attempts, double delaySeconds) {
  if (pid <= 0 || pid == ::getpid() || attempts <= 0) return;
  auto request = [pid, attempts] {
    auto application = ax::createApplication(pid);
    if (!application) return;
    ax::setMessagingTimeout(application, 0.25f);
    if (!RequestAccessibilityTree(application, pid)) RequestAccessibilityTreeAsync(pid, attempts - 1, 0.25);
  };
  if (delaySeconds <= 0) {
    PostToAccessibilityTreeQueue(request);
    return;
  }
  // The delay is a main-queue timer that hands the request to the serial
  // queue; nobody cancels a retry, so its handle is let go.
  dispatch::MainQueue::main().postAfter(delaySeconds, [request] { PostToAccessibilityTreeQueue(request); }).release();
}

Napi::Object TextStateToObject(Napi::Env env, const TextState& state) {
  auto object = Napi::Object::New(env);
  object.Set("hasValue", Napi::Boolean::New(env, state.hasValue));
  object.Set("value", Napi::String::New(env, state.value));
  object.Set("selectedText", Napi::String::New(env, state.selectedText));
  if (state.selectionPresent) {
    object.Set("selectionStart", Napi::Number::New(env, static_cast<double>(state.selectionStart)));
    object.Set("selectionLength", Napi::Number::New(env, static_cast<double>(state.selectionLength)));
  } else {
    object.Set("selectionStart", env.Null());
    object.Set("selectionLength", env.Null());
  }
  object.Set("numberOfCharacters", Napi::Number::New(env, static_cast<double>(state.numberOfCharacters)));
  return object;
}

void AssignIdentity(Napi::Object object, const ElementIdentity& identity) {
  auto env = object.Env();
  object.Set("role", Napi::String::New(env, identity.role));
  object.Set("subrole", Napi::String::New(env, identity.subrole));
  object.Set("title", Napi::String::New(env, identity.title));
  object.Set("description", Napi::String::New(env, identity.description));
  object.Set("placeholder", Napi::String::New(env, identity.placeholder));
  object.Set("identifier", Napi::String::New(env, identity.identifier));
}

Napi::Value ReadFocusedElementJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::number, ArgKind::number, ArgKind::number}))
    return RejectBadArgs(env, "readFocusedElement(pid, timeoutMs, valueMaxChars)");
  int pid = info[0].As<Napi::Number>().Int32Value();
  double timeoutMs = info[1].As<Napi::Number>().DoubleValue();
  std::int64_t valueMaxChars = info[2].As<Napi::Number>().Int64Value();
  return QueueWorker<FocusedElementResult>(
      env,
      [=] {
        FocusedElementResult r;
        auto element = CopyFocusedElement(pid, timeoutMs);
        if (!element) return r;
        r.found = true;
        r.identity = ReadIdentity(element);
        bool secure = IsSecure(r.identity);
        if (!secure) ReadTextState(element, valueMaxChars, r.text, TextKeep::start);
        std::vector<std::u16string> names;
        if (ax::copyAttributeNames(element, names) == ax::success)
          for (const auto& name : names) r.attributeNames.push_back(CFStringToStd(name));
        r.valueSettable = IsSettable(element, "AXValue");
        r.selectedTextSettable = IsSettable(element, "AXSelectedText");
        r.enabled = ReadEnabled(element);
        r.token = ElementRegistry::shared().Add(element, secure);
        return r;
      },
      [](Napi::Env env, const FocusedElementResult& r) -> Napi::Value {
        if (!r.found) return env.Null();
        auto object = TextStateToObject(env, r.text);
        AssignIdentity(object, r.identity);
        object.Set("token", Napi::String::New(env, r.token));
        object.Set("valueSettable", Napi::Boolean::New(env, r.valueSettable));
        object.Set("selectedTextSettable", Napi::Boolean::New(env, r.selectedTextSettable));
        object.Set("enabled", Napi::Boolean::New(env, r.enabled));
        auto names = Napi::Array::New(env, r.attributeNames.size());
        for (uint32_t i = 0; i < r.attributeNames.size(); ++i)
          names.Set(i, Napi::String::New(env, r.attributeNames[i]));
        object.Set("attributeNames", names);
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
      env,
      [=]() -> std::optional<TextState> {
        auto entry = ElementRegistry::shared().Find(token);
        if (!entry) return std::nullopt;
        SetTimeout(entry->element, timeoutMs);
        TextState state;
        // A password field keeps its defaults, as the first read gave them.
        if (!entry->secure) ReadTextState(entry->element, valueMaxChars, state, keep);
        return state;
      },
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
  return QueueWorker<VerifyResult>(
      env,
      [=] {
        VerifyResult r;
        auto entry = ElementRegistry::shared().Find(token);
        if (!entry) return r;
        auto current = CopyFocusedElement(pid, timeoutMs);
        if (!current) return r;
        r.found = true;
        r.sameElement = ax::equal(entry->element, current);
        r.identity = ReadIdentity(current);
        r.enabled = ReadEnabled(current);
        return r;
      },
      [](Napi::Env env, const VerifyResult& r) -> Napi::Value {
        if (!r.found) return env.Null();
        auto object = Napi::Object::New(env);
        AssignIdentity(object, r.identity);
        object.Set("sameElement", Napi::Boolean::New(env, r.sameElement));
        object.Set("enabled", Napi::Boolean::New(env, r.enabled));
        return object;
      });
}

Napi::Value ReleaseElementJS(const Napi::CallbackInfo& info) {
  if (ArgsMatch(info, {ArgKind::string})) ElementRegistry::shared().Release(info[0].As<Napi::String>().Utf8Value());
  return info.Env().Undefined();
}

}  // namespace focusreader
