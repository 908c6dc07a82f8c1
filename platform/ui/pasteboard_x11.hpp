#pragma once
// The general pasteboard over the X11 CLIPBOARD selection: one item whose
// types are the selection's targets (plain text is UTF8_STRING), read by
// conversion from whichever client owns it, and served by a selection owner
// of our own on a thread with its own connection.

#include <memory>

#include "platform/ui/pasteboard.hpp"

namespace ui {

// None when DISPLAY is unset or names no reachable server.
std::shared_ptr<Pasteboard::Backend> openX11Clipboard();

// The keeper's side of `keepBeyondProcess` (tamsel-clipboard-keeper, see
// clipboard_keeper.hpp): owns the clipboard with the contents its starter
// hands it, taking it only from the starter's window `from`, and returns
// once another client takes the clipboard or the server goes away. Non-zero
// when it could not own it.
int runClipboardKeeper(unsigned long from);
// The guard's side of `Pasteboard::keepIfProcessEnds`: holds the contents
// its starter hands it and, should the starter end while its window `from`
// still owns the clipboard, owns the clipboard with them as the keeper does.
// Ends at once when the starter says "end".
int runClipboardGuard(unsigned long from);

}  // namespace ui
