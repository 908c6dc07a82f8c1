// tamsel-clipboard-keeper: keeps contents on the X11 clipboard after the
// process that wrote them has ended, as the platform's pasteboard server
// does for every application. Started by the general pasteboard
// (`Pasteboard::keepBeyondProcess`) where no clipboard manager runs; it
// leaves its starter's process tree at once, owns the clipboard with what
// its input holds, and ends as soon as another client takes the clipboard
// or the display goes away. Started as a guard ("guard WINDOW"), it holds
// the contents a host is about to write its own text over, and takes the
// clipboard with them only should the host end while its window still owns
// it (clipboard_keeper.hpp).

#include "platform/ui/pasteboard_x11.hpp"

#include <cstdlib>
#include <string_view>

// The window the clipboard is taken from, after "guard" for a guard.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "guard")
    return ui::runClipboardGuard(std::strtoul(argv[2], nullptr, 10));
  if (argc != 2) return 2;
  return ui::runClipboardKeeper(std::strtoul(argv[1], nullptr, 10));
}
