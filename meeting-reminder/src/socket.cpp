#include "meeting-reminder/src/socket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/file/private_folder.hpp"
#include "common/file/unique_fd.hpp"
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

common::Result<Listener> listen(const std::string& folder) {
  // Whoever else could rename a folder on the way could put a folder of
  // their own, with a socket of their own, where the host looks for ours.
  // The service binds through the folder it holds, but the host connects by
  // the folder's name: a socket whose named path no address can hold would
  // serve no one. Refused before any folder is made, so a refusal leaves the
  // disk as it found it.
  if (auto named = address_of(folder + "/service.sock"); !named) return common::os_error(named.error());
  auto held = file::open_private_folder(folder, file::MissingFolders::Create);
  if (!held) return std::move(held).error();
  if (::fchmod(held->get(), 0700) != 0) return common::os_error(errno).context(folder);
  // Names are taken in the folder that was checked, wherever it is now.
  const std::string here = "/proc/self/fd/" + std::to_string(held->get());

  // Two instances started together can both find the socket dead; the folder's
  // lock lets exactly one of them go on to replace it.
  file::UniqueFd lock(::openat(held->get(), "service.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return common::os_error(errno).context("service.lock");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return common::os_error(errno == EWOULDBLOCK ? EADDRINUSE : errno).context("service.lock");

  auto address = address_of(here + "/service.sock");
  if (!address) return common::os_error(address.error());
  if (someone_answers(*address)) return common::os_error(EADDRINUSE);
  if (::unlinkat(held->get(), "service.sock", 0) != 0 && errno != ENOENT)
    return common::os_error(errno).context("service.sock");

  file::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::os_error(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(fd.get(), 16) != 0 || ::fchmodat(held->get(), "service.sock", 0600, 0) != 0)
    return common::os_error(errno).context("service.sock");
  struct stat socket_file {};
  if (::fstatat(held->get(), "service.sock", &socket_file, AT_SYMLINK_NOFOLLOW) != 0)
    return common::os_error(errno).context("service.sock");
  return Listener{fd.release(), lock.release(), held->release(), folder, socket_file.st_ino};
}

namespace {

// Whether the host, looking for the service by name, still reaches this
// process's socket: the folder at the name is the one held, and its socket
// the one bound. Otherwise someone moved the folder, or replaced the socket,
// and what the host reaches is theirs.
bool still_in_place(const Listener& listener) {
  struct stat named {
  }, held{}, socket_file{};
  return ::stat(listener.folder.c_str(), &named) == 0 && ::fstat(listener.folder_fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
         ::fstatat(listener.folder_fd, "service.sock", &socket_file, AT_SYMLINK_NOFOLLOW) == 0 &&
         socket_file.st_ino == listener.socket_inode;
}

// Ends the listener's accepting once the folder or its socket moves: the
// folder itself renamed or removed, or its socket removed, renamed or
// replaced. (A folder above it is the user's or root's alone, as `listen`
// checked: only they can move that.)
void watch_in_place(const Listener& listener) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return;
  const std::string held = "/proc/self/fd/" + std::to_string(listener.folder_fd);
  const bool watching =
      ::inotify_add_watch(watch, held.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_DELETE | IN_MOVED_FROM) >= 0;
  if (!watching || !still_in_place(listener)) {
    ::close(watch);
    ::shutdown(listener.fd, SHUT_RDWR);
    return;
  }
  const int listen_fd = listener.fd;
  const Listener copy = listener;
  try {
    std::thread([watch, listen_fd, copy] {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0 || errno == EINTR) {
        if (!still_in_place(copy)) break;
      }
      ::shutdown(listen_fd, SHUT_RDWR);
      ::close(watch);
    }).detach();
  } catch (const std::system_error&) {
    // No watch, no service: a folder moved unseen would leave the host
    // talking to whoever put theirs in its place.
    ::close(watch);
    ::shutdown(listener.fd, SHUT_RDWR);
  }
}

}  // namespace

void serve(Listener listener, Inbox& inbox, const Deadlines& deadlines) {
  watch_in_place(listener);
  // Out of descriptors, accept fails at once while the host's connection
  // waits: the acceptor pauses between tries instead of spinning, and the
  // host is answered once descriptors return.
  net::Acceptor acceptor(listener.fd,
                         {[](int error) { say("accept paused reason=" + std::string(common::os_error_kind(error))); },
                          [] { say("accept resumed"); }, nullptr});
  while (auto accepted = acceptor.next()) {
    const int fd = *accepted;
    if (!still_in_place(listener)) {
      ::close(fd);
      break;
    }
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
  if (!still_in_place(listener)) {
    say("data folder moved");
    inbox.close();
  }
}

}  // namespace meeting_reminder::socket
