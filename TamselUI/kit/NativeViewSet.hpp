#pragma once
// Keyed reuse of a parent's subviews: an owner rebuilds its content in passes,
// declaring the key of every view it wants in display order; a key seen in an
// earlier pass gets its view back, and views not declared leave at the end.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/ui/view.hpp"

namespace tamsel_ui {

class NativeViewSet {
 public:
  explicit NativeViewSet(const std::shared_ptr<ui::View>& parent) : parent_(parent) {}

  void begin();
  // The view kept under `key` when it is a T, else a new one from `make`.
  template <class T, class Make>
  std::shared_ptr<T> view(const std::string& key, Make&& make) {
    std::string used = claim(key);
    if (auto it = views_.find(used); it != views_.end()) {
      if (auto kept = std::dynamic_pointer_cast<T>(it->second)) return kept;
      it->second->removeFromSuperview();
    }
    std::shared_ptr<T> made = make();
    store(used, made);
    return made;
  }
  void end();
  void removeAll();

  // The managed views by their (made-unique) key.
  const std::map<std::string, std::shared_ptr<ui::View>>& views() const { return views_; }

 private:
  // Declares `key` in this pass and answers the key its view is kept under.
  std::string claim(const std::string& key);
  void store(const std::string& used, std::shared_ptr<ui::View> view);

  std::weak_ptr<ui::View> parent_;
  std::map<std::string, std::shared_ptr<ui::View>> views_;
  std::vector<std::string> declared_;
  std::set<std::string> inUse_;
  std::map<std::string, int> repeats_;
};

// Takes out of `views` (a map from key to view) and off screen every view
// whose key `keyOf` gives for no entry of `listed`. The listed keys are looked
// up in a set made once per call, so a pass over N entries costs about N
// steps however many views it keeps: a list the host makes long (tens of
// thousands of tabs) stays linear.
template <typename Views, typename List, typename KeyOf>
void removeUnlistedViews(Views& views, const List& listed, KeyOf keyOf) {
  std::unordered_set<std::string_view> keys;
  keys.reserve(listed.size());
  for (const auto& entry : listed) keys.insert(std::string_view(keyOf(entry)));
  std::erase_if(views, [&](const auto& entry) {
    bool kept = keys.contains(std::string_view(entry.first));
    if (!kept) entry.second->removeFromSuperview();
    return !kept;
  });
}

}  // namespace tamsel_ui
