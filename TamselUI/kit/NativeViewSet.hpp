#pragma once
// Keyed reuse of a parent's subviews: an owner rebuilds its content in passes,
// declaring the key of every view it wants in display order; a key seen in an
// earlier pass gets its view back, and views not declared leave at the end.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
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

}  // namespace tamsel_ui
