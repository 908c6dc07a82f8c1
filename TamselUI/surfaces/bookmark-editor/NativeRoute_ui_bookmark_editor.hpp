#pragma once
// The bookmark editor popover: its model, which follows the host's editor
// presentation for the surface's layer, keeps the user's draft (name, URL,
// folder, an optional new folder) across host updates of the same opening and
// across a reload, and sends save, remove and undo tagged with the opening's
// generation; and its surface, a panel with the two inputs, the folder row
// with its dropdown and new-folder input, and the Remove, Save and Undo
// buttons.
//
// This file: the surface, `NativeRoute_ui_bookmark_editor`, and its views; the model is `BookmarkEditorState`
// (BookmarkEditorState.hpp).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeChevron.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "TamselUI/surfaces/bookmark-editor/BookmarkEditorState.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The editor's text input: the layer draws the rounded border, and the text
// (and the field editor) sit in a 16-point line inset by 8 points.
class NativeBookmarkInput : public ui::TextField {
 public:
  explicit NativeBookmarkInput(std::string placeholder);
  std::string className() const override { return "NativeBookmarkInput"; }
  ui::Rect textRect(const ui::Rect& cellFrame) const override;
  void viewDidChangeEffectiveAppearance() override { recolor(); }

 private:
  void recolor();
};

class NativeRoute_ui_bookmark_editor : public NativeModelSurface<NativeMenuSurface>, public ui::TextFieldDelegate {
 public:
  static constexpr const char* kNewFolderKey = "__new-folder";

  explicit NativeRoute_ui_bookmark_editor(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_bookmark_editor"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void present() override;
  // {"draft", "dropdown", "focus", "selectionStart", "selectionLength"}
  NativeValue reloadState() const override;
  void restoreReloadState(const NativeValue& state) override;
  void viewDidChangeEffectiveAppearance() override;

  void controlTextDidChange(ui::TextField& field) override;
  bool doCommandBySelector(ui::TextField& field, const std::string& selector) override;

  BookmarkEditorState& editor() { return *editor_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::TextField>& heading() const { return heading_; }
  const std::shared_ptr<NativeBookmarkInput>& nameInput() const { return name_; }
  const std::shared_ptr<NativeBookmarkInput>& urlInput() const { return url_; }
  const std::shared_ptr<NativeBookmarkInput>& newFolderInput() const { return newFolder_; }
  const std::shared_ptr<ui::TextField>& errorLabel() const { return errorLabel_; }
  const std::shared_ptr<ui::TextField>& removedLabel() const { return removedLabel_; }
  const std::shared_ptr<NativeMenuRow>& folder() const { return folder_; }
  const std::shared_ptr<NativeChevron>& folderChevron() const { return folderChevron_; }
  const std::shared_ptr<NativeMenuRow>& cancelFolder() const { return cancelFolder_; }
  const std::shared_ptr<NativeMenuRow>& removeButton() const { return remove_; }
  const std::shared_ptr<NativeMenuRow>& saveButton() const { return save_; }
  const std::shared_ptr<NativeMenuRow>& undoButton() const { return undo_; }
  const std::shared_ptr<NativeMenuPanel>& dropdown() const { return dropdown_; }
  const std::shared_ptr<ui::ScrollView>& dropdownScroll() const { return scroll_; }
  const std::shared_ptr<NativeFlippedView>& folderContent() const { return folderContent_; }
  const std::map<std::string, std::shared_ptr<NativeMenuRow>>& folderRows() const { return folderRows_; }
  bool dropdownOpen() const { return dropdownOpen_; }

 private:
  std::weak_ptr<NativeRoute_ui_bookmark_editor> weakSelf();
  void modelPass() override { refresh(); }
  void didDisconnect() override { dropdownOpen_ = false; }
  void refresh();
  void updateDraft() const;
  void updateButtonColors();
  void submit();
  void fillDropdown(std::vector<std::shared_ptr<NativeMenuRow>>& keyboardRows);
  // The input being edited: the first of the three with a field editor.
  std::shared_ptr<NativeBookmarkInput> editedInput() const;
  void focusLater(std::shared_ptr<NativeBookmarkInput> input, std::optional<double> start, std::optional<double> length,
                  std::optional<double> generation);

  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::TextField> heading_ = nativeLabel("Edit bookmark", 12, ui::FontWeight::medium);
  std::shared_ptr<NativeBookmarkInput> name_ = std::make_shared<NativeBookmarkInput>("Bookmark name");
  std::shared_ptr<NativeBookmarkInput> url_ = std::make_shared<NativeBookmarkInput>("Bookmark URL");
  std::shared_ptr<NativeBookmarkInput> newFolder_ = std::make_shared<NativeBookmarkInput>("New folder");
  std::shared_ptr<ui::TextField> nameLabel_ = nativeLabel("Name", 12);
  std::shared_ptr<ui::TextField> urlLabel_ = nativeLabel("URL", 12);
  std::shared_ptr<ui::TextField> folderLabel_ = nativeLabel("Folder", 12);
  std::shared_ptr<ui::TextField> errorLabel_ = nativeLabel("", 12);
  std::shared_ptr<ui::TextField> removedLabel_ = nativeLabel("", 12);
  std::shared_ptr<NativeMenuRow> folder_;
  std::shared_ptr<NativeChevron> folderChevron_ = std::make_shared<NativeChevron>("chevron-down", 180, 0.15);
  std::shared_ptr<NativeMenuRow> cancelFolder_;
  std::shared_ptr<NativeMenuRow> remove_;
  std::shared_ptr<NativeMenuRow> save_;
  std::shared_ptr<NativeMenuRow> undo_;
  std::shared_ptr<NativeMenuPanel> dropdown_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::ScrollView> scroll_ = std::make_shared<ui::ScrollView>();
  std::shared_ptr<NativeFlippedView> folderContent_ = std::make_shared<NativeFlippedView>();
  std::map<std::string, std::shared_ptr<NativeMenuRow>> folderRows_;
  std::optional<double> shownGeneration_;
  bool dropdownOpen_ = false;
  std::shared_ptr<BookmarkEditorState> editor_;
};

}  // namespace tamsel_ui
