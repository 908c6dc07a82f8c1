// tamsel-clipboard-keeper: keeps contents on the X11 clipboard after the
// process that wrote them has ended, as the platform's pasteboard server
// does for every application. Started by the general pasteboard
// (`Pasteboard::keepBeyondProcess`) where no clipboard manager runs; it
// leaves its starter's process tree at once, owns the clipboard with what
// its input holds, and ends as soon as another client takes the clipboard
// or the display goes away.

#include "platform/ui/pasteboard_x11.hpp"

#include <cstdlib>

// The one argument: the window the clipboard is taken from.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return ui::runClipboardKeeper(std::strtoul(argv[1], nullptr, 10));
}
