// Reading the focused element of another application, the "ax-" tokens that
// name it afterwards, and asking an application for its accessibility tree
// when its focused element cannot be read.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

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

// When the export this thread serves must be over: its time limit bounds the
// whole export, not each of the calls it makes on the other application.
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;

// A limit of a hundred years or longer, Infinity among them, or no number at
// all (NaN), sets no deadline: the clock's count of nanoseconds holds no time
// point past about 292 years, and converting to one would be undefined.
constexpr double kNoDeadlineMs = 100.0 * 365 * 24 * 3600 * 1000;

class ExportDeadline {
 public:
  explicit ExportDeadline(double timeoutMs) {
    if (!(timeoutMs < kNoDeadlineMs)) return;
    t_deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double, std::milli>(std::max(timeoutMs, 0.0)));
  }
  ~ExportDeadline() { t_deadline.reset(); }
  ExportDeadline(const ExportDeadline&) = delete;
  ExportDeadline& operator=(const ExportDeadline&) = delete;
};

// Gives the next call on the element what is left of the export's time;
// false, and no call made, when nothing is.
bool timeLeft(const ax::ElementRef& element) {
  if (!t_deadline) return true;
  auto left = std::chrono::duration<double, std::milli>(*t_deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  setTimeout(element, left);
  return true;
}

bool timeIsUp() { return t_deadline && std::chrono::steady_clock::now() >= *t_deadline; }

bool isSettable(const ax::ElementRef& element, const char* attribute) {
  bool settable = false;
  if (!timeLeft(element)) return false;
  return ax::isAttributeSettable(element, attribute, settable) == ax::success && settable;
}

ax::Error copy(const ax::ElementRef& element, const char* attribute, ax::Value& out) {
  if (!timeLeft(element)) return ax::cannotComplete;
  return ax::copyAttributeValue(element, attribute, out);
}

// The cut of a value to `count` code units from its start or end. A cut
// through a surrogate pair would fail the conversion and lose the whole
// value: one code unit fewer is kept instead. `s` may hold one unit more
// than the cut on its side, to show such a pair.
std::u16string cut(const std::u16string& s, std::int64_t count, TextKeep keep) {
  auto length = static_cast<std::int64_t>(s.size());
  if (count <= 0 || count >= length) return s;
  std::int64_t start = keep == TextKeep::start ? 0 : length - count;
  auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  if (keep == TextKeep::start && high(s[count - 1]) && low(s[count])) --count;
  if (keep == TextKeep::end && low(s[start]) && high(s[start - 1])) ++start, --count;
  return s.substr(start, count);
}

enum class Secrecy { plain, secure, unknown };

// Whether the element is a password field now. A toolkit turns a plain
// field into one (a form's "show password" switched off) and back while a
// token names it, so this is asked at every read, not once.
Secrecy secrecyOf(const ax::ElementRef& element) {
  ax::Value subrole;
  ax::Error error = copy(element, "AXSubrole", subrole);
  if (error == ax::noValue || error == ax::attributeUnsupported) return Secrecy::plain;
  if (error != ax::success) return Secrecy::unknown;
  const auto* s = std::get_if<std::u16string>(&subrole);
  return s && *s == u"AXSecureTextField" ? Secrecy::secure : Secrecy::plain;
}

// The element's text, unless it is a password field or cannot be told from
// one: asked before the text is read and again after, so a field made a
// password field while its text crossed gives the defaults too. The
// element's secrecy as last seen.
Secrecy readTextUnlessSecure(const ax::ElementRef& element, std::int64_t valueMaxChars, TextState& state,
                             TextKeep keep) {
  if (Secrecy before = secrecyOf(element); before != Secrecy::plain) return before;
  TextState read;
  ReadTextState(element, valueMaxChars, read, keep);
  Secrecy after = secrecyOf(element);
  if (after == Secrecy::plain) state = read;
  return after;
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

void setTimeout(const ax::ElementRef& element, double timeoutMs) {
  // In double precision, then single: a value past the single's range is
  // its infinity (the conversion alone would be undefined).
  double seconds = timeoutMs / 1000.0;
  constexpr double kLargest = std::numeric_limits<float>::max();
  float passed = seconds > kLargest    ? std::numeric_limits<float>::infinity()
                 : seconds < -kLargest ? -std::numeric_limits<float>::infinity()
                                       : static_cast<float>(seconds);
  ax::setMessagingTimeout(element, passed);
}

void CopyAxString(const ax::ElementRef& element, const char* attribute, std::string& out) {
  ax::Value value;
  if (copy(element, attribute, value) != ax::success) return;
  if (const auto* s = std::get_if<std::u16string>(&value)) out = CFStringToStd(*s);
}

ElementIdentity readIdentity(const ax::ElementRef& element) {
  ElementIdentity id;
  CopyAxString(element, "AXRole", id.role);
  CopyAxString(element, "AXSubrole", id.subrole);
  CopyAxString(element, "AXTitle", id.title);
  CopyAxString(element, "AXDescription", id.description);
  CopyAxString(element, "AXPlaceholderValue", id.placeholder);
  CopyAxString(element, "AXIdentifier", id.identifier);
  return id;
}

bool readEnabled(const ax::ElementRef& element) {
  ax::Value value;
  if (copy(element, "AXEnabled", value) == ax::success)
    if (const auto* b = std::get_if<bool>(&value)) return *b;
  return true;
}

void ReadTextState(const ax::ElementRef& element, std::int64_t valueMaxChars, TextState& state, TextKeep keep) {
  ax::Value count;
  std::optional<std::int64_t> characters;
  if (copy(element, "AXNumberOfCharacters", count) == ax::success)
    if (const auto* n = std::get_if<std::int64_t>(&count)) characters = *n;
  // A cut value crosses over only as far as the cut needs (and one code unit
  // more, to see a surrogate pair cut through), whatever the count claims:
  // the count is the other application's word. The whole value crosses only
  // when no cut is asked for, or the element offers no ranges.
  bool whole = valueMaxChars <= 0;
  if (!whole) {
    std::int64_t span = std::min(valueMaxChars, std::numeric_limits<std::int64_t>::max() - 1) + 1;
    std::optional<ax::Range> range;
    if (keep == TextKeep::start) {
      range = ax::Range{0, span};
    } else if (characters && *characters >= 0) {
      // Without a count there is no end to keep the cut from.
      std::int64_t from = *characters > valueMaxChars ? *characters - span : 0;
      range = ax::Range{from, *characters - from};
    }
    if (range && timeLeft(element)) {
      ax::Value part;
      ax::Error error = ax::copyParameterizedAttributeValue(element, "AXStringForRange", *range, part);
      if (error == ax::success) {
        if (const auto* s = std::get_if<std::u16string>(&part)) {
          state.value = CFStringToStd(cut(*s, valueMaxChars, keep));
          state.hasValue = true;
        }
      }
      whole = error == ax::attributeUnsupported;
    }
  }
  ax::Value value;
  if (whole && copy(element, "AXValue", value) == ax::success) {
    if (const auto* s = std::get_if<std::u16string>(&value)) {
      state.value = CFStringToStd(valueMaxChars > 0 ? cut(*s, valueMaxChars, keep) : *s);
      state.hasValue = true;
    }
  }
  CopyAxString(element, "AXSelectedText", state.selectedText);
  ax::Value range;
  if (copy(element, "AXSelectedTextRange", range) == ax::success) {
    if (const auto* r = std::get_if<ax::Range>(&range)) {
      state.selectionPresent = true;
      state.selectionStart = r->location;
      state.selectionLength = r->length;
    }
  }
  if (characters) state.numberOfCharacters = *characters;
}

ax::ElementRef CopyFocusedElement(int pid, double timeoutMs) {
  if (pid == ::getpid()) return nullptr;
  auto application = ax::createApplication(pid);
  if (!application) return nullptr;
  setTimeout(application, timeoutMs);
  ax::Value value;
  bool copied =
      copy(application, "AXFocusedUIElement", value) == ax::success && !std::holds_alternative<std::monostate>(value);
  if (!copied) {
    if (timeLeft(application)) requestAccessibilityTree(application, pid);
    return nullptr;
  }
  const auto* element = std::get_if<ax::ElementRef>(&value);
  if (!element || !*element) return nullptr;
  setTimeout(*element, timeoutMs);
  return *element;
}

ElementRegistry& ElementRegistry::shared() {
  static auto* registry = new ElementRegistry();
  return *registry;
}

std::string ElementRegistry::add(ax::ElementRef element, bool secure) {
  std::lock_guard lock(mutex_);
  std::string token = "ax-" + std::to_string(++counter_);
  elements_[token] = {std::move(element), secure};
  return token;
}

std::optional<RegisteredElement> ElementRegistry::find(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = elements_.find(token);
  if (it == elements_.end()) return std::nullopt;
  return it->second;
}

void ElementRegistry::markSecure(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = elements_.find(token);
  if (it != elements_.end()) it->second.secure = true;
}

TextState readRegisteredText(const std::string& token, const RegisteredElement& entry, std::int64_t valueMaxChars,
                             TextKeep keep) {
  TextState state;
  if (entry.secure) return state;
  if (readTextUnlessSecure(entry.element, valueMaxChars, state, keep) == Secrecy::secure)
    ElementRegistry::shared().markSecure(token);
  // Another read through the token may have met a password field while this
  // one's text crossed, and the field shown its text again before this one
  // looked a second time: what the token has seen decides, not this read.
  if (auto now = ElementRegistry::shared().find(token); now && now->secure) return TextState{};
  return state;
}

void ElementRegistry::release(const std::string& token) {
  std::lock_guard lock(mutex_);
  elements_.erase(token);
}

bool requestAccessibilityTree(const ax::ElementRef& application, int pid) {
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

void postToAccessibilityTreeQueue(std::function<void()> task) { treeQueue().post(std::move(task)); }

void RequestAccessibilityTreeAsync(int pid, int attempts, double delaySeconds) {
  if (pid <= 0 || pid == ::getpid() || attempts <= 0) return;
  auto request = [pid, attempts] {
    auto application = ax::createApplication(pid);
    if (!application) return;
    ax::setMessagingTimeout(application, 0.25f);
    if (!requestAccessibilityTree(application, pid)) RequestAccessibilityTreeAsync(pid, attempts - 1, 0.25);
  };
  if (delaySeconds <= 0) {
    postToAccessibilityTreeQueue(request);
    return;
  }
  // The delay is a main-queue timer that hands the request to the serial
  // queue; nobody cancels a retry, so its handle is let go.
  dispatch::MainQueue::main().postAfter(delaySeconds, [request] { postToAccessibilityTreeQueue(request); }).release();
}

std::optional<FocusedElement> readFocusedElement(int pid, double timeoutMs, std::int64_t valueMaxChars) {
  ExportDeadline deadline(timeoutMs);
  auto element = CopyFocusedElement(pid, timeoutMs);
  if (!element) return std::nullopt;
  FocusedElement r;
  r.identity = readIdentity(element);
  bool secure = r.identity.subrole == "AXSecureTextField";
  if (!secure) secure = readTextUnlessSecure(element, valueMaxChars, r.text, TextKeep::start) == Secrecy::secure;
  std::vector<std::u16string> names;
  if (timeLeft(element) && ax::copyAttributeNames(element, names) == ax::success)
    for (const auto& name : names) r.attributeNames.push_back(CFStringToStd(name));
  r.valueSettable = isSettable(element, "AXValue");
  r.selectedTextSettable = isSettable(element, "AXSelectedText");
  r.enabled = readEnabled(element);
  // What the time limit cut short is not reported as the element's state.
  if (timeIsUp()) return std::nullopt;
  setTimeout(element, timeoutMs);
  r.token = ElementRegistry::shared().add(element, secure);
  return r;
}

std::optional<TextState> readElementState(const std::string& token, double timeoutMs, std::int64_t valueMaxChars,
                                          TextKeep keep) {
  auto entry = ElementRegistry::shared().find(token);
  if (!entry) return std::nullopt;
  setTimeout(entry->element, timeoutMs);
  ExportDeadline deadline(timeoutMs);
  return readRegisteredText(token, *entry, valueMaxChars, keep);
}

std::optional<Verification> verifyElement(const std::string& token, int pid, double timeoutMs) {
  auto entry = ElementRegistry::shared().find(token);
  if (!entry) return std::nullopt;
  ExportDeadline deadline(timeoutMs);
  auto current = CopyFocusedElement(pid, timeoutMs);
  if (!current) return std::nullopt;
  Verification r;
  r.sameElement = ax::equal(entry->element, current);
  r.identity = readIdentity(current);
  r.enabled = readEnabled(current);
  // The token's own field, found a password field: the token has seen it
  // as one, as a read through it would have.
  if (r.sameElement && r.identity.subrole == "AXSecureTextField") ElementRegistry::shared().markSecure(token);
  return r;
}

void releaseElement(const std::string& token) { ElementRegistry::shared().release(token); }

}  // namespace focusreader
