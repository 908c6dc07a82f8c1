#pragma once
// The plumbing between the general pasteboard and tamsel-clipboard-keeper,
// the process that keeps the X11 clipboard's contents after their writer
// ends: starting it, and the one channel they talk over (a socket pair at
// the keeper's standard input and output). The keeper says its owner
// window, reads the contents until the starter shuts its side, takes the
// clipboard, and says "owner". Free of Xlib, whose macros clash with ours.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The keeper's side, on its standard input and output.
bool announce(unsigned long window, Clock::time_point deadline);
// The contents, once the starter has shut its side; none when they are not
// well formed or pass the pasteboard's limit.
std::optional<Targets> readTargets();
bool sayOwner(Clock::time_point deadline);

}  // namespace ui::clipboard_keeper
