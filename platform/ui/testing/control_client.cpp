#include "platform/ui/testing/control_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ui::test_driver {

ControlClient::ControlClient(const std::string& socketPath, std::chrono::milliseconds patience) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  do {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

nlohmann::json ControlClient::send(const nlohmann::json& command) {
  auto failed = [](const char* why) { return nlohmann::json{{"ok", false}, {"error", why}}; };
  if (fd_ < 0) return failed("not connected");
  const std::string line = command.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("the channel closed");
    done += static_cast<std::size_t>(n);
  }
  std::size_t end;
  while ((end = buffered_.find('\n')) == std::string::npos) {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("the channel closed");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string reply = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return nlohmann::json::parse(reply, nullptr, false);
}

void ControlClient::click(double x, double y) {
  send({{"command", "press"}, {"x", x}, {"y", y}});
  send({{"command", "release"}, {"x", x}, {"y", y}});
}

}  // namespace ui::test_driver
