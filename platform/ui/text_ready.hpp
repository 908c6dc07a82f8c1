#pragma once
// Text layout made ready where a failure can still be reported.

namespace ui {

// Pango starts a thread of its own when the process's first font map is made
// (fontconfig's set-up), and GLib ends the process when that thread cannot be
// made: under a per-user process limit the first text laid out would abort
// the host. Called before any, from an addon's entry, this makes the font map
// once, right after a thread of ours was made and ended; when even that one
// cannot be made it throws its std::system_error and makes nothing, to be
// tried again by the next call. Another process of the user may still take
// the slot between the two threads. The two threads Pango starts for each
// font pattern it meets are checked for by the text layout itself
// (`process::ensureRoomForThreads`).
void prepareTextLayout();

}  // namespace ui
