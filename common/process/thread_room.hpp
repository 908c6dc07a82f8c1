#pragma once
// Room for threads under a per-user process limit (RLIMIT_NPROC), found
// before a library that cannot take a refusal starts threads of its own:
// GLib ends the process when a thread it starts cannot be made (Pango's for
// each new font pattern, GDBus's two on a process's first bus), where a
// thread of ours can be refused with an error the caller reports.

namespace process {

// Makes `count` threads of ours that all run at once, ends them and waits
// until the system has let go of each, so that as many threads started right
// after find room. Throws std::system_error
// (std::errc::resource_unavailable_try_again) when one of ours could not be
// made, or was not let go of soon: the caller then starts none. Another
// process of the same user may still take the room between this and the
// library's own start.
void ensureRoomForThreads(int count);

}  // namespace process
