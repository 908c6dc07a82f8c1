#pragma once
// The default notification centre: named notifications about an object,
// delivered synchronously on the posting thread to every observer of that
// name and object, in the order they registered. The windows post their
// will-close and did-resize notifications here.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ui {

class NotificationCenter {
 public:
  using Token = std::uint64_t;
  using Handler = std::function<void()>;

  static NotificationCenter& defaultCenter();

  // `object` null observes the name from every sender.
  Token addObserver(std::string name, const void* object, Handler handler);
  void removeObserver(Token token);
  // Observers added or removed by a handler take effect for later posts.
  void post(const std::string& name, const void* object);
  std::size_t observerCount() const { return observers_.size(); }
  void removeAllForTesting() { observers_.clear(); }

 private:
  struct Entry {
    std::string name;
    const void* object;
    Handler handler;
  };
  std::map<Token, Entry> observers_;
  Token next_ = 1;
};

}  // namespace ui
