#pragma once
// Pasteboards and drag sessions as the surfaces use them: items that carry
// the same content in several typed flavours, the general pasteboard, and a
// drag session that a test (or the host bridge) moves over windows and drops,
// calling the destination views' dragging methods on the way.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"

namespace ui {

class View;
class Window;

namespace pasteboardType {
inline const std::string string = "public.utf8-plain-text";
inline const std::string fileURL = "public.file-url";
// Marks contents a process put on the general pasteboard only to carry them
// into another application (a host pasting its own text): whoever snapshots
// the pasteboard knows them by it, whichever process wrote them, and they
// are never saved as the user's nor handed on past their writer.
inline const std::string hostText = "TAMSEL_HOST_TEXT";
}  // namespace pasteboardType

// Values are bytes; text is UTF-8.
class PasteboardItem {
 public:
  void setString(std::string value, const std::string& type);
  std::optional<std::string> string(const std::string& type) const;
  // In the order they were first set.
  const std::vector<std::string>& types() const { return order_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> order_;
};

class Pasteboard {
 public:
  using Items = std::vector<std::shared_ptr<PasteboardItem>>;

  // What one read of another application's contents may cost: bytes of data
  // kept, and time in all (an owner that answers slowly, never, or without
  // end costs the read no more).
  struct ReadLimits {
    std::size_t bytes = 64 * 1024 * 1024;
    std::chrono::milliseconds time{4000};
  };

  // Where the general pasteboard keeps its contents when not in this process
  // (the X11 clipboard, pasteboard_x11.hpp). Any thread may call it.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual long changeCount() = 0;
    virtual long clearContents() = 0;
    virtual bool writeObjects(const Items& items) = 0;
    // See Pasteboard::replaceContents.
    virtual bool replaceContents(const Items& items) {
      clearContents();
      return writeObjects(items);
    }
    // Stops at the first type whose data would take the bytes read past
    // `limits.bytes` (that type is left out), or when `limits.time` is over;
    // `complete` is then false.
    virtual Items readItems(const ReadLimits& limits, bool& complete) = 0;
    // Hands `written`, which this process wrote last, to a keeper that
    // outlives the process; false when it stays with the process, or the
    // back end no longer holds exactly those.
    virtual bool keepBeyondProcess(const Items& written) = 0;
    // See Pasteboard::keepIfProcessEnds.
    virtual bool keepIfProcessEnds(const Items&) { return false; }
    virtual void stopKeepingIfProcessEnds() {}
  };

  // The X11 CLIPBOARD selection when DISPLAY names a reachable server at
  // first use, else a store in this process.
  static Pasteboard& general();
  static std::shared_ptr<Pasteboard> withUniqueName();

  long changeCount() const;
  // Empties the pasteboard; returns the new change count.
  long clearContents();
  // False when the pasteboard refuses the items; it then holds none of them.
  bool writeObjects(std::vector<std::shared_ptr<PasteboardItem>> items);
  // Empties the pasteboard and writes `items`, as clearContents then
  // writeObjects, in one step where the back end can: the X11 clipboard
  // goes from what it held straight to them, never seen empty between (a
  // guard judges an empty clipboard where a host's text was as that host's
  // leaving nothing). False as writeObjects; the pasteboard is empty then.
  bool replaceContents(std::vector<std::shared_ptr<PasteboardItem>> items);
  // Makes `written`, what this process wrote last, outlive it, as the
  // platform's pasteboard server keeps what any application wrote. On the
  // X11 clipboard a selection ends with the client that owns it, so the
  // contents are handed to the desktop's clipboard manager where one runs,
  // else to a keeper process of our own that serves them until another
  // client takes the clipboard. Only those contents are ever handed on: the
  // hand-off gives up once the pasteboard holds anything else (another
  // thread's write), and contents marked `pasteboardType::hostText` are
  // never handed on. False when nothing outlives the process (the in-process
  // store, or a hand-off that failed: the contents stay served from here).
  bool keepBeyondProcess(const Items& written);
  // `beneath`, the contents this process is about to write over with its
  // own, kept outside it until `stopKeepingIfProcessEnds`: should the
  // process end meanwhile while what it wrote still owns the clipboard, they
  // are put back (on X11, by a guard process of our own). False when the
  // guard could not start; true for the in-process store, which ends with
  // the process and has nothing beyond it to keep. The guard ends too once
  // `keepBeyondProcess` has handed the contents on.
  bool keepIfProcessEnds(const Items& beneath);
  void stopKeepingIfProcessEnds();
  // The next write is refused, as a pasteboard server that cannot take the
  // data would (what a test driver asks for to see a failed restore).
  void refuseNextWrite();
  // Read afresh from the back end, if there is one, within the default limits.
  // A copy: any thread may call, and the next caller changes nothing of it.
  Items pasteboardItems() const;
  // The same within `limits`; `complete` is false when the back end stopped
  // short of the whole contents (the in-process store always reads whole).
  Items pasteboardItems(const ReadLimits& limits, bool& complete) const;
  // The first item's value of that type.
  std::optional<std::string> string(const std::string& type) const;
  // Every type any item carries, first seen first.
  std::vector<std::string> types() const;
  bool hasAnyType(const std::vector<std::string>& wanted) const;

