#pragma once
// The cancellation side of one asynchronous operation (a query or an image
// fetch and whoever waits for it). Whoever owns the operation may cancel it
// from any thread; the operation learns of it through a handler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tamsel_ui {

class NativeTask {
 public:
  static std::shared_ptr<NativeTask> make() { return std::make_shared<NativeTask>(); }

  // Any thread. Only the first call runs the handlers, on the calling thread.
  void cancel();
  bool isCancelled() const;

  // Runs `handler` once when the task is cancelled; at once when it already
  // is. The id removes a handler that is no longer needed.
  std::uint64_t onCancel(std::function<void()> handler);
  void removeHandler(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> handlers_;
};

}  // namespace tamsel_ui
