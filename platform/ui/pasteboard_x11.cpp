#include "platform/ui/pasteboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file/unique_fd.hpp"
#include "platform/ui/clipboard_keeper.hpp"
#include "platform/x11/client_process.hpp"

namespace ui {
namespace {

// Larger data is served in pieces of this size (the INCR protocol).
constexpr std::size_t kChunk = 256 * 1024;
constexpr const char* kTextTarget = "UTF8_STRING";
// How long handing the contents to a clipboard manager or a keeper may take:
// the manager reads them all from us meanwhile.
constexpr std::chrono::milliseconds kHandOffTime{4000};
// The property on the window a host writes its own text from: a live
// host's text is served from a window that carries it (the window, and the
// ownership, end with the host's connection), and a mark served from any
// other window is some host's text kept by a program that is no host.
constexpr const char* kHostWindowProperty = "TAMSEL_HOST";
// How often a guard takes the clipboard back from programs that re-offer its
// starter's text after the starter's end.
constexpr int kRetakes = 8;

// A lost server must not end the process, as Xlib's default handler does:
// the connection is marked dead and the pasteboard reads as empty.
int QuietIOError(Display*) { return 0; }
// An owner may name atoms that do not exist, or go away mid-read: the
// request that meets it fails, not the process.
int QuietError(Display*, XErrorEvent*) { return 0; }
void MarkDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// The program a process runs; empty when it cannot be told.
std::string programOf(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : path.string();
}

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                 // format 8
  std::vector<unsigned long> longs;  // format 32 (atoms, sizes)
};

// One read of the owner's contents: the bytes it may still keep, and when it
// must be over. `stopped` tells that something was left unread.
struct Budget {
  std::size_t bytes = 0;
  std::chrono::steady_clock::time_point deadline;
  bool stopped = false;
};

enum class PropertyRead { read, failed, tooLarge };

// What the clipboard's owner offers, by its TARGETS: nothing but the
// protocol's own targets, a live host's text (by its mark, from a host's
// window), the guard's starter's own text served by another program, marked
// or not (by its text, where that program took the clipboard as an owner's
// end left it), a copy of anything else, or it could not be told in
// time (refused, too late, too long). A mark from a window that is no live
// host's (`strayHostText`) counts as nothing: no copy of the user's.
enum class Offer { nothing, hostText, strayHostText, starterText, copy, unread };

// Reads and deletes the property, giving up once it holds more than `limit`
// bytes (format 32 items count their 4 bytes on the wire).
PropertyRead ReadProperty(Display* d, ::Window w, Atom property, std::size_t limit, Property& out) {
  long offset = 0;
  unsigned long after = 0;
  PropertyRead result = PropertyRead::read;
  do {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, offset, 1 << 18, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      result = PropertyRead::failed;
      break;
    }
    out.type = type;
    out.format = format;
    if (format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      out.longs.insert(out.longs.end(), longs, longs + count);
      offset += static_cast<long>(count);
    } else if (format != 0) {
      std::size_t bytes = count * static_cast<std::size_t>(format / 8);
      out.bytes.append(reinterpret_cast<char*>(data), bytes);
      offset += static_cast<long>(bytes / 4);
    }
    if (data) XFree(data);
    if (type == None) break;
    if (out.bytes.size() + out.longs.size() * 4 > limit) {
      result = PropertyRead::tooLarge;
      break;
    }
  } while (after > 0);
  XDeleteProperty(d, w, property);
  return result;
}

// What we own: the types in order, each with its bytes.
struct Owned {
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> entries;
};

struct Transfer {
  ::Window requestor;
  Atom property;
  Atom target;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
};

