// Saving the user's pasteboard under a "pb-" token while the host pastes its
// own text through it, and putting it back afterwards.

#include "platform/ui/pasteboard.hpp"
#include "addons/focusreader/src/focusreader.hpp"

namespace focusreader {
namespace {

constexpr std::size_t kSnapshotLimit = 16 * 1024 * 1024;

using Items = std::vector<std::shared_ptr<ui::PasteboardItem>>;

class PasteboardStash {
 public:
  static PasteboardStash& shared() {
    static auto* stash = new PasteboardStash();
    return *stash;
  }
  std::string Store(Items items) {
    std::lock_guard lock(mutex_);
    std::string token = "pb-" + std::to_string(++counter_);
    entries_[token] = std::move(items);
    return token;
  }
  void Put(const std::string& token, Items items) {
    std::lock_guard lock(mutex_);
    entries_[token] = std::move(items);
  }
  std::optional<Items> Take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    Items items = std::move(it->second);
    entries_.erase(it);
    return items;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Items> entries_;
  std::uint64_t counter_ = 0;
};

}  // namespace

long PasteboardChangeCount() { return ui::Pasteboard::general().changeCount(); }

PasteboardSnapshot SnapshotPasteboard() {
  auto& board = ui::Pasteboard::general();
  Items saved;
  std::size_t total = 0;
  bool partial = false;
  for (const auto& item : board.pasteboardItems()) {
    auto copy = std::make_shared<ui::PasteboardItem>();
    bool any = false;
    for (const auto& type : item->types()) {
      if (total > kSnapshotLimit - 1) {
        partial = true;
        break;
      }
      auto data = item->string(type);
      if (!data) continue;
      if (total + data->size() > kSnapshotLimit) {
        partial = true;
        break;
      }
      total += data->size();
      copy->setString(std::move(*data), type);
      any = true;
    }
    if (any) saved.push_back(copy);
    if (partial) break;
  }
  PasteboardSnapshot snapshot;
  snapshot.itemCount = saved.size();
  snapshot.partial = partial;
  snapshot.token = PasteboardStash::shared().Store(std::move(saved));
  snapshot.changeCount = board.changeCount();
  return snapshot;
}

bool RestorePasteboard(const std::string& token) {
  auto items = PasteboardStash::shared().Take(token);
  if (!items) return false;
  auto& board = ui::Pasteboard::general();
  board.clearContents();
  if (items->empty()) return true;
  bool written = board.writeObjects(*items);
  // A refused write must not lose the user's clipboard with it: the copy
  // stays under its token for another try.
  if (!written) PasteboardStash::shared().Put(token, std::move(*items));
  return written;
}

void DiscardPasteboardSnapshot(const std::string& token) { PasteboardStash::shared().Take(token); }

long WritePasteboardText(const std::string& text) {
  auto& board = ui::Pasteboard::general();
  board.clearContents();
  auto item = std::make_shared<ui::PasteboardItem>();
  item->setString(text, ui::pasteboardType::string);
  board.writeObjects({item});
  return board.changeCount();
}

}  // namespace focusreader