 private:
  // The store in this process is shared by every thread that calls (Workers
  // of a host beside its main thread): it is read and changed under this.
  mutable std::mutex mutex_;
  long changeCount_ = 0;
  // The contents in this process (none with a back end).
  Items items_;
  bool refuseNextWrite_ = false;
  std::shared_ptr<Backend> backend_;
};

enum DragOperation : uint32_t {
  dragOperationNone = 0,
  dragOperationCopy = 1,
  dragOperationLink = 2,
  dragOperationGeneric = 4,
  dragOperationPrivate = 8,
  dragOperationMove = 16,
  dragOperationDelete = 32,
  dragOperationEvery = 0xFFFFFFFFu,
};

struct DraggingItem {
  std::shared_ptr<PasteboardItem> item;
  Rect draggingFrame;  // in the source view's coordinates
  ImagePtr image;      // what follows the pointer
};

class DraggingSession;

class DraggingSource {
 public:
  virtual ~DraggingSource() = default;
  virtual uint32_t sourceOperationMask(const DraggingSession& session, bool outsideApplication) = 0;
  virtual bool ignoreModifierKeys(const DraggingSession&) { return false; }
  virtual void draggingSessionEnded(DraggingSession&, Point screenPoint, uint32_t operation) {}
};

// What a destination learns about the drag.
struct DraggingInfo {
  std::shared_ptr<Pasteboard> pasteboard;
  Point locationInWindow;
  uint32_t sourceOperationMask = 0;
  std::weak_ptr<DraggingSource> source;
};

class DraggingSession {
 public:
  DraggingSession(std::vector<DraggingItem> items, std::weak_ptr<DraggingSource> source,
                  std::shared_ptr<Window> window);

  const std::vector<DraggingItem>& items() const { return items_; }
  const std::shared_ptr<Pasteboard>& pasteboard() const { return pasteboard_; }
  // The view under the pointer that accepts the drag's types, if any.
  std::shared_ptr<View> destination() const { return destination_.lock(); }
  uint32_t currentOperation() const { return operation_; }
  bool isFinished() const { return finished_; }

  // Moves the pointer to a point of a window (none: outside every window).
  void moveTo(const std::shared_ptr<Window>& window, Point locationInWindow);
  // Drops where the pointer is; returns the operation performed (none when refused).
  uint32_t drop();
  void cancel();

 private:
  DraggingInfo info() const;
  void end(uint32_t operation);

  std::vector<DraggingItem> items_;
  std::weak_ptr<DraggingSource> source_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::weak_ptr<Window> window_;
  Point location_;
  std::weak_ptr<View> destination_;
  uint32_t operation_ = dragOperationNone;
  bool finished_ = false;
};

}  // namespace ui
