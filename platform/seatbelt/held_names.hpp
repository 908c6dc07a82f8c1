#pragma once
// Names the profile refuses the command (a writable root's `.git`, say),
// held by the kernel rather than decided call by call: each exists, as a
// read-only mount in the sandbox, for as long as any process of the sandbox
// lives, so that making, replacing or removing it fails by itself and no
// creation anywhere needs to go through the supervisor.
//
// One that is absent at the start is made for the run: an empty directory,
// marked (an extended attribute) as made for a sandbox. Every sandbox that
// counts on an entry keeps a shared lock on it; a keeper process beside the
// command, outside the sandbox's namespaces and Landlock domain (the command
// can neither signal nor trace it), holds the locks until the last process
// under the sandbox's filter has ended, then removes each marked entry that
// no other sandbox holds and that nobody has filled in the meantime.

#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace seatbelt {

struct HeldEntry {
  file::UniqueFd parent;  // the directory that holds it
  file::UniqueFd entry;   // open, and share-locked
  std::string name;
};

// `path` opened (`O_PATH`) where it lies now, without following a symbolic
// link on the way below its top folder (the system's own links there,
// `/bin` to `/usr/bin`, are root's), a final one included: what the start
// makes or mounts there stays where the plan put it, though another
// sandbox's process swaps a link in on the way (an exchange of a folder and
// a link). Fails with ELOOP where a link is on the way.
common::Result<file::UniqueFd> open_unfollowed(const std::string& path);

// The extended attribute that marks an entry as made for a sandbox.
inline constexpr const char* kMadeForSandbox = "user.tamsel.made-for-sandbox";

// Holds every one of `paths` (absolute), making those that are absent
// where `made` lists them. Nothing, and nothing made left behind, when one
// cannot be held: it is absent and not to be made, its directory is missing,
// it is a symbolic link or neither a directory nor a regular file, it cannot
// be opened or made, it is locked for removal at this moment, or the file
// system keeps no user extended attributes.
std::optional<std::vector<HeldEntry>> hold_names(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& made);

// Removes each entry made for a sandbox that no other sandbox holds and that
// is still empty (one filled in the meantime loses its mark and stays), and
// lets go of the rest.
void release_names(std::vector<HeldEntry>& entries);

// Starts the keeper with the entries; the result is the channel to it. The
// keeper lets go once `hand_listener_to_keeper` has given it the filter's
// listener and the last process under that filter has ended, or at once
// when the channel closes first (the sandbox was never finished).
common::Result<file::UniqueFd> start_name_keeper(std::vector<HeldEntry> entries);
bool hand_listener_to_keeper(int channel, int listener);

}  // namespace seatbelt
