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

std::optional<FocusedElement> ReadFocusedElement(int pid, double timeoutMs, std::int64_t valueMaxChars) {
  auto element = CopyFocusedElement(pid, timeoutMs);
  if (!element) return std::nullopt;
  FocusedElement r;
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
}

std::optional<TextState> ReadElementState(const std::string& token, double timeoutMs, std::int64_t valueMaxChars,
                                          TextKeep keep) {
  auto entry = ElementRegistry::shared().Find(token);
  if (!entry) return std::nullopt;
  SetTimeout(entry->element, timeoutMs);
  TextState state;
  // A password field keeps its defaults, as the first read gave them.
  if (!entry->secure) ReadTextState(entry->element, valueMaxChars, state, keep);
  return state;
}

std::optional<Verification> VerifyElement(const std::string& token, int pid, double timeoutMs) {
  auto entry = ElementRegistry::shared().Find(token);
  if (!entry) return std::nullopt;
  auto current = CopyFocusedElement(pid, timeoutMs);
  if (!current) return std::nullopt;
  Verification r;
  r.sameElement = ax::equal(entry->element, current);
  r.identity = ReadIdentity(current);
  r.enabled = ReadEnabled(current);
  return r;
}

void ReleaseElement(const std::string& token) { ElementRegistry::shared().Release(token); }

}  // namespace focusreader
