#pragma once
// The focus reader's core, free of Node-API: the focus check that every
// keystroke makes, the text state and element identity records, the element
// registry behind the "ax-" tokens, writes and synthetic keys, pasteboard
// snapshots behind the "pb-" tokens, and the watchers. `addon.cpp` is its one
// binding: it checks arguments, runs the slow calls on node's worker pool and
// turns these records into JavaScript values. The helpers and globals the
// macOS original has keep its names (`FocusedApplicationPid`, `TrackOwnFocus`,
// `StopFnKeyWatch`, `CopyFocusedElement`, `ReadTextState`, `g_ownsFocus`...);
// the rest is lowerCamel, as the other macOS-side code.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.hpp"
#include "platform/workspace/running_application.hpp"

namespace focusreader {

// The process that owns the keyboard focus: 0 for none, -1 when the main
// thread did not answer within 250 ms (only asked of it while the host holds
// the focus). Any thread.
int FocusedApplicationPid();
int QueryFocusedApplicationPid();

// Written only on the main thread; true while the host is active or has a key window.
void setOwnsFocus(bool owns);

// Main thread: the application in front, from a worker's answer of
// FocusedApplicationPid (-1 asks again here).
std::optional<workspace::RunningApplication> frontmostApplication(int answer);

struct HeldModifiers {
  bool shift = false, ctrl = false, alt = false, cmd = false, fn = false;
};
HeldModifiers readHeldModifiers();
// The first language of each enabled keyboard input source, each once, in order.
std::vector<std::string> enabledInputSourceLanguages();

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
void setTimeout(const ax::ElementRef& element, double timeoutMs);
void ReadTextState(const ax::ElementRef& element, std::int64_t valueMaxChars, TextState& state, TextKeep keep);
void CopyAxString(const ax::ElementRef& element, const char* attribute, std::string& out);
// UTF-8 of a platform string; "" when it cannot be converted (an unpaired surrogate).
std::string CFStringToStd(const std::u16string& s);
ElementIdentity readIdentity(const ax::ElementRef& element);
bool readEnabled(const ax::ElementRef& element);

// The "ax-" tokens. A token remembers whether its element has been seen as
// a password field (when the token was issued, or at any read or
// verification since): no read through it hands the host that field's text
// again, even if the field shows its text later.
struct RegisteredElement {
  ax::ElementRef element;
  bool secure = false;
};
class ElementRegistry {
 public:
  static ElementRegistry& shared();
  std::string add(ax::ElementRef element, bool secure);
  std::optional<RegisteredElement> find(const std::string& token);
  void markSecure(const std::string& token);
  void release(const std::string& token);

 private:
  std::mutex mutex_;
  std::map<std::string, RegisteredElement> elements_;
  std::uint64_t counter_ = 0;
};

// The text state read through a token (after a write too): the defaults
// while its element is a password field, has been one, or cannot be told
// from one.
TextState readRegisteredText(const std::string& token, const RegisteredElement& entry, std::int64_t valueMaxChars,
                             TextKeep keep);

// Asks an application to expose its accessibility tree, at most once per
// 5 s unless it answered cannot-complete; retried on the serial queue.
void RequestAccessibilityTreeAsync(int pid, int attempts, double delaySeconds);
bool requestAccessibilityTree(const ax::ElementRef& application, int pid);
void postToAccessibilityTreeQueue(std::function<void()> task);

// Reading elements: each call blocks on the other application (a worker's work).
struct FocusedElement {
  TextState text;
  ElementIdentity identity;
  std::string token;
  bool valueSettable = false;
  bool selectedTextSettable = false;
  bool enabled = true;
  std::vector<std::string> attributeNames;
};
std::optional<FocusedElement> readFocusedElement(int pid, double timeoutMs, std::int64_t valueMaxChars);
// Nothing for an unknown token.
std::optional<TextState> readElementState(const std::string& token, double timeoutMs, std::int64_t valueMaxChars,
                                          TextKeep keep);
struct Verification {
  ElementIdentity identity;
  bool sameElement = false;
  bool enabled = true;
};
// Nothing for an unknown token or when the application has no focused element.
std::optional<Verification> verifyElement(const std::string& token, int pid, double timeoutMs);
void releaseElement(const std::string& token);

// Writes and keys.
struct SetTextOutcome {
  bool ok = false;
  std::string error;  // "" when ok; "unknown-token"; "ax-error-<code>"
  std::optional<TextState> after;
};
// `attribute` is "AXValue" or "AXSelectedText"; `text` is valid UTF-8.
SetTextOutcome setElementText(const std::string& token, const char* attribute, const std::string& text,
                              double timeoutMs, std::int64_t valueMaxChars);
// "posted", "not-front" (nothing was sent) or "focus-lost" (the post stopped
// at the first event the focus no longer allowed, or the focus moved after).
const char* postPaste(int expectedPid, bool deleteSelectionFirst);
const char* postDelete(int expectedPid);
// Typed text is 1 to kTypeLimit UTF-16 code units.
constexpr std::size_t kTypeLimit = 2000;
// False when the focus was not the process's, or left it part way (nothing
// more is sent from then), or the text could not be typed exactly.
bool typeUnicode(int expectedPid, const std::u16string& units);

// The pasteboard.
struct PasteboardSnapshot {
  std::string token;
  long changeCount = 0;
  std::size_t itemCount = 0;
  // The copy stopped short: 16 MiB, or 4 s of reading another application's contents.
  bool partial = false;
};
long pasteboardChangeCount();
PasteboardSnapshot snapshotPasteboard();
// False for an unknown token, when the pasteboard refused the items (the
// snapshot then stays under its token), or when a partial snapshot had to be
// written back (the pasteboard changed since): it holds only the part. A
// partial snapshot of a pasteboard nobody changed since leaves it untouched
// and answers true.
bool restorePasteboard(const std::string& token);
void discardPasteboardSnapshot(const std::string& token);
// The change count after the write. While the latest snapshot is partial and
// neither restored nor discarded nothing is written, and the count is unchanged.
long writePasteboardText(const std::string& text);

// The watchers.
// Turns the activation watch on or off for `owner` (an environment): it
// watches while any owner wants it.
void watchAppActivation(const void* owner, bool enable);
void TrackOwnFocus();
// The Fn-key watch: `onChange(down)` from the tap's thread. The process
// has one: starting stops the current watch first, in the same step; false when no tap could be made (`onChange` is
// then let go). `owner` names who started it.
bool startFnKeyWatch(const void* owner, std::function<void(bool down)> onChange);
// Stops the watch; with an owner, only the watch that owner started. Its
// `onChange` is let go after the tap's thread has ended.
void StopFnKeyWatch(const void* owner);

}  // namespace focusreader
