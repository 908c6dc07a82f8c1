#pragma once
// A folder whose contents decide something for the user (an index, a socket,
// a lock, a cache) must be the user's alone, and so must every folder on the
// way to it: whoever may rename or replace an entry on that way may move the
// user's folder aside and put one of their own in its place.
//
// The rule is the one ssh applies to its own files. Every folder on the way
// belongs to the user or to root; one that others may write must be sticky
// (as /tmp is), and then the entry taken from it must be the user's or
// root's. The folder itself belongs to the user and no one else may write it.
// A link on the way is followed only where it, too, could only have been
// made by the user or root, and its target is held to the same rule.

#include <string>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace file {

// Whether the missing part of the path is made (each folder 0700).
enum class MissingFolders { Refuse, Create };

// Opens the folder (O_DIRECTORY, close-on-exec), walking the path one name at
// a time without following any link the rule does not allow, so that what is
// checked is what is opened. A relative path is taken from the working
// directory. Errors name the folder at fault and why ("owned by uid 1000",
// "writable by others"), and say to choose a folder of the user's own.
common::Result<UniqueFd> open_private_folder(const std::string& path, MissingFolders missing);

}  // namespace file
