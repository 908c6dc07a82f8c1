#include "platform/accessibility/keyboard_keeper.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>

#include "common/process/process.hpp"

namespace keyboard_keeper {
namespace {

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The lines are short and the other side reads them: one send takes each,
// without SIGPIPE should the keeper have ended.
bool say(int fd, const std::string& line) {
  for (;;) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(line.size());
  }
}

// A line, without its newline, by the deadline.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.size() < kLineLimit) {
    pollfd p{fd, POLLIN, 0};
    int left = millisecondsLeft(deadline);
    if (left == 0) return std::nullopt;
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

}  // namespace

std::string encode(const Held& held) {
  return "hold " + std::to_string(held.lockedMods) + " " + std::to_string(held.latchedMods) + " " +
         std::to_string(held.lockedGroup) + " " + std::to_string(held.latchedGroup) + " " + (held.locks ? "1" : "0") +
         " " + std::to_string(held.controls) + "\n";
}

std::optional<Held> decode(std::string_view line) {
  constexpr std::string_view kWord = "hold";
  if (!line.starts_with(kWord)) return std::nullopt;
  line.remove_prefix(kWord.size());
  unsigned values[6];
  for (unsigned& value : values) {
    if (!line.starts_with(' ')) return std::nullopt;
    line.remove_prefix(1);
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data()) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  }
  // XKB's modifiers are 8 bits, its groups 0 to 3.
  if (!line.empty() || values[0] > 0xFF || values[1] > 0xFF || values[2] > 3 || values[3] > 3 || values[4] > 1)
    return std::nullopt;
  return Held{values[0], values[1], values[2], values[3], values[4] == 1, values[5]};
}

bool Keeper::start(const std::string& display, Clock::time_point deadline) {
  // Out of the host's process group (a kill of the group must not end the
  // keeper before the host, whose putting back it holds), its first process
  // gone once the one that keeps has started: nothing is left to wait for.
  auto channel = process::start_detached({TAMSEL_KEYBOARD_KEEPER_PATH, display}, deadline);
  if (!channel) return false;
  channel_ = std::move(*channel);
  return true;
}

bool Keeper::hold(const Held& held, const std::string& display, Clock::time_point deadline) {
  // A keeper that ended (the display went away, or it was told to end) is
  // replaced: its channel has hung up.
  if (channel_) {
    pollfd p{channel_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) channel_.reset();
  }
  if (!channel_ && !start(display, deadline)) return false;
  if (say(channel_.get(), encode(held)) && readLine(channel_.get(), deadline) == "held") return true;
  // Given up: nothing is set aside. A keeper that answers late still reads
  // this before our side ends, and puts back nothing it was told.
  say(channel_.get(), "done\n");
  channel_.reset();
  return false;
}

void Keeper::done() {
  if (channel_ && !say(channel_.get(), "done\n")) channel_.reset();
}

}  // namespace keyboard_keeper
