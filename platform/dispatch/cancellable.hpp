#pragma once
// A registration that ends when cancelled or when the handle is dropped,
// whichever comes first, and only once.

#include <functional>
#include <utility>

namespace dispatch {

class Cancellable {
 public:
  Cancellable() = default;
  explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Cancellable(Cancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Cancellable& operator=(Cancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() { cancel(); }

  void cancel() {
    // Taken out first: the cancel function may drop the last owner of this handle.
    if (auto fn = std::exchange(cancel_, nullptr)) fn();
  }
  bool active() const { return static_cast<bool>(cancel_); }
  // Forgets the registration without ending it.
  void release() { cancel_ = nullptr; }

 private:
  std::function<void()> cancel_;
};

}  // namespace dispatch