class X11Clipboard : public Pasteboard::Backend, public std::enable_shared_from_this<X11Clipboard> {
 public:
  static std::shared_ptr<X11Clipboard> open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    static std::once_flag threads;
    std::call_once(threads, [] {
      XInitThreads();
      XSetIOErrorHandler(QuietIOError);
      XSetErrorHandler(QuietError);
    });
    auto clipboard = std::shared_ptr<X11Clipboard>(new X11Clipboard());
    if (!clipboard->connect(name)) return nullptr;
    clipboard->thread_ = std::thread([raw = clipboard.get()] { raw->serve(); });
    return clipboard;
  }

  long changeCount() override { return count_; }

  long clearContents() override {
    takeOwnership(std::make_shared<Owned>());
    return count_;
  }

  bool writeObjects(const Pasteboard::Items& items) override {
    auto owned = ownedOf(items);
    // The guard learns of the host's own text before anyone can read it: a
    // program that re-offers it (a clipboard history tool, with its mark or
    // without) is known by it, and the host's text does not outlive the
    // host through it. The window is marked a host's before it owns the text.
    if (carriesHostText(*owned)) {
      markHostWindow();
      tellGuardOfText(*owned);
    }
    return takeOwnership(owned);
  }

  // Writing replaces what we owned already: one change of owner, never an
  // empty clipboard between.
  bool replaceContents(const Pasteboard::Items& items) override { return writeObjects(items); }

  Pasteboard::Items readItems(const Pasteboard::ReadLimits& limits, bool& complete) override {
    Pasteboard::Items items;
    complete = true;
    if (dead_) return items;
    std::shared_ptr<const Owned> owned;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
    }
    auto item = std::make_shared<PasteboardItem>();
    if (owned) {
      for (const auto& [target, data] : owned->entries) item->setString(*data, typeFor(target));
    } else {
      Budget budget{limits.bytes, std::chrono::steady_clock::now() + limits.time};
      readFromOwner(*item, budget);
      complete = !budget.stopped;
    }
    if (!item->types().empty()) items.push_back(item);
    return items;
  }

  // The hand-off runs on a thread of its own: the caller is never held while
  // a manager answers or a keeper starts. True once the keeper holds the
  // contents or a manager has been asked to save them. A newer write ends a
  // hand-off still waiting for a manager (whatever we own now is no longer
  // what was to be kept), and waits for one handing to the keeper, which
  // takes the clipboard only from us.
  //
  // Only `written` is handed on, and only while it is what we own: another
  // thread's write since (the host's own text) makes the hand-off give up.
  // Once the keeper or a manager holds them, the guard (keepIfProcessEnds)
  // has nothing left to keep and ends, unless it was asked to keep anything
  // since; a hand-off that fails leaves it running.
  bool keepBeyondProcess(const Pasteboard::Items& written) override {
    auto wanted = ownedOf(written);
    if (carriesHostText(*wanted)) return false;
    std::shared_ptr<const Owned> owned;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
    }
    if (dead_ || !owned || owned->entries.empty() || !sameContents(*owned, *wanted)) return false;
    std::uint64_t claim = 0;
    {
      std::lock_guard lock(guardMutex_);
      claim = guardClaims_;
    }
    std::unique_lock lock(handOffMutex_);
    toKeep_ = owned;
    toKeepClaim_ = claim;
    if (!handOffThread_.joinable()) {
      handOffThread_ = std::thread([raw = this] { raw->handOffLoop(); });
      // A host that ends on its own right after a restore still hands its
      // copy on: the process waits for the hand-off under way at its end.
      static X11Clipboard* waited = this;
      waited = this;
      std::atexit([] { waited->awaitHandOff(); });
    }
    handOffWake_.notify_all();
    // A signal ends the process without its exit handlers: the contents are
    // with the keeper, or a manager has them to save, before the caller goes
    // on. Only a manager's answer is not waited for.
    handOffDone_.wait_for(lock, kHandOffTime * 2, [&] { return dead_ || toKeep_ != owned || askedManager_ == owned; });
    return !dead_ && (kept_ == owned || askedManager_ == owned);
  }

  // The contents we are about to write over go to a guard of our own, which
  // puts them back should this process end while its window owns the
  // clipboard (with what we wrote over them). One guard at a time: the same
  // contents keep the one that runs.
  bool keepIfProcessEnds(const Pasteboard::Items& beneath) override {
    auto wanted = ownedOf(beneath);
    if (dead_ || wanted->entries.empty() || carriesHostText(*wanted)) return false;
    std::lock_guard lock(guardMutex_);
    ++guardClaims_;
    if (guard_ && guarded_ && sameContents(*guarded_, *wanted)) return true;
    if (guard_) clipboard_keeper::release(std::move(*guard_));
    guard_.reset();
    guarded_.reset();
    auto channel =
        clipboard_keeper::guard(wanted->entries, ownerWindow_, std::chrono::steady_clock::now() + kHandOffTime);
    if (!channel) return false;
    // The host's texts written before this guard, which may be on the clipboard still.
    for (const auto& print : hostTexts_) clipboard_keeper::tellText(channel->get(), print);
    guard_ = std::move(channel);
    guarded_ = wanted;
    return true;
  }

  void markHostWindow() {
    std::call_once(hostMarked_, [&] {
      Atom property = XInternAtom(owner_, kHostWindowProperty, False);
      unsigned long pid = static_cast<unsigned long>(::getpid());
      XChangeProperty(owner_, ownerWindow_, property, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      XFlush(owner_);
    });
  }

  void tellGuardOfText(const Owned& owned) {
    auto text = std::find_if(owned.entries.begin(), owned.entries.end(),
                             [](const auto& entry) { return entry.first == kTextTarget; });
    if (text == owned.entries.end()) return;
    auto print = clipboard_keeper::printOf(*text->second);
    std::lock_guard lock(guardMutex_);
    std::erase(hostTexts_, print);
    hostTexts_.push_back(print);
    if (hostTexts_.size() > clipboard_keeper::kTextPrints) hostTexts_.erase(hostTexts_.begin());
    if (guard_) clipboard_keeper::tellText(guard_->get(), print);
  }

  void stopKeepingIfProcessEnds() override {
    std::lock_guard lock(guardMutex_);
    ++guardClaims_;
    if (guard_) clipboard_keeper::release(std::move(*guard_));
    guard_.reset();
    guarded_.reset();
  }

  // The guard's side: holds what its input holds and, once the starter has
  // gone without saying "end", owns the clipboard with it where that
  // replaces nobody's copy. It follows every owner of the clipboard (XFixes
  // tells each change, and a client's end) and knows each by its TARGETS:
  // a live host's text (marked `hostText`, from a window its host marked;
  // the starter's window is the starter's own), the user's copy with the
  // starter's keeper (its window, told before the keeper could take the
  // clipboard), the starter's own text re-offered by another program, with
  // its mark or without (a clipboard history tool answering an owner's
  // end: known by its text's length and digest, which the starter told,
  // where it took the clipboard as that end left it), a copy, or nothing (a mark
  // served by a program that is no host among it: some ended host's text).
  // It takes the clipboard only where a host's text was the last thing on
  // it and nothing else is now, or the starter's text still is: the
  // starter's client (or its keeper's) ended while its window owned it,
  // another host's text gave way to nothing (that host's restore, having
  // saved nothing of ours, clears it), or another program serves the
  // starter's text after the starter's end. While another host's text owns
  // it, the guard waits for what that host leaves there, however long: the
  // user's copy is nowhere else to be put back from. Anything else, an
  // owner that could not be read in time among them, is a copy made since,
  // and the guard ends: what the user copied last is never replaced by the
  // older copy, not even where its program has closed and left the
  // clipboard empty.
  static int guard(::Window from) {
    auto clipboard = detachAndOpen();
    if (!clipboard) return 1;
    // A connection of its own for the owner's changes: reading the owner's
    // targets takes the reader's events.
    Display* watch = XOpenDisplay(nullptr);
    if (!watch) return 1;
    XSetIOErrorExitHandler(watch, MarkDead, &clipboard->dead_);
    int fixesEvent = 0, fixesError = 0;
    if (!XFixesQueryExtension(watch, &fixesEvent, &fixesError)) return 1;
    XFixesSelectSelectionInput(watch, DefaultRootWindow(watch), clipboard->clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Every change of owner from here on is heard: the owner now is where it starts.
    ::Window owner = XGetSelectionOwner(watch, clipboard->clipboard_);
    auto deadline = std::chrono::steady_clock::now() + kHandOffTime;
    if (!clipboard_keeper::announce(clipboard->ownerWindow_, deadline)) return 1;
    auto targets = clipboard_keeper::readFramedTargets(deadline);
    if (!targets || targets->empty()) return 1;
    auto owned = std::make_shared<Owned>();
    owned->entries = std::move(*targets);
    // Hosts run the starter's program: asked while the starter lives.
    clipboard->hostProgram_ = programOf(x11_clients::processOf(watch, from));
    // What the starter said: its keeper's window, its texts, its end.
    clipboard_keeper::Heard heard;
    // The starter's window, until another owner follows it after the
    // starter's end: the server may give its ids to a later client.
    ::Window starter = from;
    auto ours = [&](::Window window) {
      return window != None && (window == starter || window == static_cast<::Window>(heard.keeper));
    };
    // Whether the last thing the clipboard held was a host's text (else a
    // copy), whether it holds nothing now, and whether another program
    // serves the starter's text. It starts on the copy the starter is about
    // to write over.
    bool lastHostText = owner != None && owner == starter;
    bool empty = false;
    bool reoffered = false;
    bool stray = false;  // the owner serves some host's marked text, and is no live host
    // Whether the owner now took the clipboard as a re-offer of the
    // starter's text at its end may be: where the end of an owner serving
    // that text (the starter's window, its keeper's, a program serving it
    // again) left the clipboard without owner, or the starter's window
    // still owned it, the starter gone, or stamped no later than that end
    // (a program answering the end with the end's own time, which the
    // server lets through only where our take came in the same
    // millisecond). Only such an owner's text is weighed against the
    // starter's: whoever took the clipboard from a live owner (from the
    // user's copy put back above all) or after a copy's end made a copy of
    // its own, whatever its text. Who takes the clipboard from the live
    // starter's own window takes the starter's text as it stands (a manager
    // keeping every copy alive): weighed too, so it cannot outlive the
    // starter. The server's time wraps: compared as a difference.
    bool followsEnd = false;
    bool leftByStarterText = false;  // the clipboard is empty, the starter's text the last on it
    std::optional<Time> ended;       // the server's time of the latest such end
    auto judge = [&](::Window now) {
      clipboard_keeper::hear(heard);
      empty = false;
      reoffered = false;
      stray = false;
      if (ours(now)) {
        lastHostText = true;
        return;
      }
      static const std::vector<clipboard_keeper::TextPrint> none;
      switch (now == None ? Offer::nothing : clipboard->ownerOffers(kHandOffTime, followsEnd ? heard.texts : none)) {
        case Offer::nothing: empty = true; break;
        case Offer::strayHostText: empty = stray = true; break;
        case Offer::hostText: lastHostText = true; break;
        case Offer::starterText: lastHostText = reoffered = true; break;
        case Offer::copy:
        case Offer::unread: lastHostText = false; break;
      }
    };
    // The changes the server has told of: each owner but the latest can no
    // longer be asked what it offered, and counts as a copy, unless it was
    // the starter's window (or its keeper's), the latest's (one client
    // writing twice), or the one judged last writing again (a host clearing
    // its text, then ending): what that left is what is there now.
    ::Window judged = owner;
    auto follow = [&] {
      std::vector<::Window> owners;
      std::vector<Time> times;  // each owner's own time for its take, or its end's
      while (XPending(watch) > 0) {
        XEvent event;
        XNextEvent(watch, &event);
        if (event.type != fixesEvent + XFixesSelectionNotify) continue;
        auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        if (notify.selection != clipboard->clipboard_) continue;
        // A client's end names no owner: the clipboard has none then.
        bool set = notify.subtype == XFixesSetSelectionOwnerNotify;
        owners.push_back(set ? notify.owner : None);
        times.push_back(set ? notify.selection_timestamp : notify.timestamp);
      }
      if (owners.empty()) return false;
      // The starter tells of its keeper before the keeper can take the
      // clipboard: heard before the owners are judged.
      clipboard_keeper::hear(heard);
      for (std::size_t i = 0; i + 1 < owners.size(); ++i)
        if (owners[i] != None && owners[i] != owners.back() && owners[i] != judged) lastHostText = ours(owners[i]);
      ::Window before = owner;
      bool held = owner != None && (ours(owner) || reoffered);
      bool left = owner == None && leftByStarterText;
      for (std::size_t i = 0; i < owners.size(); ++i) {
        if (owners[i] == None) {
          left = held;
          held = false;
          if (left) ended = times[i];
        } else {
          if (i + 1 == owners.size())
            followsEnd = left || (ours(before) && heard.gone) || (before != None && before == starter) ||
                         (ended && static_cast<std::int32_t>(static_cast<std::uint32_t>(times[i] - *ended)) <= 0);
          held = ours(owners[i]);
          left = false;
        }
        before = owners[i];
      }
      leftByStarterText = left;
      owner = owners.back();
      judge(owner);
      if (owner != None) judged = owner;
      return true;
    };
    std::optional<std::chrono::steady_clock::time_point> gone;  // when the starter's side ended
    while (true) {
      clipboard_keeper::hear(heard);
      follow();
      if (heard.end) return 0;
      if (heard.gone && !gone) gone = std::chrono::steady_clock::now();
      if (gone) {
        auto waited = std::chrono::steady_clock::now() - *gone;
        if (ours(owner)) {
          // The server tells of its client's end soon; it is not waited for
          // without end. The keeper serves the copy for as long as it owns it.
          if (waited > kHandOffTime) return 0;
        } else {
          starter = None;
          if (!lastHostText) return 0;
          if (empty) {
            // Whatever the server has told of since is judged first, and the
            // owner asked again: a host that cleared the clipboard writes
            // its text or its copy next, and the server's word of that may
            // come later than the owner's.
            XSync(watch, False);
            if (!follow()) judge(owner);
            if (lastHostText && empty && clipboard->takeFrom(owner, owned)) break;
          }
          // The starter's text served by another program after the starter's
          // end: taken from it, as from the starter's own window.
          if (reoffered && !ours(owner) && clipboard->takeFrom(owner, owned)) break;
          // Another host's text is waited for as long as it stays: that
          // host saved nothing of ours (the text beneath its own was a
          // host's) and puts back nothing, so the user's copy is ours to put
          // back once it gives way. It stays no longer than its host's
          // connection, which owns it.
        }
      }
      pollfd fds[2] = {{ConnectionNumber(watch), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      ::poll(fds, gone ? 1 : 2, gone ? 100 : -1);
      if (clipboard->dead_) return 1;
    }
    // Served until another client takes it. A program answering the
    // starter's end with the starter's text, stamped with the end's time,
    // lands after our take only within the end's millisecond (the server
    // refuses it later): that text is taken back, a few times at most, as
    // is some host's marked text served by a program that is no host
    // (never a copy of the user's). Whoever else takes the user's copy from
    // us made a copy of its own, whatever its text, and keeps it.
    for (int retaken = 0; retaken < kRetakes; ++retaken) {
      {
        std::unique_lock lock(clipboard->mutex_);
        clipboard->lost_.wait(lock, [&] { return clipboard->owned_ == nullptr || clipboard->dead_; });
      }
      if (clipboard->dead_) break;
      XSync(watch, False);
      if (!follow() || !(reoffered || stray) || !clipboard->takeFrom(owner, owned)) break;
    }
    serveUntilTaken(std::move(clipboard));
    return 0;
  }

  // The keeper's side: owns the clipboard with what its input holds, and
  // returns once another client takes it or the server goes away.
  static int keep(::Window from) {
    auto clipboard = detachAndOpen();
    if (!clipboard) return 1;
    auto deadline = std::chrono::steady_clock::now() + kHandOffTime;
    // The starter learns which window will own the clipboard before it
    // does, so that it does not count the hand-off as another's change.
    if (!clipboard_keeper::announce(clipboard->ownerWindow_, deadline)) return 1;
    auto targets = clipboard_keeper::readTargets();
    if (!targets || targets->empty()) return 1;
    auto owned = std::make_shared<Owned>();
    owned->entries = std::move(*targets);
    // Only from the starter, and only while it waits for our word (a starter
    // that gave up may write anew): whoever took the clipboard since holds a
    // newer copy, which the starter's is not to replace.
    if (from == None || !clipboard->takeFrom(from, owned, [] { return clipboard_keeper::starterWaits(); })) return 1;
    // Taken, the copy is served whether or not the starter hears of it: it
    // may have ended as we took it, and the clipboard would be left empty.
    clipboard_keeper::sayOwner(deadline);
    serveUntilTaken(std::move(clipboard));
    return 0;
  }

 private:
  // A keeper's or guard's start: out of the starter's process tree (it waits
  // for this first process only, which ends at once, and never has to wait
  // for the keeper), then its own connections to the display.
  static std::shared_ptr<X11Clipboard> detachAndOpen() {
    pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid > 0) ::_exit(0);
    return X11Clipboard::open();
  }

  // Takes the clipboard with `owned` only while `from` owns it (None:
  // nobody). The server held, nobody takes it between the look and the
  // taking.
  bool takeFrom(::Window from, std::shared_ptr<Owned> owned, const std::function<bool()>& still = nullptr) {
    XGrabServer(owner_);
    bool taken =
        XGetSelectionOwner(owner_, clipboard_) == from && (!still || still()) && takeOwnership(std::move(owned));
    XUngrabServer(owner_);
    XFlush(owner_);
    return taken;
  }

  // A keeper's life: serves what it took until another client takes it.
  static void serveUntilTaken(std::shared_ptr<X11Clipboard> clipboard) {
    std::unique_lock lock(clipboard->mutex_);
    clipboard->lost_.wait(lock, [&] { return clipboard->owned_ == nullptr || clipboard->dead_; });
    // The owner thread is never joined: it lives until the process ends.
    static auto* kept = new std::shared_ptr<X11Clipboard>();
    *kept = std::move(clipboard);
  }

  X11Clipboard() = default;

  bool connect(const char* name) {
    owner_ = XOpenDisplay(name);
    reader_ = XOpenDisplay(name);
    if (!owner_ || !reader_) {
      if (owner_) XCloseDisplay(owner_);
      if (reader_) XCloseDisplay(reader_);
      return false;
    }
    XSetIOErrorExitHandler(owner_, MarkDead, &dead_);
    XSetIOErrorExitHandler(reader_, MarkDead, &dead_);
    for (Display* d : {owner_, reader_}) {
      ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
      XSelectInput(d, w, PropertyChangeMask);
      (d == owner_ ? ownerWindow_ : readerWindow_) = w;
    }
    clipboard_ = XInternAtom(owner_, "CLIPBOARD", False);
    targets_ = XInternAtom(owner_, "TARGETS", False);
    incr_ = XInternAtom(owner_, "INCR", False);
    property_ = XInternAtom(owner_, "TAMSEL_PASTEBOARD", False);
    int error = 0;
    if (XFixesQueryExtension(owner_, &fixesEvent_, &error))
      XFixesSelectSelectionInput(owner_, DefaultRootWindow(owner_), clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    XFlush(owner_);
    XFlush(reader_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (::pipe2(interrupt_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    return true;
  }

  std::string typeFor(const std::string& target) const {
    return target == kTextTarget ? pasteboardType::string : target;
  }

  // The selection holds one item: the first.
  static std::shared_ptr<Owned> ownedOf(const Pasteboard::Items& items) {
    auto owned = std::make_shared<Owned>();
    if (!items.empty() && items.front())
      for (const auto& type : items.front()->types())
        owned->entries.emplace_back(type == pasteboardType::string ? kTextTarget : type,
                                    std::make_shared<const std::string>(items.front()->string(type).value_or("")));
    return owned;
  }

  static bool sameContents(const Owned& a, const Owned& b) {
    return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first && *x.second == *y.second; });
  }

  static bool carriesHostText(const Owned& owned) {
    return std::any_of(owned.entries.begin(), owned.entries.end(),
                       [](const auto& entry) { return entry.first == pasteboardType::hostText; });
  }

  bool takeOwnership(std::shared_ptr<Owned> owned) {
    if (dead_) return false;
    // A keeper being handed what we owned must not take what we own next.
    // (The hand-off thread itself takes back what a failed keeper took.)
    std::unique_lock keeping(keeperMutex_, std::defer_lock);
    if (std::this_thread::get_id() != handOffId_) keeping.lock();
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
    }
    // A hand-off waiting for a manager is for contents we no longer own.
    {
      std::lock_guard lock(handOffMutex_);
      if (toKeep_ != owned) toKeep_.reset();
    }
    char byte = 1;
    [[maybe_unused]] auto n = ::write(interrupt_[1], &byte, 1);
    XSetSelectionOwner(owner_, clipboard_, ownerWindow_, CurrentTime);
    bool ours = XGetSelectionOwner(owner_, clipboard_) == ownerWindow_;
    // Our own change counts now; the server's report of it does not count again.
    if (ours) ++count_;
    if (!ours) {
      std::lock_guard lock(mutex_);
      if (owned_ == owned) owned_.reset();
    }
    wakeServer();
    return ours && !dead_;
  }

  // As an X program does when it ends: the desktop's clipboard manager is
  // asked to save our targets (CLIPBOARD_MANAGER converted to SAVE_TARGETS),
  // reads them from us, and serves them once we are gone. False when none
  // runs, or it refused or did not answer in time.
  bool handToManager(const std::shared_ptr<const Owned>& kept) {
    const Owned& owned = *kept;
    std::lock_guard lock(readerMutex_);
    Atom manager = XInternAtom(reader_, "CLIPBOARD_MANAGER", False);
    ::Window managerWindow = XGetSelectionOwner(reader_, manager);
    // A manager that stayed silent once is not waited for again; another
    // client that takes its place is asked.
    if (managerWindow == None || managerWindow == silentManager_) return false;
    Atom save = XInternAtom(reader_, "SAVE_TARGETS", False);
    std::vector<unsigned long> atoms;
    for (const auto& [target, data] : owned.entries) atoms.push_back(XInternAtom(reader_, target.c_str(), False));
    ::Window window = readerWindow_;
    XChangeProperty(reader_, window, property_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    // The manager reads what it was asked to keep, then or later, whatever we
    // own by then: the host's own text written meanwhile is never handed on.
    unsigned long managerClient = x11_clients::clientOf(reader_, managerWindow);
    {
      std::lock_guard owning(mutex_);
      managerKept_ = kept;
      managerRead_.clear();
      managerWindow_ = managerWindow;
      managerClient_ = managerClient;
    }
    XConvertSelection(reader_, manager, save, property_, window, CurrentTime);
    XFlush(reader_);
    {
      std::lock_guard asked(handOffMutex_);
      askedManager_ = kept;
    }
    handOffDone_.notify_all();
    XEvent event;
    bool answered = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == manager &&
                 e.xselection.target == save;
        },
        event, std::chrono::steady_clock::now() + kHandOffTime, kept);
    if (!answered) {
      if (stillToKeep(kept)) silentManager_ = managerWindow;
      Budget budget;
      abandon(budget);
      return false;
    }
    XDeleteProperty(reader_, window, property_);
    XFlush(reader_);
    // The save is over: the manager's own reads from now on are a program's.
    {
      std::lock_guard owning(mutex_);
      if (managerKept_ == kept) managerKept_.reset();
    }
    return event.xselection.property != None;
  }

  // As command-line clipboard tools do: a process of our own
  // (tamsel-clipboard-keeper) takes the clipboard with the contents and
  // serves them until another client takes it. It leaves our process tree
  // at once, so it is never left for us to wait for.
  bool handToKeeper(const std::shared_ptr<const Owned>& owned) {
    ::Window keeper = None;
    if (clipboard_keeper::handOff(owned->entries, ownerWindow_, std::chrono::steady_clock::now() + kHandOffTime,
                                  [&](unsigned long window) {
                                    keeperWindow_ = keeper = static_cast<::Window>(window);
                                    // Before the keeper can take the clipboard: what it serves is
                                    // the user's copy, which the guard must not take for one made
                                    // since, should the host end as the keeper takes it.
                                    std::lock_guard guarding(guardMutex_);
                                    if (guard_) clipboard_keeper::tellKeeper(guard_->get(), window);
                                  }))
      return true;
    keeperWindow_ = None;
    // The keeper may have taken the clipboard before failing: it is ours
    // again. Another client's is newer than ours and stays.
    ::Window now = XGetSelectionOwner(owner_, clipboard_);
    if (now != ownerWindow_ && (now == None || now == keeper)) takeOwnership(std::const_pointer_cast<Owned>(owned));
    // The round trip may have read the owner thread's events for it.
    wakeServer();
    return false;
  }

  void wakeServer() {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  }

  // Waits on the reader connection, until the read's deadline, for an event
  // that `match` accepts.
  // `kept`, for a hand-off: it is given up once those are no longer to be kept.
  bool waitFor(const std::function<bool(const XEvent&)>& match, XEvent& event,
               std::chrono::steady_clock::time_point deadline, const std::shared_ptr<const Owned>& kept = nullptr) {
    while (!dead_) {
      while (XPending(reader_) > 0) {
        XNextEvent(reader_, &event);
        if (match(event)) return true;
      }
      if (kept && !stillToKeep(kept)) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(reader_), POLLIN, 0}, {interrupt_[0], POLLIN, 0}};
      ::poll(fds, kept ? 2 : 1, static_cast<int>(left.count()));
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(interrupt_[0], drain, sizeof drain) > 0) {}
      }
    }
    return false;
  }

  bool stillToKeep(const std::shared_ptr<const Owned>& kept) {
    std::lock_guard lock(handOffMutex_);
    return toKeep_ == kept;
  }

  // The hand-off thread: hands on the latest contents asked to be kept, as
  // long as they are still what we own.
  void handOffLoop() {
    handOffId_ = std::this_thread::get_id();
    std::unique_lock lock(handOffMutex_);
    while (!dead_) {
      handOffWake_.wait(lock, [&] { return toKeep_ != nullptr || dead_; });
      if (dead_) break;
      auto kept = toKeep_;
      auto claim = toKeepClaim_;
      handing_ = true;
      lock.unlock();
      bool handed = handToManager(kept);
      if (!handed && stillToKeep(kept)) {
        std::lock_guard keeping(keeperMutex_);
        bool ours = false;
        {
          std::lock_guard owning(mutex_);
          ours = owned_ == kept;
        }
        if (ours) handed = handToKeeper(kept);
      }
      if (handed) endGuard(claim);
      lock.lock();
      if (handed) kept_ = kept;
      if (toKeep_ == kept) toKeep_.reset();
      handing_ = false;
      handOffDone_.notify_all();
    }
  }

  // Ends the guard once what it kept is held beyond the process, unless it
  // was asked to keep (or stop keeping) anything since `claim`.
  void endGuard(std::uint64_t claim) {
    std::lock_guard lock(guardMutex_);
    if (guardClaims_ != claim) return;
    if (guard_) clipboard_keeper::release(std::move(*guard_));
    guard_.reset();
    guarded_.reset();
  }

  void awaitHandOff() {
    std::unique_lock lock(handOffMutex_);
    handOffDone_.wait_for(lock, kHandOffTime * 2, [&] { return (toKeep_ == nullptr && !handing_) || dead_; });
  }

  // A conversion given up on: its owner may still answer, or go on feeding
  // pieces, into the window it was asked for. The next conversion asks for
  // a new window, so nothing late is taken for its answer.
  void abandon(Budget& budget) {
    budget.stopped = true;
    XDestroyWindow(reader_, readerWindow_);
    readerWindow_ = XCreateSimpleWindow(reader_, DefaultRootWindow(reader_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(reader_, readerWindow_, PropertyChangeMask);
    XFlush(reader_);
  }

  // The selection converted to `target`, pieces and all, within the budget;
  // none when the owner refuses, or (the budget stopped) answers too late or
  // too much.
  std::optional<Property> convert(Atom target, Budget& budget) {
    XConvertSelection(reader_, clipboard_, target, property_, readerWindow_, CurrentTime);
    XFlush(reader_);
    XEvent event;
    ::Window window = readerWindow_;
    bool answered = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window &&
                 e.xselection.selection == clipboard_ && e.xselection.target == target;
        },
        event, budget.deadline);
    if (!answered) {
      abandon(budget);
      return std::nullopt;
    }
    if (event.xselection.property == None) return std::nullopt;
    Property property;
    switch (ReadProperty(reader_, window, property_, budget.bytes, property)) {
      case PropertyRead::failed: return std::nullopt;
      case PropertyRead::tooLarge: abandon(budget); return std::nullopt;
      case PropertyRead::read: break;
    }
    if (property.type != incr_) return property;
    // Deleting the INCR property asked for the first piece; each piece read
    // and deleted asks for the next, until an empty one. An owner that never
    // sends the empty piece is stopped by the budget, in bytes or in time.
    Property whole;
    XFlush(reader_);
    while (true) {
      XEvent notify;
      bool more = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          notify, budget.deadline);
      if (!more) {
        abandon(budget);
        return std::nullopt;
      }
      Property piece;
      std::size_t held = whole.bytes.size() + whole.longs.size() * 4;
      auto read = ReadProperty(reader_, window, property_, budget.bytes - std::min(held, budget.bytes), piece);
      if (read == PropertyRead::failed) return std::nullopt;
      if (read == PropertyRead::tooLarge) {
        abandon(budget);
        return std::nullopt;
      }
      XFlush(reader_);
      whole.type = piece.type;
      whole.format = piece.format;
      if (piece.bytes.empty() && piece.longs.empty()) return whole;
      whole.bytes += piece.bytes;
      whole.longs.insert(whole.longs.end(), piece.longs.begin(), piece.longs.end());
    }
  }

  // What the owner offers, by its TARGETS, read within `time`. A copy whose
  // text has the length and digest of one of `texts` is that text again,
  // whether or not it carries a host's mark: only a live host's window
  // serves another host's text.
  Offer ownerOffers(std::chrono::milliseconds time, const std::vector<clipboard_keeper::TextPrint>& texts = {}) {
    std::lock_guard lock(readerMutex_);
    ::Window owner = XGetSelectionOwner(reader_, clipboard_);
    if (owner == None) return Offer::nothing;
    // However many targets an owner lists, a few thousand are plenty to tell.
    Budget budget{64 * 1024, std::chrono::steady_clock::now() + time};
    auto targets = convert(targets_, budget);
    if (!targets || targets->format != 32) return Offer::unread;
    Atom mark = XInternAtom(reader_, pasteboardType::hostText.c_str(), False);
    std::set<Atom> protocol;
    for (const char* name :
         {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"})
      protocol.insert(XInternAtom(reader_, name, False));
    Offer offer = Offer::nothing;
    bool marked = false;
    for (unsigned long atom : targets->longs) {
      if (atom == mark)
        marked = true;
      else if (!protocol.count(static_cast<Atom>(atom)))
        offer = Offer::copy;
    }
    if (marked && isHostWindow(owner)) return Offer::hostText;
    if (offer == Offer::copy && !texts.empty()) {
      // Its text, as far as the longest of ours reaches: a longer one is none of them.
      std::size_t longest = 0;
      for (const auto& print : texts) longest = std::max(longest, print.length);
      for (const char* name : {kTextTarget, "text/plain;charset=utf-8"}) {
        Atom target = XInternAtom(reader_, name, False);
        if (std::find(targets->longs.begin(), targets->longs.end(), target) == targets->longs.end()) continue;
        Budget read{longest, budget.deadline};
        auto text = convert(target, read);
        if (!text || text->format != 8) continue;
        auto print = clipboard_keeper::printOf(text->bytes);
        if (std::find(texts.begin(), texts.end(), print) != texts.end()) return Offer::starterText;
      }
    }
    // Some host's text kept by a program that is no host: its host has
    // ended, or never wrote it, and it is nobody's copy.
    return marked ? Offer::strayHostText : offer;
  }

  // Whether `window` is a live host's: marked so by the host before it
  // wrote its text, with its own process (which the server tells), and
  // that process runs the program the guard's starter runs. Any client may
  // write the mark on a window of its own: a program that is no host (a
  // history tool keeping some host's text) does not become one by it. A
  // window gone, or a program that cannot be told, is none.
  bool isHostWindow(::Window window) {
    if (hostProgram_.empty()) return false;
    Atom property = XInternAtom(reader_, kHostWindowProperty, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool marked = XGetWindowProperty(reader_, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                     &after, &data) == Success &&
                  type == XA_CARDINAL && format == 32 && count == 1;
    unsigned long said = marked ? *reinterpret_cast<unsigned long*>(data) : 0;
    if (data) XFree(data);
    if (!marked) return false;
    pid_t pid = x11_clients::processOf(reader_, window);
    return pid > 0 && static_cast<unsigned long>(pid) == said && programOf(pid) == hostProgram_;
  }

  void readFromOwner(PasteboardItem& item, Budget& budget) {
    std::lock_guard lock(readerMutex_);
    if (XGetSelectionOwner(reader_, clipboard_) == None) return;
    auto targets = convert(targets_, budget);
    if (!targets) return;
    for (unsigned long atom : targets->longs) {
      if (budget.stopped) return;
      if (std::chrono::steady_clock::now() >= budget.deadline) {
        budget.stopped = true;
        return;
      }
      char* raw = XGetAtomName(reader_, atom);
      if (!raw) continue;
      std::string name = raw;
      XFree(raw);
      // The protocol's own targets carry no content.
      if (name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
          name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY")
        continue;
      if (item.string(typeFor(name))) continue;
      auto data = convert(atom, budget);
      if (data && data->format == 8) {
        budget.bytes -= std::min(budget.bytes, data->bytes.size());
        item.setString(std::move(data->bytes), typeFor(name));
      }
    }
  }

  // The owner thread: serves requests for what we own, feeds large transfers
  // piece by piece, and counts the owner changes of other clients.
  void serve() {
    while (!dead_) {
      while (!dead_ && XPending(owner_) > 0) {
        XEvent event;
        XNextEvent(owner_, &event);
        handle(event);
      }
      pollfd fds[2] = {{ConnectionNumber(owner_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {}
      }
    }
    std::lock_guard lock(mutex_);
    lost_.notify_all();
  }

  void handle(XEvent& event) {
    if (fixesEvent_ && event.type == fixesEvent_ + XFixesSelectionNotify) {
      auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      // Our own keeper taking over is no change of the contents. Its window
      // is forgotten then: the server gives a later client the same ids.
      if (notify.selection != clipboard_ || notify.owner == ownerWindow_) return;
      ::Window keeper = keeperWindow_.exchange(None);
      if (notify.owner != keeper || keeper == None) ++count_;
      return;
    }
    switch (event.type) {
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          std::lock_guard lock(mutex_);
          owned_.reset();
          lost_.notify_all();
        }
        break;
      case SelectionRequest: answer(event.xselectionrequest); break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continueTransfer(event.xproperty.window, event.xproperty.atom);
        break;
      default: break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent event{};
    XSelectionEvent& reply = event.xselection;
    reply.type = SelectionNotify;
    reply.display = owner_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients from before the property field existed name none.
    Atom property = request.property == None ? request.target : request.property;
    std::shared_ptr<const Owned> owned;
    std::shared_ptr<const Owned> kept;
    ::Window managerWindow = None;
    unsigned long managerClient = 0;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
      kept = managerKept_;
      managerWindow = managerWindow_;
      managerClient = managerClient_;
    }
    // A clipboard manager we asked to keep our contents is served those,
    // from any window of its, however late it reads, for the save asked
    // for: its reads of the targets named, until it answered or read each
    // of them. Afterwards it is a program like any other, served what we
    // hold (what its user pastes there is what the clipboard holds).
    if (kept && request.selection == clipboard_ &&
        (request.requestor == managerWindow ||
         (managerClient != 0 && x11_clients::clientOf(owner_, request.requestor) == managerClient))) {
      std::string name;
      if (char* raw = XGetAtomName(owner_, request.target)) {
        name = raw;
        XFree(raw);
      }
      auto named = std::find_if(kept->entries.begin(), kept->entries.end(),
                                [&](const auto& entry) { return entry.first == name; });
      if (owned && (request.target == targets_ || named != kept->entries.end())) owned = kept;
      if (named != kept->entries.end()) {
        std::lock_guard lock(mutex_);
        if (managerKept_ == kept) {
          managerRead_.insert(name);
          if (managerRead_.size() == kept->entries.size()) managerKept_.reset();
        }
      }
    }
    if (owned && request.selection == clipboard_) {
      if (request.target == targets_) {
        std::vector<unsigned long> atoms{targets_};
        for (const auto& [target, data] : owned->entries) atoms.push_back(XInternAtom(owner_, target.c_str(), False));
        XChangeProperty(owner_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = property;
      } else if (char* raw = XGetAtomName(owner_, request.target)) {
        std::string name = raw;
        XFree(raw);
        for (const auto& [target, data] : owned->entries) {
          if (target != name) continue;
          if (data->size() > kChunk) {
            unsigned long size = data->size();
            XSelectInput(owner_, request.requestor, PropertyChangeMask);
            XChangeProperty(owner_, request.requestor, property, incr_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            transfers_.push_back({request.requestor, property, request.target, data, 0});
          } else {
            XChangeProperty(owner_, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
          }
          reply.property = property;
          break;
        }
      }
    }
    XSendEvent(owner_, request.requestor, False, NoEventMask, &event);
    XFlush(owner_);
  }

  void continueTransfer(::Window window, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      std::size_t size = std::min(kChunk, it->data->size() - it->offset);
      XChangeProperty(owner_, window, property, it->target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(size));
      it->offset += size;
      // The empty piece that ends the transfer has now been written.
      if (size == 0) {
        XSelectInput(owner_, window, NoEventMask);
        transfers_.erase(it);
      }
      XFlush(owner_);
      return;
    }
  }

  Display* owner_ = nullptr;
  Display* reader_ = nullptr;
  ::Window ownerWindow_ = None;
  ::Window readerWindow_ = None;
  Atom clipboard_ = None, targets_ = None, incr_ = None, property_ = None;
  int fixesEvent_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> dead_{false};
  std::atomic<long> count_{0};
  std::mutex mutex_;
  std::shared_ptr<const Owned> owned_;
  // What a clipboard manager was last asked to keep, and that manager.
  std::shared_ptr<const Owned> managerKept_;
  std::set<std::string> managerRead_;  // the targets of managerKept_ it has read
  ::Window managerWindow_ = None;
  unsigned long managerClient_ = 0;
  std::condition_variable lost_;  // owned_ gone, or the server
  std::atomic<::Window> keeperWindow_{None};
  std::mutex readerMutex_;
  std::vector<Transfer> transfers_;  // owner thread only
  // The hand-off to a manager or keeper (keepBeyondProcess), on its own thread.
  int interrupt_[2] = {-1, -1};  // a newer write, to a hand-off waiting for a manager
  std::thread handOffThread_;
  std::mutex handOffMutex_;
  std::condition_variable handOffWake_, handOffDone_;
  std::shared_ptr<const Owned> toKeep_;
  std::shared_ptr<const Owned> askedManager_;  // the contents a manager was last asked to save
  std::shared_ptr<const Owned> kept_;          // the contents last held beyond the process
  std::uint64_t toKeepClaim_ = 0;              // the guard's claims when toKeep_ was asked for
  bool handing_ = false;
  std::mutex keeperMutex_;  // held while a keeper is handed our contents
  std::atomic<std::thread::id> handOffId_{};
  ::Window silentManager_ = None;  // hand-off thread only
  // The guard of what we write over (keepIfProcessEnds), and what it holds.
  std::mutex guardMutex_;
  std::optional<file::UniqueFd> guard_;
  std::shared_ptr<const Owned> guarded_;
  std::uint64_t guardClaims_ = 0;                       // asks to keep or stop keeping so far
  std::vector<clipboard_keeper::TextPrint> hostTexts_;  // the host's latest texts, told to every guard
  std::once_flag hostMarked_;                           // the owner window marked a host's
  std::string hostProgram_;                             // a guard's: the program its starter runs
};

}  // namespace

int runClipboardKeeper(unsigned long from) { return X11Clipboard::keep(from); }

int runClipboardGuard(unsigned long from) { return X11Clipboard::guard(from); }

std::shared_ptr<Pasteboard::Backend> openX11Clipboard() {
  auto clipboard = X11Clipboard::open();
  // The owner thread lives as long as the process: the general pasteboard is never destroyed.
  return clipboard;
}

}  // namespace ui
