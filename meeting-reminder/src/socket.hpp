#pragma once
// "service.sock": claiming the data folder for this process and serving the
// host one connection at a time, one request line and one reply line each.

#include <chrono>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "meeting-reminder/src/protocol.hpp"
#include "meeting-reminder/src/service.hpp"

namespace meeting_reminder::socket {

// The listening socket and the folder's lock; both stay open for the life of
// the process.
struct Listener {
  int fd = -1;
  int lock_fd = -1;
};

// Creates the folder (mode 0700), takes its lock, makes sure no live instance
// answers, replaces a stale socket file and listens (mode 0600). EADDRINUSE
// means another instance serves the folder.
common::Result<Listener, int> listen(const std::string& folder);

struct Deadlines {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds service{10000};
  std::chrono::milliseconds write{5000};
};

// Never returns while the service's inbox is open; closes the listener when
// it finds it closed. When accepting fails for want of descriptors or memory
// it says so once ("accept paused reason=..."), pauses between tries (10 ms
// doubling to 1 s) and says "accept resumed" when it serves again.
void serve(Listener listener, Inbox& inbox, const Deadlines& deadlines = {});

}  // namespace meeting_reminder::socket
