#include "TamselUI/kit/NativeViewSet.hpp"

#include <algorithm>

namespace tamsel_ui {

void NativeViewSet::begin() {
  declared_.clear();
  inUse_.clear();
  repeats_.clear();
}

std::string NativeViewSet::claim(const std::string& key) {
  // Repeats are numbered "key#1", "key#2"…; a number already handed out in this
  // pass (a literal key that looks like one) is skipped, so no two requests of
  // one pass ever share a view. Keys come from host titles.
  int& n = repeats_[key];
  std::string used = n == 0 ? key : key + "#" + std::to_string(n);
  ++n;
  while (inUse_.count(used)) {
    used = key + "#" + std::to_string(n);
    ++n;
  }
  inUse_.insert(used);
  declared_.push_back(used);
  return used;
}

void NativeViewSet::store(const std::string& used, std::shared_ptr<ui::View> view) {
  if (auto parent = parent_.lock()) parent->addSubview(view);
  views_[used] = std::move(view);
}

void NativeViewSet::end() {
  for (auto it = views_.begin(); it != views_.end();) {
    if (inUse_.count(it->first)) {
      ++it;
      continue;
    }
    it->second->removeFromSuperview();
    it = views_.erase(it);
  }
  auto parent = parent_.lock();
  if (!parent) return;
  std::vector<std::shared_ptr<ui::View>> ordered;
  for (const auto& key : declared_)
    if (auto it = views_.find(key); it != views_.end()) ordered.push_back(it->second);
  std::set<const ui::View*> managed;
  for (const auto& v : ordered) managed.insert(v.get());
  std::vector<std::shared_ptr<ui::View>> current, others;
  for (const auto& v : parent->subviews()) (managed.count(v.get()) ? current : others).push_back(v);
  if (current == ordered) return;
  others.insert(others.end(), ordered.begin(), ordered.end());
  parent->setSubviews(others);
}

void NativeViewSet::removeAll() {
  for (const auto& [key, view] : views_) view->removeFromSuperview();
  views_.clear();
  begin();
}

}  // namespace tamsel_ui
