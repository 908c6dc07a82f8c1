// Changing another application's text: writes through an element token, and
// synthetic keys posted to the process the host expects in front, refused
// when it does not hold the focus. The focus is checked again for every
// event posted, and the first refusal ends the post: keys meant for one
// application (a password, say) never reach the one that took the focus.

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

struct Key {
  std::uint16_t code;
  std::uint64_t flags;
};

// Every event is made before any is posted, so a failure to make one leaves
// nothing half sent: "not-front" then always means that nothing reached the
// application, and "focus-lost" that the post stopped part way.
const char* postKeys(int expectedPid, const std::vector<Key>& keys) {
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
  for (std::size_t i = 0; i < made.size(); ++i)
    if (!events::postToPid(expectedPid, made[i])) return i == 0 ? "not-front" : "focus-lost";
  return FocusedApplicationPid() == expectedPid ? "posted" : "focus-lost";
}

}  // namespace

bool typeUnicode(int expectedPid, const std::u16string& units) {
  if (expectedPid <= 0 || expectedPid != FocusedApplicationPid()) return false;
  // Known before anything is typed: a text that cannot arrive exactly is not begun.
  if (!events::canTypeExactly(units)) return false;
  auto source = events::createSource(events::StateId::hidSystem);
  for (std::size_t at = 0; at < units.size();) {
    std::size_t size = std::min(kTypeChunk, units.size() - at);
    // A character outside the basic plane travels whole, in the next chunk.
    if (at + size < units.size() && units[at + size - 1] >= 0xD800 && units[at + size - 1] <= 0xDBFF) --size;
    auto down = events::createKeyboardEvent(source, 0, true);
    auto up = events::createKeyboardEvent(source, 0, false);
    if (!down || !up) return false;
    down->text = up->text = units.substr(at, size);
    if (!events::postToPid(expectedPid, *down) || !events::postToPid(expectedPid, *up)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(1200));
    at += size;
  }
  return FocusedApplicationPid() == expectedPid;
}

SetTextOutcome setElementText(const std::string& token, const char* attribute, const std::string& text,
                              double timeoutMs, std::int64_t valueMaxChars) {
  SetTextOutcome r;
  auto entry = ElementRegistry::shared().find(token);
  if (!entry) {
    r.error = "unknown-token";
    return r;
  }
  setTimeout(entry->element, timeoutMs);
  // Node hands over well-formed UTF-8, so the platform string is always made.
  auto error = ax::setAttributeValue(entry->element, attribute, utf16::from_utf8(text));
  r.ok = error == ax::success;
  if (!r.ok) r.error = "ax-error-" + std::to_string(static_cast<int>(error));
  r.after = readRegisteredText(token, *entry, valueMaxChars, TextKeep::start);
  return r;
}

const char* postPaste(int expectedPid, bool deleteSelectionFirst) {
  std::vector<Key> keys;
  if (deleteSelectionFirst) keys.push_back({kDeleteKey, 0});
  keys.push_back({kVKey, events::maskCommand});
  return postKeys(expectedPid, keys);
}

const char* postDelete(int expectedPid) { return postKeys(expectedPid, {{kDeleteKey, 0}}); }

}  // namespace focusreader
