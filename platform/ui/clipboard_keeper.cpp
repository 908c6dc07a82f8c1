#include "platform/ui/clipboard_keeper.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/file/unique_fd.hpp"
#include "common/process/process.hpp"
#include "platform/ui/pasteboard.hpp"

namespace ui::clipboard_keeper {
namespace {

// What the keeper takes on its input: the pasteboard's own read limit, and the
// targets' names.
constexpr std::size_t kInputLimit = ui::Pasteboard::ReadLimits{}.bytes + 1024 * 1024;

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Per target its name, a NUL, the length in 8 bytes (least significant
// first), the bytes.
std::string encode(const Targets& targets) {
  std::string out;
  for (const auto& [target, data] : targets) {
    out += target;
    out += '\0';
    for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((data->size() >> shift) & 0xFF);
    out += *data;
  }
  return out;
}

std::optional<Targets> decode(const std::string& in) {
  Targets targets;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t end = in.find('\0', at);
    if (end == std::string::npos || in.size() - end - 1 < 8) return std::nullopt;
    std::string target = in.substr(at, end - at);
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t{static_cast<unsigned char>(in[end + 1 + i])} << (8 * i);
    at = end + 9;
    if (target.empty() || size > in.size() - at) return std::nullopt;
    targets.emplace_back(std::move(target), std::make_shared<const std::string>(in.substr(at, size)));
    at += size;
  }
  return targets;
}

// Sent without SIGPIPE, should the other side have ended.
bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    int left = millisecondsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  return true;
}

// A line of at most 64 bytes, without its newline.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    int left = millisecondsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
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

// 8 bytes, least significant first.
std::string lengthOf(std::size_t size) {
  std::string out;
  for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out;
}

bool readExactly(int fd, std::string& out, std::size_t size, Clock::time_point deadline) {
  char buffer[65536];
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    int left = millisecondsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool handOff(const Targets& targets, unsigned long from, Clock::time_point deadline,
             const std::function<void(unsigned long)>& announced) {
  // One socket both ways: shut for writing, it ends the keeper's input.
  auto channel = process::start_detached({TAMSEL_CLIPBOARD_KEEPER_PATH, std::to_string(from)}, deadline);
  if (!channel) return false;
  file::UniqueFd ours = std::move(*channel);
  auto window = readLine(ours.get(), deadline);
  if (!window) return false;
  announced(std::strtoul(window->c_str(), nullptr, 10));
  bool sent = writeAll(ours.get(), encode(targets), deadline);
  ::shutdown(ours.get(), SHUT_WR);
  return sent && readLine(ours.get(), deadline) == "owner";
}

std::optional<file::UniqueFd> guard(const Targets& targets, unsigned long from, Clock::time_point deadline) {
  auto channel = process::start_detached({TAMSEL_CLIPBOARD_KEEPER_PATH, "guard", std::to_string(from)}, deadline);
  if (!channel) return std::nullopt;
  file::UniqueFd ours = std::move(*channel);
  // Its window is of no use here: it takes the clipboard only once we are gone.
  if (!readLine(ours.get(), deadline)) return std::nullopt;
  std::string contents = encode(targets);
  if (!writeAll(ours.get(), lengthOf(contents.size()) + contents, deadline) || readLine(ours.get(), deadline) != "held")
    return std::nullopt;
  return ours;
}

void release(file::UniqueFd channel) {
  // A guard that went already needs no word.
  writeAll(channel.get(), "end\n", Clock::now() + std::chrono::seconds(1));
}

std::optional<Targets> readFramedTargets(Clock::time_point deadline) {
  std::string length;
  if (!readExactly(STDIN_FILENO, length, 8, deadline)) return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{static_cast<unsigned char>(length[i])} << (8 * i);
  if (size > kInputLimit) return std::nullopt;
  std::string input;
  if (!readExactly(STDIN_FILENO, input, size, deadline)) return std::nullopt;
  auto targets = decode(input);
  if (!targets || !writeAll(STDOUT_FILENO, "held\n", deadline)) return std::nullopt;
  return targets;
}

TextPrint printOf(std::string_view text) {
  gchar* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
  TextPrint print{text.size(), digest ? digest : ""};
  g_free(digest);
  return print;
}

bool tellKeeper(int channel, unsigned long window) {
  return writeAll(channel, "keeper " + std::to_string(window) + "\n", Clock::now() + std::chrono::seconds(1));
}

bool tellText(int channel, const TextPrint& print) {
  return writeAll(channel, "text " + std::to_string(print.length) + " " + print.digest + "\n",
                  Clock::now() + std::chrono::seconds(1));
}

void hear(Heard& heard) {
  static std::string pending;
  // A word longer than any we say: the starter is not one of ours.
  constexpr std::size_t kWordLimit = 128;
  while (!heard.end && !heard.gone) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    char buffer[512];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) {
      heard.gone = true;
      return;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      heard.gone = true;
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string word = pending.substr(0, end);
      pending.erase(0, end + 1);
      char digest[65] = {};
      unsigned long number = 0;
      char tail = 0;
      if (word == "end") {
        heard.end = true;
        return;
      }
      if (std::sscanf(word.c_str(), "keeper %lu%c", &number, &tail) == 1) {
        heard.keeper = number;
      } else if (std::sscanf(word.c_str(), "text %lu %64[0-9a-f]%c", &number, digest, &tail) == 2 &&
                 std::string_view(digest).size() == 64) {
        heard.texts.push_back({number, digest});
        if (heard.texts.size() > kTextPrints) heard.texts.erase(heard.texts.begin());
      } else {
        heard.gone = true;
        return;
      }
    }
    if (pending.size() > kWordLimit) {
      heard.gone = true;
      return;
    }
  }
}

bool announce(unsigned long window, Clock::time_point deadline) {
  return writeAll(STDOUT_FILENO, std::to_string(window) + "\n", deadline);
}

std::optional<Targets> readTargets() {
  std::string input;
  char buffer[65536];
  while (input.size() <= kInputLimit) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return decode(input);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool starterWaits() {
  // Shut for writing, its side still reads: only its close hangs up ours.
  pollfd p{STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool sayOwner(Clock::time_point deadline) {
  bool said = writeAll(STDOUT_FILENO, "owner\n", deadline);
  // Nothing more is said: the starter is not kept waiting on this side.
  ::close(STDOUT_FILENO);
  return said;
}

}  // namespace ui::clipboard_keeper
