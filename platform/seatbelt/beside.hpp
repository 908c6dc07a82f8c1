#pragma once
// Processes that live beside the command (the supervisor, the loopback relay,
// the name keeper), and the descriptors handed to them over their channel.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace seatbelt {

// A process beside the calling one, which is to become the command: its
// sibling (a child of the same parent), so that the command never finds it
// among its children (a shell that waits for all of them would wait for it
// too). It holds none of the caller's descriptors, and /dev/null as its
// standard streams. `body` runs there with its end of a new socket pair of
// `type` and the command's pid, and never returns.
struct Beside {
  int channel;  // the caller's end
  pid_t pid;
};
// Descriptors in `keep` stay open there too, as 4, 5, ... in their order.
common::Result<Beside> start_beside(int type, const std::function<void(int channel, pid_t command)>& body,
                                    const std::string& what, const std::vector<int>& keep = {});

// One message with one descriptor over such a channel: sent whole, or
// received whole (the descriptor, or -1 when none came, in `fd`). Returns
// false when the message did not go or come as it should.
bool send_with_fd(int channel, const void* data, std::size_t size, int fd);
bool receive_with_fd(int channel, void* data, std::size_t size, int& fd);

}  // namespace seatbelt
