#pragma once
// The X display as the real desktop uses it: which application holds the
// keyboard focus, root-window properties (the accessibility bus, the XKB
// layouts), the held modifiers from XKB, and keys pressed through XTest.
// One connection of the process's own, used under one lock, so any thread
// may call. Private to platform_desktop.

#include <cstdint>
#include <optional>
#include <string>

namespace x11_session {

// Opens the display DISPLAY names (once); false with the reason when there
// is none or it lacks XTest.
bool open(std::string& why);
std::string displayName();

// The process of the window that holds the focus (the window manager's
// active window when there is one): 0 for none.
int focusedPid();

// A root-window property of type STRING or UTF8_STRING, NUL bytes kept.
std::optional<std::string> rootProperty(const char* name);

// Modifier keys by X's names; the event services map them to their flags.
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
};

// The modifiers held now, from XKB's state.
Modifiers heldModifiers();

// One key of the platform's virtual key codes (Delete 51, V 9) pressed or
// released with the given modifiers held around it; key code 0 with text
// types the text. False when the key has no X key code.
bool postKey(std::uint16_t keyCode, bool down, Modifiers held, const std::u16string& text);

}  // namespace x11_session
