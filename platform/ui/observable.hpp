#pragma once
// Observable objects: an object announces each change of a published property
// to its observers before the change takes effect, and a published property
// can also be watched for its values. Subscriptions end when their handle is
// cancelled or dropped; observers may subscribe or cancel while being called.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/dispatch/cancellable.hpp"

namespace ui {

// A list of callbacks with cancellable registrations.
template <typename... Args>
class Subject {
 public:
  using Callback = std::function<void(Args...)>;

  Subject() : state_(std::make_shared<State>()) {}
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  [[nodiscard]] dispatch::Cancellable subscribe(Callback callback) {
    auto id = state_->next++;
    state_->callbacks.emplace(id, std::make_shared<Callback>(std::move(callback)));
    std::weak_ptr<State> weak = state_;
    return dispatch::Cancellable([weak, id] {
      if (auto s = weak.lock()) s->callbacks.erase(id);
    });
  }

  void send(Args... args) const {
    // A snapshot: callbacks added during the call wait for the next send, and
    // one cancelled during the call is skipped if it has not run yet.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> snapshot(state_->callbacks.begin(),
                                                                              state_->callbacks.end());
    auto keep = state_;
    for (auto& [id, cb] : snapshot)
      if (keep->callbacks.count(id)) (*cb)(args...);
  }

  size_t subscriberCount() const { return state_->callbacks.size(); }

 private:
  struct State {
    std::map<std::uint64_t, std::shared_ptr<Callback>> callbacks;
    std::uint64_t next = 0;
  };
  std::shared_ptr<State> state_;
};

// Base of models: `objectWillChange` fires before any published property of
// the object changes.
class ObservableObject {
 public:
  virtual ~ObservableObject() = default;
  Subject<>& objectWillChange() { return willChange_; }

 private:
  Subject<> willChange_;
};

// Re-announces every change of `source` as a change of `target` while the
// handle is held; a target that is gone hears nothing. For a model that owns
// other observables (an image store, a sub-model) and redraws with them.
template <typename Target>
[[nodiscard]] dispatch::Cancellable forwardChanges(ObservableObject& source, std::weak_ptr<Target> target) {
  return source.objectWillChange().subscribe([target = std::move(target)] {
    if (auto t = target.lock()) t->objectWillChange().send();
  });
}

// One published property. Setting it announces the object's change first,
// then stores the value, then tells the property's own watchers.
template <typename T>
class Published {
 public:
  explicit Published(ObservableObject& owner, T initial = T{}) : owner_(owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like the value
  const T* operator->() const { return &value_; }

  void set(T value) {
    owner_.objectWillChange().send();
    value_ = std::move(value);
    didSet_.send(value_);
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // Watches the values: the current one at once, then every new one.
  [[nodiscard]] dispatch::Cancellable sink(std::function<void(const T&)> receive) {
    auto cancellable = didSet_.subscribe(receive);
    receive(value_);
    return cancellable;
  }

 private:
  ObservableObject& owner_;
  T value_;
  Subject<const T&> didSet_;
};

}  // namespace ui
