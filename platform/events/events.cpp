#include "platform/events/events.hpp"

#include <algorithm>

#include "platform/accessibility/atspi.hpp"
#include "platform/accessibility/backend.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/accessibility/x11_session.hpp"

namespace desktop {
namespace {

struct EventState {
  std::mutex mutex;
  std::vector<PostedEvent> journal;
  std::optional<std::pair<std::size_t, int>> focusMove;  // event index, new frontmost pid
  std::optional<std::uint16_t> failingKey;
  std::uint64_t modifiers = 0;
  bool secureInput = false;
  bool refuseTaps = false;
  std::vector<std::weak_ptr<events::Tap>> taps;
};

EventState& state() {
  static EventState* s = new EventState();  // never destroyed: tap threads may outlive static teardown
  return *s;
}

}  // namespace

std::vector<PostedEvent> postedEvents() {
  std::lock_guard lock(state().mutex);
  return state().journal;
}

void clearPostedEvents() {
  std::lock_guard lock(state().mutex);
  state().journal.clear();
  state().focusMove.reset();
}

void moveFocusAfterEvent(std::size_t index, int pid) {
  std::lock_guard lock(state().mutex);
  state().focusMove = {state().journal.size() + index, pid};
}

void failKeyCreation(std::optional<std::uint16_t> keyCode) {
  std::lock_guard lock(state().mutex);
  state().failingKey = keyCode;
}

void setModifierFlags(std::uint64_t flags) {
  std::lock_guard lock(state().mutex);
  state().modifiers = flags;
}

void setSecureInput(bool enabled) {
  std::lock_guard lock(state().mutex);
  state().secureInput = enabled;
}

void refuseTaps(bool refuse) {
  std::lock_guard lock(state().mutex);
  state().refuseTaps = refuse;
}

void feedTaps(const events::TapEvent& event) {
  std::vector<std::shared_ptr<events::Tap>> taps;
  {
    std::lock_guard lock(state().mutex);
    for (const auto& weak : state().taps)
      if (auto tap = weak.lock()) taps.push_back(tap);
  }
  for (const auto& tap : taps) tap->deliver(event);
}

std::size_t runningTaps() {
  std::lock_guard lock(state().mutex);
  std::erase_if(state().taps, [](const auto& weak) { return weak.expired(); });
  return state().taps.size();
}

}  // namespace desktop

namespace events {

std::shared_ptr<Source> createSource(StateId state) { return std::make_shared<Source>(state); }

std::optional<KeyEvent> createKeyboardEvent(const std::shared_ptr<Source>&, std::uint16_t keyCode, bool down) {
  if (desktop::isReal()) return KeyEvent{keyCode, down, 0, {}};
  std::lock_guard lock(desktop::state().mutex);
  if (desktop::state().failingKey == keyCode) return std::nullopt;
  return KeyEvent{keyCode, down, 0, {}};
}

bool canTypeExactly(const std::u16string& text) { return !desktop::isReal() || x11_session::canType(text); }

bool postToPid(int pid, const KeyEvent& event) {
  if (desktop::isReal()) {
    // Command is Control here, this desktop's paste chord.
    x11_session::Modifiers held;
    held.shift = event.flags & maskShift;
    held.control = event.flags & (maskControl | maskCommand);
    held.alt = event.flags & maskAlternate;
    return x11_session::postKey(pid, event.keyCode, event.down, held, event.text) == x11_session::Posted::posted;
  }
  if (pid <= 0 || desktop::frontmost() != pid) return false;
  // The journal is for the test driver alone: a host that types for as long
  // as it runs must not keep every key.
  if (!desktop::fakeDesktopPinned()) return true;
  std::optional<int> moveTo;
  {
    std::lock_guard lock(desktop::state().mutex);
    auto& s = desktop::state();
    s.journal.push_back({pid, event.keyCode, event.flags, event.text, event.down});
    if (s.focusMove && s.journal.size() == s.focusMove->first + 1) {
      moveTo = s.focusMove->second;
      s.focusMove.reset();
    }
  }
  if (moveTo) desktop::setFrontmost(*moveTo);
  return true;
}

std::uint64_t flagsState(StateId) {
  if (desktop::isReal()) {
    // Super stands for Command.
    auto held = x11_session::heldModifiers();
    std::uint64_t flags = 0;
    if (held.shift) flags |= maskShift;
    if (held.control) flags |= maskControl;
    if (held.alt) flags |= maskAlternate;
    if (held.super) flags |= maskCommand;
    return flags;
  }
  std::lock_guard lock(desktop::state().mutex);
  return desktop::state().modifiers;
}

// On the real desktop secure input is on while a password field has the
// focus, as the platform's password fields turn it on.
bool isSecureEventInputEnabled() {
  if (desktop::isReal()) return ax::atspi::focusedElementIsSecure();
  std::lock_guard lock(desktop::state().mutex);
  return desktop::state().secureInput;
}

std::shared_ptr<Tap> Tap::create(std::uint64_t mask, Callback callback) {
  // X has no Fn key to watch: the real desktop refuses taps.
  if (desktop::isReal()) return nullptr;
  std::lock_guard lock(desktop::state().mutex);
  if (desktop::state().refuseTaps) return nullptr;
  std::shared_ptr<Tap> tap(new Tap(mask, std::move(callback)));
  // A host that starts and stops watches all day leaves no trail of ended taps.
  std::erase_if(desktop::state().taps, [](const auto& weak) { return weak.expired(); });
  desktop::state().taps.push_back(tap);
  return tap;
}

Tap::~Tap() = default;

void Tap::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool Tap::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void Tap::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    TapEvent event = queue_.front();
    queue_.pop_front();
    // The system sends a disabled tap only the notice that it was disabled.
    bool deliverable = enabled_ || event.type == tapDisabledByTimeout || event.type == tapDisabledByUserInput;
    lock.unlock();
    if (deliverable) callback_(*this, event);
    lock.lock();
  }
}

void Tap::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  wake_.notify_all();
}

void Tap::deliver(const TapEvent& event) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  bool notice = event.type == tapDisabledByTimeout || event.type == tapDisabledByUserInput;
  if (!notice && !wants(event.type)) return;
  if (notice) enabled_ = false;
  queue_.push_back(event);
  wake_.notify_all();
}

}  // namespace events
