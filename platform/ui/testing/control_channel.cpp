#include "platform/ui/testing/control_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <system_error>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/testing/driver_commands.hpp"

namespace ui::test_driver {
namespace {

std::int64_t realNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Point pointOf(const nlohmann::json& c) { return {c.at("x").get<double>(), c.at("y").get<double>()}; }

EventPhase phaseOf(const nlohmann::json& c, const char* key) {
  if (!c.contains(key)) return EventPhase::none;
  auto phase = phaseNamed(c.at(key).get<std::string>());
  if (!phase) throw std::invalid_argument(std::string("unknown ") + key);
  return *phase;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlChannel::ControlChannel(const std::string& socketPath, Extras extras)
    : clock_(std::make_shared<dispatch::ManualClock>(dispatch::systemClock()->now())),
      clockOrigin_(clock_->now()),
      wallOriginMs_(realNowMs()),
      extras_(std::move(extras)) {
  dispatch::MainQueue::main().setClock(clock_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) throw std::system_error(ENAMETOOLONG, std::generic_category());
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "control socket");
  ::unlink(socketPath.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 4) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(listener_);
    throw std::system_error(e, std::generic_category(), "control socket");
  }
  thread_ = std::thread([this] { serve(); });
}

ControlChannel::~ControlChannel() {
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::int64_t ControlChannel::nowMs() const {
  // Rounded, not truncated: the clock counts seconds in a double, and 90 s
  // moved from an origin that is no whole number reads as 89.999999….
  return wallOriginMs_ + std::llround((clock_->now() - clockOrigin_) * 1000.0);
}

void ControlChannel::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    converse(fd);
    ::close(fd);
  }
}

// One connection: a reply for every line until the test hangs up.
void ControlChannel::converse(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      nlohmann::json reply;
      try {
        reply = answer(nlohmann::json::parse(buffer.substr(0, end)));
      } catch (const std::exception& e) { reply = {{"ok", false}, {"error", e.what()}}; }
      buffer.erase(0, end + 1);
      if (!writeAll(fd, reply.dump() + "\n")) return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json ControlChannel::answer(const nlohmann::json& command) {
  const std::string name = command.at("command").get<std::string>();
  if (name == "applicationExists") return {{"ok", true}, {"exists", Application::isCreated()}};
  // Everything else touches the user interface: it runs on the main queue.
  auto task = std::make_shared<std::packaged_task<nlohmann::json()>>([this, name, command]() -> nlohmann::json {
    if (name == "movePointer") {
      pointer().move(pointOf(command));
    } else if (name == "press") {
      pointer().press(pointOf(command));
    } else if (name == "release") {
      pointer().release(pointOf(command));
    } else if (name == "scroll") {
      ScrollInput input;
      input.dx = command.value("dx", 0.0);
      input.dy = command.value("dy", 0.0);
      input.phase = phaseOf(command, "phase");
      input.momentumPhase = phaseOf(command, "momentumPhase");
      input.natural = command.value("natural", false);
      if (command.contains("time")) input.time = command.at("time").get<double>();
      pointer().scroll(pointOf(command), input);
    } else if (name == "setScreens") {
      Screen::setScreens(screensFromJson(command.at("screens")));
    } else if (name == "advanceClock") {
      clock_->advance(command.at("seconds").get<double>());
    } else if (name == "windows") {
      return {{"ok", true},
              {"windows", dumpWindows(extras_)},
              {"activationPolicy", static_cast<int>(Application::shared().activationPolicy())},
              {"time", dispatch::MainQueue::main().now()}};
    } else if (name == "renderWindow") {
      auto all = windowsInOrder();
      const auto index = command.at("index").get<std::size_t>();
      if (index >= all.size()) throw std::out_of_range("no such window");
      RenderOptions options;
      options.scale = command.value("scale", 1.0);
      return {{"ok", true},
              {"written", renderWindowToPng(*all[index], command.at("path").get<std::string>(), options)}};
    } else {
      throw std::invalid_argument("unknown command " + name);
    }
    return {{"ok", true}};
  });
  auto result = task->get_future();
  dispatch::MainQueue::main().post([task] { (*task)(); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return {{"ok", false}, {"error", "the main queue did not run the command"}};
  return result.get();
}

}  // namespace ui::test_driver
