#pragma once
// One task's work given up from outside: a request whose intercepted HTTP/2
// stream the client reset, or whose connection ended. Whatever the task
// waits on (a dial, a TLS handshake, a write, an answer) registers how to
// close it, and the signal closes it at once, so the descriptors and memory
// it holds go then, not at a deadline. Everything runs on the executor of
// the connection the task belongs to; no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace quillet::network_proxy {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  bool cancelled() const { return cancelled_; }

  // Runs every close still registered, once; later ones run as they are
  // registered.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto closes = std::move(closes_);
    closes_.clear();
    for (auto& [id, close] : closes) close();
  }

  // While it lives, its close runs if the work is given up.
  class Hook {
   public:
    Hook() = default;
    Hook(CancelSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    Hook(Hook&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}
    Hook& operator=(Hook&& other) noexcept {
      if (this != &other) {
        release();
        signal_ = std::exchange(other.signal_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Hook() { release(); }

   private:
    void release() {
      if (signal_) signal_->closes_.erase(id_);
      signal_ = nullptr;
    }
    CancelSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // `close` runs at once when the work was given up already. No signal: a
  // hook that never runs.
  [[nodiscard]] static Hook on_cancel(CancelSignal* signal, std::function<void()> close) {
    if (!signal) return {};
    if (signal->cancelled_) {
      close();
      return {};
    }
    const std::uint64_t id = ++signal->next_id_;
    signal->closes_.emplace(id, std::move(close));
    return Hook(signal, id);
  }

 private:
  bool cancelled_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> closes_;
};

// Whether `signal` (which may be absent) has given the work up.
inline bool given_up(const CancelSignal* signal) { return signal && signal->cancelled(); }

}  // namespace quillet::network_proxy
