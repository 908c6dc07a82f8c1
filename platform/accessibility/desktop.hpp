#pragma once
// The fake desktop behind the accessibility, event, text-input and haptics
// stand-ins: which running application is frontmost, and per application the
// text fields its accessibility tree shows. Its setters are what a user (or a
// test driver) does to the desktop; the platform calls read them. The state
// is process-wide and thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.hpp"

namespace desktop {

// One text element of an application, as its accessibility attributes show it.
struct Field {
  std::string role = "AXTextField";
  std::string subrole;
  std::string title;
  std::string description;
  std::string placeholder;
  std::string identifier;
  std::optional<std::u16string> value;
  std::optional<std::u16string> selectedText;
  std::optional<ax::Range> selection;
  // Reported as given; otherwise the value's length when there is a value.
  std::optional<std::int64_t> numberOfCharacters;
  bool valueSettable = true;
  bool selectedTextSettable = true;
  std::optional<bool> enabled;
  // Writes answer this error instead of changing the field (0: they succeed).
  int refuseWrites = 0;
  std::vector<std::string> extraAttributes;
};

// Frontmost application; 0 for none. Changing it posts the workspace's
// did-activate notification, on the calling thread, to every observer.
void setFrontmost(int pid);
int frontmost();
using ActivationObserver = std::function<void(int pid)>;
std::uint64_t addActivationObserver(ActivationObserver observer);
void removeActivationObserver(std::uint64_t token);
// The observers registered now (for the tests).
std::size_t activationObservers();

// Puts (or replaces) a field of an application and gives it the focus.
void focusField(int pid, const std::string& fieldId, Field field);
// Moves the focus to a field the application already has; false when it has none of that id.
bool moveFocus(int pid, const std::string& fieldId);
void clearFocus(int pid);
// Every accessibility call on the application's elements takes this long; a
// messaging timeout below it cuts the call short with cannot-complete.
void setHang(int pid, double milliseconds);
std::optional<Field> field(int pid, const std::string& fieldId);

// The application's answers to the manual-accessibility request: the next
// `times` requests answer cannot-complete, later ones succeed.
void answerCannotComplete(int pid, int times);
// When each request for that application came, in seconds of the monotonic clock.
std::vector<double> manualAccessibilityRequests(int pid);

void setTrusted(bool trusted);

// Forgets applications, fields, the frontmost one and the requests.
void reset();

}  // namespace desktop
