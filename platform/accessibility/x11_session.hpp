#pragma once
// The X display as the real desktop uses it: which application holds the
// keyboard focus, root-window properties (the accessibility bus, the XKB
// layouts), the held modifiers from XKB, and keys pressed through XTest for
// one process only.
// One connection of the process's own, used under one lock, so any thread
// may call. Private to platform_desktop.

#include <cstdint>
#include <optional>
#include <string>

namespace x11_session {

// Opens the display DISPLAY names (once); false with the reason when there
// is none or it lacks XTest or X-Resource 1.2.
bool open(std::string& why);
std::string displayName();

// The process of the client that made the window with the X input focus, as
// the server knows it from the client's connection (X-Resource), never from
// a property the client writes itself: 0 for none, or when the server cannot
// tell (a client over TCP, or in another process namespace).
int focusedPid();

// Whether the window with the X input focus holds, inside its client's own
// windows, a window of another client (an embedded program): keys sent to
// the focus may be passed on to it.
bool focusEmbedsOtherClient();

// A root-window property of type STRING or UTF8_STRING, NUL bytes kept.
std::optional<std::string> rootProperty(const char* name);

// Modifier keys by X's names; the event services map them to their flags.
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
};

// The modifiers in effect now, from XKB's state: held, latched or locked.
Modifiers heldModifiers();

// Whether the characters of the text that the layout lacks fit the spare
// keys all at once: a key lent to one character is not lent to another in
// the same text, as the program reading the keys may translate them late,
// with whatever mapping holds then.
bool canType(const std::u16string& text);

enum class Posted { posted, notFocused, failed };

// One key of the platform's virtual key codes (Delete 51, V 9) with the given
// modifiers held around it, or with key code 0 the text typed, sent only
// while the focus belongs to `pid`. Every question to the server is asked
// first, the server not held (a host stopped part way holds nobody); the
// ones that could change the keys' way (the focus, the windows under the
// pointer, the keyboard's state and grabs, passive ones included) once more
// last, with grabs of our own that stay held until the batch, so that no
// other client can take the keyboard or a key of it meanwhile; then the
// batch goes under a server grab in one flush that waits for no reply and
// lets go of ours first, so no other client is served between its first
// key and its last. The key is pressed and released on
// the key-down, so a refused key-up never leaves a key held; the key-up
// posts nothing but still checks the focus. Nothing is sent either while
// another client holds or has frozen the keyboard, or holds a passive grab
// that would take a key of it (characters are typed with spare keys nobody
// grabbed where they can be), nor while the focused window holds another
// client's window inside it, nor text while the user holds Control, Alt or
// Super (it would act as shortcuts). Text is typed in the layout group in
// effect, or in the one that gives more of its characters. The user's
// locks, group and slow, bounce and sticky keys are set aside meanwhile and
// put back after, in the same batch of requests as the keys: a process
// ended at any point leaves them as the user had them.
// notFocused: nothing was sent. failed: the key has no X key code, the text
// has more characters the layout lacks than there are spare keys, or
// shortcut modifiers are held; nothing was sent either.
Posted postKey(int pid, std::uint16_t keyCode, bool down, Modifiers held, const std::u16string& text);

}  // namespace x11_session
