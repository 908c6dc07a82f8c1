#pragma once
// "service.sock": claiming the data folder for this process and serving the
// host one connection at a time, one request line and one reply line each.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "meeting-reminder/src/protocol.hpp"
#include "meeting-reminder/src/service.hpp"

namespace meeting_reminder::socket {

// The listening socket, the folder's lock and the folder itself; all stay
// open for the life of the process.
struct Listener {
  int fd = -1;
  int lock_fd = -1;
  int folder_fd = -1;
  std::string folder;              // the name the host finds it by
  std::uint64_t socket_inode = 0;  // the socket file bound there
};

// Takes the folder if it and every folder on its way are the user's alone
// (creating what is missing), makes it 0700, takes its lock, makes sure no
// live instance answers, replaces a stale socket file and listens (mode
// 0600). An os error EADDRINUSE (`raw_os_error`) means another instance
// serves the folder; a folder another user could change is refused with an
// error naming it.
common::Result<Listener> listen(const std::string& folder);

struct Deadlines {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds service{10000};
  std::chrono::milliseconds write{5000};
};

// Never returns while the service's inbox is open; closes the listener when
// it finds it closed. Should the folder or its socket be moved, removed or
// replaced (the host would reach someone else's), it says "data folder
// moved", stops serving and closes the inbox, which ends the program. When accepting fails for want of descriptors or
// memory it says so once ("accept paused reason=..."), pauses between tries (10 ms doubling to 1 s) and says "accept
// resumed" when it serves again.
void serve(Listener listener, Inbox& inbox, const Deadlines& deadlines = {});

}  // namespace meeting_reminder::socket
