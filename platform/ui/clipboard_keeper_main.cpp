// tamsel-clipboard-keeper: keeps contents on the X11 clipboard after the
// process that wrote them has ended, as the platform's pasteboard server
// does for every application. Started by the general pasteboard
// (`Pasteboard::keepBeyondProcess`) where no clipboard manager runs; it
// leaves its starter's process tree at once, owns the clipboard with what
// its input holds, and ends as soon as another client takes the clipboard
// or the display goes away.

#include "platform/ui/pasteboard_x11.hpp"

int main() { return ui::runClipboardKeeper(); }
