// Saving the user's pasteboard under a "pb-" token while the host pastes its
// own text through it, and putting it back afterwards. A snapshot that could
// not copy everything (too much data, or an owner that answers too slowly,
// never, or without end) is partial, and then the user's pasteboard is what
// keeps the contents: the host's write is refused while that snapshot is the
// latest and outstanding, and restoring it leaves an untouched pasteboard
// alone. A restore reports success only for contents that are all back.
//
// The host's own text carries a mark of its own on the pasteboard
// (`ui::pasteboardType::hostText`), so that any process of the addon knows
// it for what it is. While it is on the pasteboard, the user's copy it was
// written over is kept outside the host (`keepIfProcessEnds`), to be put
// back should the host end before its restore.
//
// The exports may be called from Workers beside the host's main thread: one
// call at a time goes through the pasteboard, so that a restore's write and
// its hand-off, or a snapshot and the write after it, see no other call's
// write between them.

#include "platform/ui/pasteboard.hpp"
#include "addons/focusreader/src/focusreader.hpp"

#include <algorithm>
#include <mutex>

namespace focusreader {
namespace {

constexpr std::size_t kSnapshotLimit = 16 * 1024 * 1024;
// How long one snapshot may read another application's contents, node's
// main thread waiting all along.
constexpr std::chrono::milliseconds kSnapshotTime{4000};

using Items = std::vector<std::shared_ptr<ui::PasteboardItem>>;

std::mutex& calls() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

bool carriesHostText(const Items& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const auto& item) { return item->string(ui::pasteboardType::hostText).has_value(); });
}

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
  std::lock_guard serialised(calls());
  auto& board = ui::Pasteboard::general();
  auto& stash = PasteboardStash::shared();
  // The host's own text is never saved, to be put back and handed on past
  // the host's end: a snapshot taken while it is on the pasteboard is one
  // of the user's copy beneath it (none when no copy was made), which a
  // restore always writes back.
  auto beneath = [&](long count) {
    Saved saved = stash.beneath();
    saved.changeCount = -1;
    PasteboardSnapshot snapshot;
    snapshot.itemCount = saved.items.size();
    snapshot.partial = saved.partial;
    snapshot.changeCount = count;
    snapshot.token = stash.store(std::move(saved));
    return snapshot;
  };
  if (long count = board.changeCount(); stash.holdsHostText(count)) return beneath(count);
  Saved saved;
  std::size_t total = 0;
  bool complete = true;
  // The back end stops reading at the limit itself, in bytes and in time;
  // the walk below then finds what it kept within the limit.
  auto items = board.pasteboardItems({kSnapshotLimit, kSnapshotTime}, complete);
  // Text a host carries to another application, by its mark: ours (written
  // since the count was read) stands for the user's copy beneath it, as
  // above; another host's is that host's to put back, and nothing of it is
  // saved here.
  if (carriesHostText(items)) {
    long count = board.changeCount();
    if (stash.holdsHostText(count)) return beneath(count);
    PasteboardSnapshot snapshot;
    snapshot.changeCount = count;
    Saved none;
    none.changeCount = count;
    snapshot.token = stash.store(std::move(none));
    return snapshot;
  }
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

namespace {

// Puts back `saved`, taken from under `token`; leaves it empty once it is
// under its token again.
bool RestoreTaken(const std::string& token, std::optional<Saved>& saved) {
  auto& board = ui::Pasteboard::general();
  // What the copy lacks is still on the pasteboard only while nobody changed
  // it: then it is left as it is, whole.
  if (saved->partial && board.changeCount() == saved->changeCount) return true;
  // A partial copy put back is not what the user had: never a success.
  bool whole = !saved->partial;
  if (saved->items.empty()) {
    board.clearContents();
    // Nothing of the host's is on the pasteboard, nor anything to put back.
    board.stopKeepingIfProcessEnds();
    return whole;
  }
  // While the host holds the user's copy, a guard keeps it too: the one
  // already keeping these contents, or one for them. It ends once the keeper
  // or a clipboard manager holds them (keepBeyondProcess), and not before:
  // a hand-off that fails leaves the copy with the guard, should the host end.
  bool guarded = board.keepIfProcessEnds(saved->items);
  // Without one, contents nobody changed since the snapshot stay with their
  // owner: taken into the host, they would end with it.
  if (!guarded && board.changeCount() == saved->changeCount) return whole;
  bool written = board.replaceContents(saved->items);
  // A refused write must not lose the user's clipboard with it: the copy
  // stays under its token for another try.
  if (!written) {
    PasteboardStash::shared().put(token, std::move(*saved));
    saved.reset();
    return false;
  }
  // The user's copy is what the pasteboard holds now, for a write over it
  // that no snapshot precedes (a Worker's, say) to keep as it would have.
  Saved now = *saved;
  now.changeCount = board.changeCount();
  PasteboardStash::shared().userCopy(now);
  // The user's copy is theirs, not the host's: it outlives the host, as it
  // would have outlived the application they copied it from. Only what was
  // written here is handed on. The hand-off goes on on the pasteboard's own
  // thread; this one is not held for it.
  board.keepBeyondProcess(saved->items);
  return whole;
}

}  // namespace

bool restorePasteboard(const std::string& token) {
  std::lock_guard serialised(calls());
  auto saved = PasteboardStash::shared().Take(token);
  if (!saved) return false;
  try {
    return RestoreTaken(token, saved);
  } catch (...) {
    // Refused part way (a thread or process that a full process limit
    // refused: the write's, the guard's, the hand-off's): the snapshot stays
    // under its token, so that a retry with room back puts the copy back and
    // hands it on, as this one would have.
    if (saved) PasteboardStash::shared().put(token, std::move(*saved));
    throw;
  }
}

void discardPasteboardSnapshot(const std::string& token) {
  std::lock_guard serialised(calls());
  PasteboardStash::shared().Take(token);
}

long writePasteboardText(const std::string& text) {
  std::lock_guard serialised(calls());
  auto& board = ui::Pasteboard::general();
  auto& stash = PasteboardStash::shared();
  // Writing would end the only whole copy of the user's contents.
  if (stash.holdsPartial()) return board.changeCount();
  // What the text goes over is kept outside the host until a restore: the
  // user's copy the latest snapshot saved, while the pasteboard still holds
  // it (or the host's own text written over it already). Contents nobody
  // saved are the host's to lose, and an older copy is not put back over them.
  long count = board.changeCount();
  if (!stash.holdsHostText(count)) {
    Saved beneath = stash.beneath();
    if (beneath.changeCount == count && !beneath.items.empty() && !beneath.partial) {
      // No guard, no write: the user's copy stays with its owner.
      if (!board.keepIfProcessEnds(beneath.items)) return count;
    } else {
      board.stopKeepingIfProcessEnds();
    }
  }
  auto item = std::make_shared<ui::PasteboardItem>();
  item->setString(text, ui::pasteboardType::string);
  // Its mark: every snapshot knows it, whichever process takes it.
  item->setString("", ui::pasteboardType::hostText);
  board.replaceContents({item});
  stash.hostWrote(board.changeCount());
  return board.changeCount();
}

}  // namespace focusreader
