#pragma once
// The recent history list of the main menu, with a favicon for each entry.
// The host sends no favicon addresses with the entries: the model asks, once
// per page address, which favicon belongs to the page, and hands the answers
// to an image store that caches the favicons under the page address.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeQueryState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/ui/image.hpp"

namespace tamsel_ui {

class HistoryState : public NativeQueryState<NativeRecentHistorySnapshot> {
 public:
  static constexpr std::int64_t kRetainedFaviconBytes = 256 * 1024;
  static constexpr std::int64_t kFaviconPixels = 48;

  static std::shared_ptr<HistoryState> make(std::shared_ptr<NativeBridge> bridge,
                                            dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  ~HistoryState() override;

  void connect() override;
  void disconnect(bool clear = false) override;

  // The page's favicon for the background, once it has loaded.
  ui::ImagePtr favicon(const std::string& pageUrl, bool onDark) const;

 private:
  friend class NativeQueryState<NativeRecentHistorySnapshot>;
  HistoryState(std::shared_ptr<NativeBridge> bridge, dispatch::BackgroundPool& pool);

  NativeImageStore& favicons();
  void resolveFavicons(const std::vector<std::string>& pageUrls);
  void startLookup(const std::string& pageUrl);
  void finishLookup(const std::string& pageUrl, const NativeQueryResult<NativeValue>& outcome);
  void loadFavicons();

  dispatch::BackgroundPool& pool_;
  std::shared_ptr<NativeImageStore> favicons_;
  // Page address → the favicon address the host found for it.
  std::map<std::string, std::string> sources_;
  // At most one lookup per page address.
  std::map<std::string, std::shared_ptr<NativeTask>> lookups_;
  // Looked up, with or without a favicon: not asked about again while the
  // address stays listed and the model connected.
  std::set<std::string> settled_;
};

}  // namespace tamsel_ui
