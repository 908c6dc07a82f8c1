#include "platform/ui/notification_center.hpp"

#include <vector>

namespace ui {

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Handler handler) {
  Token token = next_++;
  observers_.emplace(token, Entry{std::move(name), object, std::move(handler)});
  return token;
}

void NotificationCenter::removeObserver(Token token) { observers_.erase(token); }

void NotificationCenter::post(const std::string& name, const void* object) {
  std::vector<Token> matching;
  for (auto& [token, e] : observers_)
    if (e.name == name && (!e.object || e.object == object)) matching.push_back(token);
  for (auto token : matching) {
    // An earlier handler may have removed this one.
    auto it = observers_.find(token);
    if (it == observers_.end()) continue;
    auto handler = it->second.handler;
    handler();
  }
}

}  // namespace ui
