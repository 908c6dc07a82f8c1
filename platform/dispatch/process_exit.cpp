#include "platform/dispatch/process_exit.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace dispatch {

namespace {

struct Watch {
  int fd = -1;
  std::function<void(ProcessExitSource::Task)> post;
  ProcessExitSource::Task handler;
  std::atomic<bool> cancelled{false};
};

// The one watcher of the process: never destroyed, as a source may be
// cancelled by static objects on their way out.
class Watcher {
 public:
  static Watcher& shared() {
    static Watcher* watcher = new Watcher();
    return *watcher;
  }

  std::uint64_t add(std::shared_ptr<Watch> watch) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, watch->fd, &event) != 0) return 0;
    watches_[id] = std::move(watch);
    return id;
  }

  void remove(std::uint64_t id) {
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      watch = std::move(it->second);
      watches_.erase(it);
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch->fd, nullptr);
    }
    ::close(watch->fd);
  }

 private:
  Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 16, -1);
      if (n < 0) continue;  // EINTR
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Watch> watch;
        {
          std::lock_guard lock(mutex_);
          auto it = watches_.find(events[i].data.u64);
          if (it == watches_.end()) continue;  // cancelled meanwhile
          watch = std::move(it->second);
          watches_.erase(it);
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch->fd, nullptr);
        }
        ::close(watch->fd);
        watch->post([watch] {
          if (watch->cancelled.exchange(true)) return;
          auto handler = std::move(watch->handler);
          handler();
        });
      }
    }
  }

  std::mutex mutex_;
  int epoll_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

Cancellable ProcessExitSource::watch(int pidfd, const SerialQueue& queue, Task handler) {
  SerialQueue target = queue;
  return watch(
      pidfd, [target](Task task) mutable { target.post(std::move(task)); }, std::move(handler));
}

Cancellable ProcessExitSource::watch(int pidfd, MainQueue& queue, Task handler) {
  return watch(
      pidfd, [&queue](Task task) { queue.post(std::move(task)); }, std::move(handler));
}

Cancellable ProcessExitSource::watch(int pidfd, std::function<void(Task)> post, Task handler) {
  auto watch = std::make_shared<Watch>();
  watch->fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (watch->fd < 0) return {};
  watch->post = std::move(post);
  watch->handler = std::move(handler);
  std::uint64_t id = Watcher::shared().add(watch);
  if (id == 0) {
    ::close(watch->fd);
    return {};
  }
  std::weak_ptr<Watch> weak = watch;
  return Cancellable([weak, id] {
    if (auto w = weak.lock()) w->cancelled = true;
    Watcher::shared().remove(id);
  });
}

}  // namespace dispatch
