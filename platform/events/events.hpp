#pragma once
// Keyboard events as the focus reader posts and watches them: event sources,
// key events with flags and attached text, posting to one process, the
// session's modifier state, secure input, and listen-only event taps.
//
// On the real desktop posted events are keys sent through XTest and the
// modifiers are XKB's (x11_session.hpp); on the fake desktop posted events go
// into a journal, and taps hear only the events a test driver feeds them
// (see the desktop controls at the end).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace events {

enum class StateId { combinedSession, hidSystem };

// Modifier flags, as the platform numbers them.
enum Flags : std::uint64_t {
  maskShift = 0x20000,
  maskControl = 0x40000,
  maskAlternate = 0x80000,
  maskCommand = 0x100000,
  maskSecondaryFn = 0x800000,
};

enum Type : std::uint32_t {
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  tapDisabledByTimeout = 0xFFFFFFFE,
  tapDisabledByUserInput = 0xFFFFFFFF,
};

class Source {
 public:
  explicit Source(StateId state) : state(state) {}
  const StateId state;
};
std::shared_ptr<Source> createSource(StateId state);

struct KeyEvent {
  std::uint16_t keyCode = 0;
  bool down = true;
  std::uint64_t flags = 0;
  std::u16string text;  // the Unicode string attached to the event
};

// None when the system cannot make the event.
std::optional<KeyEvent> createKeyboardEvent(const std::shared_ptr<Source>& source, std::uint16_t keyCode, bool down);
// Whether the text can be typed exactly as given, asked before its first
// chunk is posted: the real desktop lends each character its layout lacks a
// spare key of its own for the whole text, and has only so many. The fake
// desktop types any text.
bool canTypeExactly(const std::u16string& text);

// Posts the event only while `pid` holds the keyboard focus, checked for
// this very event; false when it was not posted (another process holds the
// focus, or the key cannot be sent), and then nothing of it reached anyone.
bool postToPid(int pid, const KeyEvent& event);

// The modifier flags held now.
std::uint64_t flagsState(StateId state);
bool isSecureEventInputEnabled();

struct TapEvent {
  std::uint32_t type = flagsChanged;
  std::int64_t keyCode = 0;
  std::uint64_t flags = 0;
};

// A listen-only tap at the session level. Its events are delivered on the
// thread that runs it, until another thread stops it.
class Tap {
 public:
  using Callback = std::function<void(Tap&, const TapEvent&)>;
  // None when the system refuses the tap. `mask` has bit n set for event type n.
  static std::shared_ptr<Tap> create(std::uint64_t mask, Callback callback);
  ~Tap();

  void setEnabled(bool enabled);
  bool isEnabled() const;
  // Delivers events until stop(); returns at once when stop() came first.
  void run();
  // Any thread.
  void stop();

  // The desktop's side: queues an event for the tap's thread.
  void deliver(const TapEvent& event);

 private:
  Tap(std::uint64_t mask, Callback callback) : mask_(mask), callback_(std::move(callback)) {}
  bool wants(std::uint32_t type) const { return type < 64 && (mask_ >> type & 1) != 0; }

  const std::uint64_t mask_;
  const Callback callback_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TapEvent> queue_;
  bool enabled_ = false;
  bool stopped_ = false;
};

}  // namespace events

namespace desktop {

struct PostedEvent {
  int pid = 0;
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  std::u16string text;
  bool down = true;
};

std::vector<PostedEvent> postedEvents();
void clearPostedEvents();
// After the event with this index (0 is the first posted from now on) the
// focus moves to another application (none: only the journal is kept).
// Events for a process that is not frontmost are refused, not journalled.
void moveFocusAfterEvent(std::size_t index, int pid);
// Creating an event for this key fails (none: every key works).
void failKeyCreation(std::optional<std::uint16_t> keyCode);
void setModifierFlags(std::uint64_t flags);
void setSecureInput(bool enabled);
void refuseTaps(bool refuse);
// Hands an event to every running tap whose mask wants it.
void feedTaps(const events::TapEvent& event);
std::size_t runningTaps();

}  // namespace desktop
