#pragma once
// The bookmark editor popover: its model, which follows the host's editor
// presentation for the surface's layer, keeps the user's draft (name, URL,
// folder, an optional new folder) across host updates of the same opening and
// across a reload, and sends save, remove and undo tagged with the opening's
// generation; and its surface, a panel with the two inputs, the folder row
// with its dropdown and new-folder input, and the Remove, Save and Undo
// buttons.
//
// This file: the model, `BookmarkEditorState`; the surface is `NativeRoute_ui_bookmark_editor`
// (NativeRoute_ui_bookmark_editor.hpp).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class BookmarkEditorState : public ui::ObservableObject, public std::enable_shared_from_this<BookmarkEditorState> {
 public:
  static std::shared_ptr<BookmarkEditorState> make(std::shared_ptr<NativeBridge> bridge);
  explicit BookmarkEditorState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

  ui::Published<std::optional<NativeBookmarkEditorPresentation>> presentation{*this};
  // The draft; written directly by the surface, without change notifications.
  std::string name;
  std::string url;
  std::string folderID = "bookmark_bar";
  std::string newFolderName;
  bool creatingFolder = false;

  void connect();
  void disconnect();
  // Whether the draft's name and address are both more than white space:
  // what saving needs.
  bool canSave() const;
  void save();
  void remove() { action("removeBookmarkEditor"); }
  void undo() { action("undoBookmarkEditor"); }

  // {"generation", "name", "url", "folder", "creating", "newFolder"}
  NativeValue reloadState() const;
  // Applied only to the opening it was taken from.
  void restore(const NativeValue& state);

 private:
  void receive(const NativeValue& value);
  void action(const char* name);

  std::shared_ptr<NativeBridge> bridge_;
  dispatch::Cancellable subscription_;
};

}  // namespace tamsel_ui
