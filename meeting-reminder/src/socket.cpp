#include "meeting-reminder/src/socket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/net/accept.hpp"
#include "common/text/utf8.hpp"

namespace meeting_reminder::socket {

namespace {

constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kLongestLine = 4096;

common::Result<sockaddr_un, int> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return EINVAL;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether a live instance accepts on `path`; the probe sends nothing.
bool someone_answers(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

void set_timeout(int fd, int option, std::chrono::microseconds remaining) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(remaining.count() % 1'000'000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no timeout at all
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string buffer;
  while (true) {
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return std::nullopt;
    set_timeout(fd, SO_RCVTIMEO, remaining);
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (auto feed = buffer.find('\n'); feed != std::string::npos) {
      if (feed > kLongestLine) return std::nullopt;
      buffer.resize(feed);
      if (!utf8::valid(buffer)) return std::nullopt;
      return buffer;
    }
    if (buffer.size() > kLongestLine) return std::nullopt;
  }
}

}  // namespace

common::Result<Listener, int> listen(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec.value();
  if (::chmod(folder.c_str(), 0700) != 0) return errno;

  // Two instances started together can both find the socket dead; the folder's
  // lock lets exactly one of them go on to replace it.
  const std::string lock_path = (std::filesystem::path(folder) / "service.lock").string();
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return errno;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    return err == EWOULDBLOCK ? EADDRINUSE : err;
  }
  auto fail = [lock_fd](int err) {
    ::close(lock_fd);
    return err;
  };

  const std::string path = (std::filesystem::path(folder) / "service.sock").string();
  auto address = address_of(path);
  if (!address) return fail(address.error());
  if (someone_answers(*address)) return fail(EADDRINUSE);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 || ::listen(fd, 16) != 0 ||
      ::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return Listener{fd, lock_fd};
}

void serve(Listener listener, Inbox& inbox, const Deadlines& deadlines) {
  // Out of descriptors, accept fails at once while the host's connection
  // waits: the acceptor pauses between tries instead of spinning, and the
  // host is answered once descriptors return.
  net::Acceptor acceptor(listener.fd,
                         {[](int error) { say("accept paused reason=" + std::string(common::os_error_kind(error))); },
                          [] { say("accept resumed"); }, nullptr});
  while (auto accepted = acceptor.next()) {
    const int fd = *accepted;
    auto line = read_line(fd, deadlines.read);
    auto reply = service::answer(line, inbox, deadlines.service);
    if (!reply) {
      ::close(fd);
      ::close(listener.fd);
      return;
    }
    std::string text = protocol::to_line(*reply);
    text += '\n';
    set_timeout(fd, SO_SNDTIMEO, deadlines.write);
    [[maybe_unused]] auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // The listener can accept nothing any more.
  ::close(listener.fd);
}

}  // namespace meeting_reminder::socket
