#include "TamselUI/surfaces/settings-options/HistoryState.hpp"

#include <optional>
#include <utility>

namespace tamsel_ui {

std::shared_ptr<HistoryState> HistoryState::make(std::shared_ptr<NativeBridge> bridge, dispatch::BackgroundPool& pool) {
  return makeModel<HistoryState>(std::move(bridge), pool);
}

HistoryState::HistoryState(std::shared_ptr<NativeBridge> bridge, dispatch::BackgroundPool& pool)
    : NativeQueryState(std::move(bridge), "history", "getRecent", false), pool_(pool) {}

HistoryState::~HistoryState() {
  for (auto& [pageUrl, task] : lookups_) task->cancel();
}

NativeImageStore& HistoryState::favicons() {
  if (!favicons_) favicons_ = NativeImageStore::make(bridge(), kRetainedFaviconBytes, bridge()->queue(), pool_);
  return *favicons_;
}

void HistoryState::connect() {
  NativeQueryState::connect();
  auto weak = weakSelf<HistoryState>();
  observations.push_back(favicons().objectWillChange().subscribe([weak] {
    if (auto self = weak.lock()) self->objectWillChange().send();
  }));
  observations.push_back(snapshot.sink([weak](const std::optional<NativeRecentHistorySnapshot>& value) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::string> pageUrls;
    if (value) {
      for (const auto& entry : value->entries) pageUrls.push_back(entry.url);
    }
    self->resolveFavicons(pageUrls);
  }));
  // Runs inside the bridge's own signal dispatch, and replaces the very
  // observer it runs in: the bridge calls a copy, and the model is held here.
  observations.push_back(
      bridge()->observeSignal("history", "cleared", bridge()->scope().profileId, [weak](const NativeValue&) {
        auto self = weak.lock();
        if (!self) return;
        self->disconnect(true);
        self->connect();
      }));
}

void HistoryState::disconnect(bool clear) {
  NativeQueryState::disconnect(clear);
  for (auto& [pageUrl, task] : std::exchange(lookups_, {})) task->cancel();
  settled_.clear();
  if (clear) {
    sources_.clear();
    if (favicons_) favicons_->clear();
  } else if (favicons_) {
    favicons_->suspend();
  }
}

ui::ImagePtr HistoryState::favicon(const std::string& pageUrl, bool onDark) const {
  return favicons_ ? favicons_->image(pageUrl, onDark) : nullptr;
}

void HistoryState::resolveFavicons(const std::vector<std::string>& pageUrls) {
  std::set<std::string> listed(pageUrls.begin(), pageUrls.end());
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    it->second->cancel();
    it = lookups_.erase(it);
  }
  std::erase_if(sources_, [&](const auto& entry) { return !listed.count(entry.first); });
  std::erase_if(settled_, [&](const std::string& pageUrl) { return !listed.count(pageUrl); });
  for (const auto& pageUrl : pageUrls) {
    if (lookups_.count(pageUrl) || settled_.count(pageUrl)) continue;
    startLookup(pageUrl);
  }
  loadFavicons();
}

void HistoryState::startLookup(const std::string& pageUrl) {
  auto task = NativeTask::make();
  lookups_.emplace(pageUrl, task);
  auto weak = weakSelf<HistoryState>();
  bridge()->queue().post([weak, task, pageUrl] {
    auto self = weak.lock();
    if (!self) return;
    auto bridge = self->bridge();
    self.reset();
    bridge->query(
        "profile", "resolveFavicon", {{"pageUrl", pageUrl}, {"discoverOrigin", true}},
        [weak, task, pageUrl](NativeQueryResult<NativeValue> outcome) {
          auto self = weak.lock();
          if (!self || task->isCancelled()) return;
          self->finishLookup(pageUrl, outcome);
        },
        task);
  });
}

void HistoryState::finishLookup(const std::string& pageUrl, const NativeQueryResult<NativeValue>& outcome) {
  lookups_.erase(pageUrl);
  settled_.insert(pageUrl);
  if (outcome && (*outcome)["success"].boolean() == true) {
    if (auto source = (*outcome)["faviconUrl"].string()) {
      sources_.insert_or_assign(pageUrl, *source);
    } else {
      sources_.erase(pageUrl);
    }
  }
  loadFavicons();
}

void HistoryState::loadFavicons() {
  std::vector<NativeImageRequest> requests;
  for (const auto& [pageUrl, source] : sources_) {
    requests.push_back(NativeImageRequest{pageUrl, source, kFaviconPixels, true});
  }
  favicons().load(requests);
}

}  // namespace tamsel_ui
