#pragma once
// Which desktop serves the accessibility, event and text-input calls of this
// process, decided once, at first use: the real one (other applications'
// accessibility over AT-SPI, keys through XTest, modifiers and layouts from
// XKB) when an X display and the accessibility bus are reachable, else the
// fake desktop (desktop.hpp). The choice is written to the system log once.
// Where a per-user process limit leaves no room for the threads the real
// desktop's bus starts, the first use throws std::system_error and chooses
// nothing, for a later use to try again: the addons make that first use at
// the start of their exports, where it becomes a JavaScript error, before
// anything of theirs asks on another thread.

#include <string>

namespace desktop {

enum class Backend { fake, real };

Backend backend();
inline bool isReal() { return backend() == Backend::real; }

// The test driver's pin: the fake desktop serves from now on. False when the
// real one was already chosen.
bool useFakeDesktop();
// Whether the test driver pinned the fake desktop: only then is there anyone
// to read what the fake desktop journals for it.
bool fakeDesktopPinned();

}  // namespace desktop
