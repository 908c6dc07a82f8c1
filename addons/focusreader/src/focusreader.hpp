#pragma once
// What the parts of the focus reader share: argument checking, the focus
// check that every keystroke export makes, the text state and element
// identity records, and the element registry behind the "ax-" tokens.

#include <napi.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility/accessibility.hpp"

namespace focusreader {

enum class ArgKind { number, string, boolean };

// At least as many arguments as kinds, each of its kind; extra ones are ignored.
bool ArgsMatch(const Napi::CallbackInfo& info, std::initializer_list<ArgKind> kinds);
// A promise already rejected with a TypeError whose message is the usage text.
Napi::Value RejectBadArgs(Napi::Env env, const char* usage);
// Queues `run` on the worker pool and settles the returned promise with
// `build(result)` on the JavaScript thread.
template <typename T>
Napi::Value QueueWorker(Napi::Env env, std::function<T()> run, std::function<Napi::Value(Napi::Env, const T&)> build);

// The process that owns the keyboard focus: 0 for none, -1 when the main
// thread did not answer within 250 ms (only asked of it while the host holds
// the focus). Any thread.
int FocusedApplicationPid();
int QueryFocusedApplicationPid();

// Written only on the main thread; true while the host is active or has a key window.
void SetOwnsFocus(bool owns);

struct TextState {
  bool hasValue = false;
  std::string value;
  std::string selectedText;
  bool selectionPresent = false;
  std::int64_t selectionStart = 0;
  std::int64_t selectionLength = 0;
  std::int64_t numberOfCharacters = -1;
};

enum class TextKeep { start, end };

struct ElementIdentity {
  std::string role, subrole, title, description, placeholder, identifier;
};

ax::ElementRef CopyFocusedElement(int pid, double timeoutMs);
void SetTimeout(const ax::ElementRef& element, double timeoutMs);
void ReadTextState(const ax::ElementRef& element, std::int64_t valueMaxChars, TextState& state, TextKeep keep);
void CopyAxString(const ax::ElementRef& element, const char* attribute, std::string& out);
// UTF-8 of a platform string; "" when it cannot be converted (an unpaired surrogate).
std::string CFStringToStd(const std::u16string& s);
ElementIdentity ReadIdentity(const ax::ElementRef& element);
bool ReadEnabled(const ax::ElementRef& element);

Napi::Object TextStateToObject(Napi::Env env, const TextState& state);
void AssignIdentity(Napi::Object object, const ElementIdentity& identity);

// The "ax-" tokens. A token remembers whether it names a secure text field,
// so that no read through it hands the host a password.
struct RegisteredElement {
  ax::ElementRef element;
  bool secure = false;
};
class ElementRegistry {
 public:
  static ElementRegistry& shared();
  std::string Add(ax::ElementRef element, bool secure);
  std::optional<RegisteredElement> Find(const std::string& token);
  void Release(const std::string& token);

 private:
  std::mutex mutex_;
  std::map<std::string, RegisteredElement> elements_;
  std::uint64_t counter_ = 0;
};

// Asks an application to expose its accessibility tree, at most once per
// 5 s unless it answered cannot-complete; retried on the serial queue.
void RequestAccessibilityTreeAsync(int pid, int attempts, double delaySeconds);
bool RequestAccessibilityTree(const ax::ElementRef& application, int pid);
void PostToAccessibilityTreeQueue(std::function<void()> task);

// The exports of each part.
Napi::Value ReadFocusedElementJS(const Napi::CallbackInfo& info);
Napi::Value ReadElementStateJS(const Napi::CallbackInfo& info);
Napi::Value VerifyElementJS(const Napi::CallbackInfo& info);
Napi::Value ReleaseElementJS(const Napi::CallbackInfo& info);
Napi::Value SetSelectedTextJS(const Napi::CallbackInfo& info);
Napi::Value SetValueJS(const Napi::CallbackInfo& info);
Napi::Value PostPasteJS(const Napi::CallbackInfo& info);
Napi::Value PostDeleteJS(const Napi::CallbackInfo& info);
Napi::Value TypeUnicodeJS(const Napi::CallbackInfo& info);
Napi::Value PasteboardChangeCountJS(const Napi::CallbackInfo& info);
Napi::Value PasteboardSnapshotJS(const Napi::CallbackInfo& info);
Napi::Value PasteboardRestoreJS(const Napi::CallbackInfo& info);
Napi::Value PasteboardDiscardSnapshotJS(const Napi::CallbackInfo& info);
Napi::Value PasteboardWriteTextJS(const Napi::CallbackInfo& info);
Napi::Value WatchAppActivationJS(const Napi::CallbackInfo& info);
Napi::Value WatchFnKeyJS(const Napi::CallbackInfo& info);
// Stops the Fn-key watch; with an environment, only the watch that environment started.
void StopFnKeyWatch(napi_env env);
void TrackOwnFocus();

}  // namespace focusreader

#include "common/napi/binding.hpp"

namespace focusreader {
template <typename T>
Napi::Value QueueWorker(Napi::Env env, std::function<T()> run, std::function<Napi::Value(Napi::Env, const T&)> build) {
  return napi_support::queue_promise_work<T>(env, "generic", std::move(run), std::move(build));
}
}  // namespace focusreader
