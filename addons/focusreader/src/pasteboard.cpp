// Saving the user's pasteboard under a "pb-" token while the host pastes its
// own text through it, and putting it back afterwards. A snapshot that could
// not copy everything (too much data, or an owner that answers too slowly,
// never, or without end) is partial, and then the user's pasteboard is what
// keeps the contents: the host's write is refused while that snapshot is the
// latest and outstanding, and restoring it leaves an untouched pasteboard
// alone. A restore reports success only for contents that are all back.

#include "platform/ui/pasteboard.hpp"
#include "addons/focusreader/src/focusreader.hpp"

namespace focusreader {
namespace {

constexpr std::size_t kSnapshotLimit = 16 * 1024 * 1024;
// How long one snapshot may read another application's contents, node's
// main thread waiting all along.
constexpr std::chrono::milliseconds kSnapshotTime{4000};

using Items = std::vector<std::shared_ptr<ui::PasteboardItem>>;

struct Saved {
  Items items;
  bool partial = false;
  long changeCount = 0;  // the pasteboard's when the copy was made
};

class PasteboardStash {
 public:
  static PasteboardStash& shared() {
    static auto* stash = new PasteboardStash();
    return *stash;
  }
  std::string store(Saved saved) {
    std::lock_guard lock(mutex_);
    std::string token = "pb-" + std::to_string(++counter_);
    latestPartial_ = saved.partial ? token : "";
    entries_[token] = std::move(saved);
    return token;
  }
  void put(const std::string& token, Saved saved) {
    std::lock_guard lock(mutex_);
    entries_[token] = std::move(saved);
  }
  std::optional<Saved> Take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    Saved saved = std::move(it->second);
    entries_.erase(it);
    return saved;
  }
  // The host's own text is on the pasteboard while its change count is the
  // one its write left.
  void hostWrote(long changeCount) {
    std::lock_guard lock(mutex_);
    hostCount_ = changeCount;
  }
  bool holdsHostText(long changeCount) {
    std::lock_guard lock(mutex_);
    return hostCount_ == changeCount;
  }
  // The user's contents as last copied, beneath whatever the host writes.
  void userCopy(const Saved& saved) {
    std::lock_guard lock(mutex_);
    beneath_ = saved;
  }
  Saved beneath() {
    std::lock_guard lock(mutex_);
    return beneath_;
  }
  // The latest snapshot is partial and has been neither restored nor discarded.
  bool holdsPartial() {
    std::lock_guard lock(mutex_);
    return !latestPartial_.empty() && entries_.count(latestPartial_) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Saved> entries_;
  std::string latestPartial_;
  std::uint64_t counter_ = 0;
  long hostCount_ = -1;
  Saved beneath_;
};

}  // namespace

long pasteboardChangeCount() { return ui::Pasteboard::general().changeCount(); }

PasteboardSnapshot snapshotPasteboard() {
  auto& board = ui::Pasteboard::general();
  auto& stash = PasteboardStash::shared();
  // The host's own text is never saved, to be put back and handed on past
  // the host's end: a snapshot taken while it is on the pasteboard is one
  // of the user's copy beneath it (none when no copy was made), which a
  // restore always writes back.
  if (long count = board.changeCount(); stash.holdsHostText(count)) {
    Saved saved = stash.beneath();
    saved.changeCount = -1;
    PasteboardSnapshot snapshot;
    snapshot.itemCount = saved.items.size();
    snapshot.partial = saved.partial;
    snapshot.changeCount = count;
    snapshot.token = stash.store(std::move(saved));
    return snapshot;
  }
  Saved saved;
  std::size_t total = 0;
  bool complete = true;
  // The back end stops reading at the limit itself, in bytes and in time;
  // the walk below then finds what it kept within the limit.
  const auto& items = board.pasteboardItems({kSnapshotLimit, kSnapshotTime}, complete);
  bool partial = !complete;
  for (const auto& item : items) {
    auto copy = std::make_shared<ui::PasteboardItem>();
    bool any = false;
    bool stop = false;
    for (const auto& type : item->types()) {
      if (total > kSnapshotLimit - 1) {
        stop = true;
        break;
      }
      auto data = item->string(type);
      if (!data) continue;
      if (total + data->size() > kSnapshotLimit) {
        stop = true;
        break;
      }
      total += data->size();
      copy->setString(std::move(*data), type);
      any = true;
    }
    if (any) saved.items.push_back(copy);
    if (stop) {
      partial = true;
      break;
    }
  }
  PasteboardSnapshot snapshot;
  snapshot.itemCount = saved.items.size();
  snapshot.partial = partial;
  snapshot.changeCount = board.changeCount();
  saved.partial = partial;
  saved.changeCount = snapshot.changeCount;
  stash.userCopy(saved);
  snapshot.token = stash.store(std::move(saved));
  return snapshot;
}

bool restorePasteboard(const std::string& token) {
  auto saved = PasteboardStash::shared().Take(token);
  if (!saved) return false;
  auto& board = ui::Pasteboard::general();
  // What the copy lacks is still on the pasteboard only while nobody changed
  // it: then it is left as it is, whole.
  if (saved->partial && board.changeCount() == saved->changeCount) return true;
  // A partial copy put back is not what the user had: never a success.
  bool whole = !saved->partial;
  board.clearContents();
  if (saved->items.empty()) return whole;
  bool written = board.writeObjects(saved->items);
  // A refused write must not lose the user's clipboard with it: the copy
  // stays under its token for another try.
  if (!written) PasteboardStash::shared().put(token, std::move(*saved));
  // The user's copy is theirs, not the host's: it outlives the host, as it
  // would have outlived the application they copied it from. The hand-off
  // goes on on the pasteboard's own thread; this one is not held for it.
  if (written) board.keepBeyondProcess();
  return written && whole;
}

void discardPasteboardSnapshot(const std::string& token) { PasteboardStash::shared().Take(token); }

long writePasteboardText(const std::string& text) {
  auto& board = ui::Pasteboard::general();
  // Writing would end the only whole copy of the user's contents.
  if (PasteboardStash::shared().holdsPartial()) return board.changeCount();
  board.clearContents();
  auto item = std::make_shared<ui::PasteboardItem>();
  item->setString(text, ui::pasteboardType::string);
  board.writeObjects({item});
  PasteboardStash::shared().hostWrote(board.changeCount());
  return board.changeCount();
}

}  // namespace focusreader
