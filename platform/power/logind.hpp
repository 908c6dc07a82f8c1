#pragma once
// systemd-logind's inhibitor locks, as the power tool uses them to keep the
// machine awake with its lid closed: one "handle-lid-switch:sleep" block
// inhibitor, held for as long as its file descriptor stays open.

#include <optional>
#include <string>

namespace platform::power::logind {

// The bus logind is asked on: the system bus (DBUS_SYSTEM_BUS_ADDRESS or its
// standard socket) when no address is given.
struct Bus {
  std::optional<std::string> address;
};

struct Inhibitor {
  enum class Outcome { held, noLogind, refused };
  Outcome outcome = Outcome::refused;
  int fd = -1;         // held: closing it releases the inhibitor
  std::string reason;  // noLogind and refused: the bus's words
};

// What the tool asks logind to hold, and whose the inhibitor is.
inline constexpr const char* kWhat = "handle-lid-switch:sleep";
inline constexpr const char* kWho = "tamsel-pmset";
inline constexpr const char* kWhy = "Keeping the machine awake with its lid closed";

// Asks for the block inhibitor; `noLogind` when no bus can be reached or
// nobody owns logind's name on it. Each call waits at most five seconds.
Inhibitor take_lid_inhibitor(const Bus& bus);

}  // namespace platform::power::logind
