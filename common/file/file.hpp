#pragma once
// Reading whole files, with the system's reason when that fails.
//
// A file that comes from a place the program does not own (a signature in a
// bundle, a bundle's Info.plist, a state file in a folder others could reach,
// a request written by another process) is read with `read_bounded`: it must
// be a regular file no larger than the limit its reader states, a final
// symbolic link is refused where the format has none, and a FIFO, a device
// or a file past the limit is an error at once, never a wait or an
// allocation the size of what the file claims.

#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace file {

// The file's bytes; fails with "reading PATH" and the os error. For files the
// program trusts to end (the kernel's /proc); anything else: `read_bounded`.
common::Result<std::string> read_all(const std::string& path);

// Whether a symbolic link as the path's last component is followed.
enum class FinalLink { Follow, Refuse };

// Opens a regular file for reading, relative to `dirfd` unless the path is
// absolute. A directory, FIFO, socket or device is refused before it is
// opened (checked again on the open descriptor), so neither a FIFO without
// a writer nor a device's open can hold the caller. Errors read
// "opening PATH" with their cause; errno then names it: the open's own,
// ELOOP for a refused final link, EISDIR for a directory, EINVAL for any
// other file that is not regular.
common::Result<UniqueFd> open_regular(const std::string& path, FinalLink link, int dirfd = AT_FDCWD);

// The rest of an open regular file, at most `limit` bytes, with errno set as
// below on failure. For a file opened some other way than `open_regular`.
common::Result<std::string> read_bounded(int fd, std::size_t limit);

// The whole of a regular file of at most `limit` bytes, opened as
// `open_regular` does. A file larger than `limit` (by its size, or by what
// it yields while it grows) fails with EFBIG in errno. Errors read
// "reading PATH" with their cause.
common::Result<std::string> read_bounded(const std::string& path, std::size_t limit,
                                         FinalLink link = FinalLink::Follow);

// A lock kept where only this user can reach it: "<folder>/<name>", the
// folder made 0700 when `create` is set and missing, and refused unless it
// is a folder (not a link) of this user's with no rights for anyone else;
// the file opened without following a link, created 0600, and refused
// unless it is a regular file of this user's with one name. Anyone else who
// could open a lock file could hold it against us: flock needs no more than
// a read-only descriptor.
common::Result<UniqueFd> open_private_lock(const std::string& path, bool create);

// Takes an exclusive flock on `fd`, waiting at most `wait` for another
// holder to let go; past that fails (EWOULDBLOCK at the chain's root) rather
// than leave the caller waiting on whoever holds it.
common::Status lock_within(int fd, std::chrono::milliseconds wait);

}  // namespace file
