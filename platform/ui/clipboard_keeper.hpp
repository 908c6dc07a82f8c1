#pragma once
// The plumbing between the general pasteboard and tamsel-clipboard-keeper,
// the process that keeps the X11 clipboard's contents after their writer
// ends: starting it, and the one channel they talk over (a socket pair at
// the keeper's standard input and output). The keeper says its owner
// window, reads the contents until the starter shuts its side, takes the
// clipboard, and says "owner". Free of Xlib, whose macros clash with ours.
//
// Started as a guard ("guard" before the window), it is handed contents the
// starter is about to write over with text of its own, and does not take the
// clipboard: should the starter end (its side of the channel ends) while its
// window still owns the clipboard, the guard takes it with those contents;
// told "end", it ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file/unique_fd.hpp"

namespace ui::clipboard_keeper {

using Clock = std::chrono::steady_clock;
// Per target its name and bytes, as the pasteboard serves them.
using Targets = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;

// The starter's side: starts the keeper, tells `announced` the window the
// keeper will own the clipboard with before it does, hands it `targets`,
// and answers whether it owns the clipboard with them by `deadline`. The
// keeper leaves the starter's process tree at once: nothing is left to wait for.
// The keeper takes the clipboard only from `from`, the starter's window: the
// user may have copied anew meanwhile.
bool handOff(const Targets& targets, unsigned long from, Clock::time_point deadline,
             const std::function<void(unsigned long)>& announced);

// The starter's side of a guard: starts it with `targets` and answers its
// channel, none when it could not be started by `deadline`. The guard takes
// the clipboard only when `from` owned it as its client ended.
std::optional<file::UniqueFd> guard(const Targets& targets, unsigned long from, Clock::time_point deadline);
// Tells the guard it is no longer needed, and closes the channel.
void release(file::UniqueFd channel);

// The keeper's side, on its standard input and output.
bool announce(unsigned long window, Clock::time_point deadline);
// The contents, once the starter has shut its side; none when they are not
// well formed or pass the pasteboard's limit.
std::optional<Targets> readTargets();
bool sayOwner(Clock::time_point deadline);
// Whether the starter still waits for our word: its side of the channel is
// still open (it closes it as it gives up, or ends).
bool starterWaits();
// A guard's contents, framed by their length: its channel stays open.
std::optional<Targets> readFramedTargets(Clock::time_point deadline);

// A text by its length and SHA-256 (in hex): what a guard knows of the
// starter's own texts, never the text itself.
struct TextPrint {
  std::size_t length = 0;
  std::string digest;
  bool operator==(const TextPrint&) const = default;
};
TextPrint printOf(std::string_view text);
// The guard keeps this many of the starter's latest texts.
constexpr std::size_t kTextPrints = 16;

// The starter's words to its guard besides "end" (release): the window of
// the keeper it is handing the guarded copy on to (said before the keeper
// can take the clipboard: what that window serves is the user's copy, not
// a copy made since), and each text of its own it writes over the copy.
// False when the guard could not be told.
bool tellKeeper(int channel, unsigned long window);
bool tellText(int channel, const TextPrint& print);

// What the starter of a guard has said so far: "end", whether its side
// ended (none said), the latest keeper's window, its latest texts.
struct Heard {
  bool end = false;
  bool gone = false;
  unsigned long keeper = 0;
  std::vector<TextPrint> texts;
};
// Adds what has come since to `heard`. Never waits.
void hear(Heard& heard);

}  // namespace ui::clipboard_keeper
