#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/text/utf16.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/accessibility/atspi.hpp"
#include "platform/accessibility/backend.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/accessibility/element.hpp"
#include "platform/accessibility/x11_session.hpp"

namespace desktop {
namespace {

struct Application {
  std::map<std::string, Field> fields;
  std::string focused;  // empty: nothing has the focus
  double hangMs = 0;
  int cannotCompleteAnswers = 0;
  std::vector<double> requests;
};

struct State {
  std::mutex mutex;
  int frontmost = 0;
  bool trusted = true;
  std::map<int, Application> applications;
  std::map<std::uint64_t, ActivationObserver> observers;
  std::uint64_t nextObserver = 1;
};

State& state() {
  static State* s = new State();  // never destroyed: worker threads may outlive static teardown
  return *s;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void setFrontmost(int pid) {
  std::vector<ActivationObserver> observers;
  {
    std::lock_guard lock(state().mutex);
    if (state().frontmost == pid) return;
    state().frontmost = pid;
    if (pid <= 0) return;
    for (const auto& [token, observer] : state().observers) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(pid);
}

int frontmost() {
  std::lock_guard lock(state().mutex);
  return state().frontmost;
}

std::uint64_t addActivationObserver(ActivationObserver observer) {
  std::lock_guard lock(state().mutex);
  auto token = state().nextObserver++;
  state().observers.emplace(token, std::move(observer));
  return token;
}

void removeActivationObserver(std::uint64_t token) {
  std::lock_guard lock(state().mutex);
  state().observers.erase(token);
}

std::size_t activationObservers() {
  std::lock_guard lock(state().mutex);
  return state().observers.size();
}

void focusField(int pid, const std::string& fieldId, Field field) {
  std::lock_guard lock(state().mutex);
  auto& app = state().applications[pid];
  app.fields[fieldId] = std::move(field);
  app.focused = fieldId;
}

bool moveFocus(int pid, const std::string& fieldId) {
  std::lock_guard lock(state().mutex);
  auto& app = state().applications[pid];
  if (!app.fields.contains(fieldId)) return false;
  app.focused = fieldId;
  return true;
}

void clearFocus(int pid) {
  std::lock_guard lock(state().mutex);
  state().applications[pid].focused.clear();
}

void setHang(int pid, double milliseconds) {
  std::lock_guard lock(state().mutex);
  state().applications[pid].hangMs = milliseconds;
}

std::optional<Field> field(int pid, const std::string& fieldId) {
  std::lock_guard lock(state().mutex);
  auto app = state().applications.find(pid);
  if (app == state().applications.end()) return std::nullopt;
  auto f = app->second.fields.find(fieldId);
  if (f == app->second.fields.end()) return std::nullopt;
  return f->second;
}

void answerCannotComplete(int pid, int times) {
  std::lock_guard lock(state().mutex);
  state().applications[pid].cannotCompleteAnswers = times;
}

std::vector<double> manualAccessibilityRequests(int pid) {
  std::lock_guard lock(state().mutex);
  auto app = state().applications.find(pid);
  return app == state().applications.end() ? std::vector<double>{} : app->second.requests;
}

void setTrusted(bool trusted) {
  std::lock_guard lock(state().mutex);
  state().trusted = trusted;
}

void reset() {
  std::lock_guard lock(state().mutex);
  state().applications.clear();
  state().frontmost = 0;
  state().trusted = true;
}

}  // namespace desktop

namespace ax {
namespace {

using desktop::Field;
using desktop::state;

constexpr double kDefaultTimeoutSeconds = 6;

// A hung application answers nothing before the caller's timeout runs out.
Error waitOutHang(const ElementRef& element) {
  double hang;
  {
    std::lock_guard lock(state().mutex);
    auto app = state().applications.find(element->pid);
    hang = app == state().applications.end() ? 0 : app->second.hangMs;
  }
  if (hang <= 0) return success;
  double timeout = element->timeout.load();
  if (!(timeout > 0)) timeout = kDefaultTimeoutSeconds;  // NaN too
  double wait = std::min(hang, timeout * 1000);
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
  return hang > timeout * 1000 ? cannotComplete : success;
}

// The field an element names, under the state's lock; none when it is gone.
Field* fieldOf(const ElementRef& element) {
  auto app = state().applications.find(element->pid);
  if (app == state().applications.end()) return nullptr;
  auto f = app->second.fields.find(element->fieldId);
  return f == app->second.fields.end() ? nullptr : &f->second;
}

std::vector<std::string> attributeNames(const Field& f) {
  std::vector<std::string> names = {"AXRole"};
  if (!f.subrole.empty()) names.push_back("AXSubrole");
  for (const char* name : {"AXTitle", "AXDescription", "AXPlaceholderValue", "AXIdentifier"}) names.push_back(name);
  if (f.value) names.push_back("AXValue");
  if (f.selectedText) names.push_back("AXSelectedText");
  if (f.selection) names.push_back("AXSelectedTextRange");
  if (f.value || f.numberOfCharacters) names.push_back("AXNumberOfCharacters");
  names.push_back("AXEnabled");
  names.insert(names.end(), f.extraAttributes.begin(), f.extraAttributes.end());
  return names;
}

Error readField(const Field& f, std::string_view attribute, Value& out) {
  auto text = [&](const std::string& s) -> Error {
    if (s.empty()) return noValue;
    out = utf16::from_utf8(s);
    return success;
  };
  if (attribute == "AXRole") return text(f.role);
  if (attribute == "AXSubrole") return text(f.subrole);
  if (attribute == "AXTitle") return text(f.title);
  if (attribute == "AXDescription") return text(f.description);
  if (attribute == "AXPlaceholderValue") return text(f.placeholder);
  if (attribute == "AXIdentifier") return text(f.identifier);
  if (attribute == "AXValue") {
    if (!f.value) return noValue;
    out = *f.value;
    return success;
  }
  if (attribute == "AXSelectedText") {
    if (!f.selectedText) return noValue;
    out = *f.selectedText;
    return success;
  }
  if (attribute == "AXSelectedTextRange") {
    if (!f.selection) return noValue;
    out = *f.selection;
    return success;
  }
  if (attribute == "AXNumberOfCharacters") {
    if (f.numberOfCharacters) {
      out = *f.numberOfCharacters;
    } else if (f.value) {
      out = static_cast<std::int64_t>(f.value->size());
    } else {
      return noValue;
    }
    return success;
  }
  if (attribute == "AXEnabled") {
    out = f.enabled.value_or(true);
    return success;
  }
  return attributeUnsupported;
}

}  // namespace

ElementRef createSystemWide() { return std::make_shared<Element>(Element::Kind::systemWide, 0, ""); }

ElementRef createApplication(int pid) {
  if (pid < 1) return nullptr;
  return std::make_shared<Element>(Element::Kind::application, pid, "");
}

Error copyAttributeValue(const ElementRef& element, std::string_view attribute, Value& out) {
  if (!element) return illegalArgument;
  if (!isProcessTrusted()) return apiDisabled;
  if (element->kind == Element::Kind::systemWide) {
    if (attribute != "AXFocusedApplication") return attributeUnsupported;
    int pid = desktop::isReal() ? x11_session::focusedPid() : desktop::frontmost();
    if (pid < 1) return noValue;
    out = createApplication(pid);
    return success;
  }
  if (desktop::isReal()) return atspi::copyAttributeValue(element, attribute, out);
  if (auto e = waitOutHang(element); e != success) return e;
  std::lock_guard lock(state().mutex);
  if (element->kind == Element::Kind::application) {
    if (attribute != "AXFocusedUIElement") return attributeUnsupported;
    auto app = state().applications.find(element->pid);
    if (app == state().applications.end() || app->second.focused.empty()) return noValue;
    out = std::make_shared<Element>(Element::Kind::field, element->pid, app->second.focused);
    return success;
  }
  const Field* f = fieldOf(element);
  if (!f) return invalidElement;
  return readField(*f, attribute, out);
}

Error isAttributeSettable(const ElementRef& element, std::string_view attribute, bool& settable) {
  if (!element) return illegalArgument;
  if (!isProcessTrusted()) return apiDisabled;
  if (desktop::isReal()) return atspi::isAttributeSettable(element, attribute, settable);
  if (element->kind != Element::Kind::field) {
    settable = false;
    return success;
  }
  if (auto e = waitOutHang(element); e != success) return e;
  std::lock_guard lock(state().mutex);
  const Field* f = fieldOf(element);
  if (!f) return invalidElement;
  settable = (attribute == "AXValue" && f->valueSettable) || (attribute == "AXSelectedText" && f->selectedTextSettable);
  return success;
}

Error setAttributeValue(const ElementRef& element, std::string_view attribute, const Value& value) {
  if (!element) return illegalArgument;
  if (!isProcessTrusted()) return apiDisabled;
  if (desktop::isReal()) return atspi::setAttributeValue(element, attribute, value);
  if (element->kind == Element::Kind::application && attribute == "AXManualAccessibility") {
    std::lock_guard lock(state().mutex);
    // The request times are for the test driver alone: a host asks each
    // application it meets for as long as it runs.
    bool kept = desktop::fakeDesktopPinned();
    auto& applications = state().applications;
    auto app = kept ? applications.try_emplace(element->pid).first : applications.find(element->pid);
    if (app == applications.end()) return success;
    if (kept) app->second.requests.push_back(desktop::monotonicSeconds());
    if (app->second.cannotCompleteAnswers > 0) {
      --app->second.cannotCompleteAnswers;
      return cannotComplete;
    }
    return success;
  }
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  if (auto e = waitOutHang(element); e != success) return e;
  std::lock_guard lock(state().mutex);
  Field* f = fieldOf(element);
  if (!f) return invalidElement;
  const auto* text = std::get_if<std::u16string>(&value);
  if (!text) return illegalArgument;
  if (f->refuseWrites != 0) return static_cast<Error>(f->refuseWrites);
  if (attribute == "AXValue") {
    if (!f->valueSettable) return attributeUnsupported;
    f->value = *text;
    f->selection = Range{static_cast<std::int64_t>(text->size()), 0};
    f->selectedText = u"";
    f->numberOfCharacters.reset();
    return success;
  }
  if (attribute == "AXSelectedText") {
    if (!f->selectedTextSettable) return attributeUnsupported;
    std::u16string current = f->value.value_or(u"");
    Range r = f->selection.value_or(Range{static_cast<std::int64_t>(current.size()), 0});
    auto start = std::clamp<std::int64_t>(r.location, 0, current.size());
    auto length = std::clamp<std::int64_t>(r.length, 0, current.size() - start);
    current.replace(start, length, *text);
    f->value = current;
    f->selection = Range{start + static_cast<std::int64_t>(text->size()), 0};
    f->selectedText = u"";
    f->numberOfCharacters.reset();
    return success;
  }
  return attributeUnsupported;
}

Error copyAttributeNames(const ElementRef& element, std::vector<std::u16string>& out) {
  if (!element) return illegalArgument;
  if (!isProcessTrusted()) return apiDisabled;
  if (desktop::isReal()) return atspi::copyAttributeNames(element, out);
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  if (auto e = waitOutHang(element); e != success) return e;
  std::lock_guard lock(state().mutex);
  const Field* f = fieldOf(element);
  if (!f) return invalidElement;
  out.clear();
  for (const auto& name : attributeNames(*f)) out.push_back(utf16::from_utf8(name));
  return success;
}

Error copyParameterizedAttributeValue(const ElementRef& element, std::string_view attribute, const Value& parameter,
                                      Value& out) {
  if (!element) return illegalArgument;
  if (!isProcessTrusted()) return apiDisabled;
  if (attribute != "AXStringForRange") return attributeUnsupported;
  const auto* range = std::get_if<Range>(&parameter);
  if (!range || range->location < 0 || range->length < 0) return illegalArgument;
  if (desktop::isReal()) return atspi::copyStringForRange(element, *range, out);
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  if (auto e = waitOutHang(element); e != success) return e;
  std::lock_guard lock(state().mutex);
  const Field* f = fieldOf(element);
  if (!f) return invalidElement;
  if (!f->value) return noValue;
  auto from = static_cast<std::size_t>(std::min<std::int64_t>(range->location, f->value->size()));
  out = f->value->substr(from, static_cast<std::size_t>(range->length));
  return success;
}

Error setMessagingTimeout(const ElementRef& element, float seconds) {
  if (!element || seconds < 0) return illegalArgument;
  element->timeout = seconds;
  return success;
}

int processIdentifier(const ElementRef& element) { return element ? element->pid : 0; }

bool equal(const ElementRef& a, const ElementRef& b) {
  if (!a || !b) return a == b;
  return a->kind == b->kind && a->pid == b->pid && a->fieldId == b->fieldId && a->busName == b->busName &&
         a->objectPath == b->objectPath;
}

bool isProcessTrusted() {
  // The real desktop asks no trust of its clients: the accessibility bus serves every one.
  if (desktop::isReal()) return true;
  std::lock_guard lock(state().mutex);
  return state().trusted;
}

}  // namespace ax
