#pragma once
// tamsel-keyboard-keeper and the one channel the desktop talks to it over.
//
// The X server keeps XKB's locks, group and controls after a client goes,
// and it may close a client that hung up without serving the requests it
// had not read yet: a host ended while its keys were on their way could
// leave the user's keyboard set aside for good, whatever order it sent its
// requests in. So the putting back is also left with the keeper, a process
// of the host's own with a connection of its own: before the keys' batch,
// the host tells it what was set aside (`hold`) and waits for its word;
// once the server has served the batch, the host says `done`. Should the
// channel end while it holds a state (the host ended by any signal), or
// the keeper itself be told to end, it puts that state back. Putting back
// what is already in place changes nothing, so a host that ended after its
// own putting back costs nothing.
//
// The channel is a socket pair at the keeper's standard input and output,
// so nobody but its starter reaches it. Free of Xlib, whose macros clash
// with ours.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/file/unique_fd.hpp"

namespace keyboard_keeper {

using Clock = std::chrono::steady_clock;

// What a post set aside, as XKB's state gave it before: put back as the
// post's own putting back would.
struct Held {
  unsigned lockedMods = 0;
  unsigned latchedMods = 0;
  unsigned lockedGroup = 0;
  unsigned latchedGroup = 0;
  bool locks = false;     // the locks, latches and group were changed
  unsigned controls = 0;  // the enabled controls turned off (slow, bounce, sticky)

  bool operator==(const Held&) const = default;
};

// "hold <locked mods> <latched mods> <locked group> <latched group> <locks> <controls>".
std::string encode(const Held& held);
std::optional<Held> decode(std::string_view line);

// The longest line either side says, its newline included.
constexpr std::size_t kLineLimit = 96;

// The starter's side: one keeper a process, started at the first `hold`
// for `display`; a keeper that does not answer by the deadline is let go
// (its channel closed, so it puts back what it holds and ends) and false
// answered, for the caller to send nothing.
class Keeper {
 public:
  bool hold(const Held& held, const std::string& display, Clock::time_point deadline);
  // The batch is served: nothing is held any more. Not waited for.
  void done();

 private:
  bool start(const std::string& display, Clock::time_point deadline);
  file::UniqueFd channel_;
};

}  // namespace keyboard_keeper
