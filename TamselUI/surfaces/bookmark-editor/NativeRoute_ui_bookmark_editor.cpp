#include "TamselUI/surfaces/bookmark-editor/NativeRoute_ui_bookmark_editor.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativeViewSet.hpp"
#include "common/text/unicode_space.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

// ---- the input ---------------------------------------------------------------

NativeBookmarkInput::NativeBookmarkInput(std::string placeholder) {
  setEditable(true);
  setSelectable(true);
  setFont(ui::Font::systemFont(12));
  setBordered(false);
  setBezeled(false);
  setDrawsBackground(false);
  setMaximumNumberOfLines(1);
  setLineBreakMode(ui::LineBreakMode::clipping);
  setPlaceholderString(std::move(placeholder));
  setWantsLayer(true);
  layer()->setCornerRadius(6);
  layer()->setBorderWidth(1);
  recolor();
}

ui::Rect NativeBookmarkInput::textRect(const ui::Rect& cellFrame) const {
  return {cellFrame.minX() + 8, cellFrame.midY() - 8, std::max(cellFrame.width() - 16, 0.0), 16};
}

void NativeBookmarkInput::recolor() {
  setTextColor(tamselForeground());
  performWithEffectiveAppearance([&] {
    ui::TransactionScope quiet(true);
    layer()->setBorderColor(tamselBorder().cgColor());
  });
}

// ---- the surface -------------------------------------------------------------

namespace {

void styleButton(NativeMenuRow& row, double cornerRadius) {
  row.setWantsLayer(true);
  row.layer()->setBorderWidth(1);
  row.layer()->setCornerRadius(cornerRadius);
}

std::shared_ptr<NativeMenuRow> textButton(const char* title) {
  auto row = NativeMenuRow::make(title);
  styleButton(*row, 16);
  row->setAccessibilityRole("AXButton");
  row->setTextAlignment(ui::TextAlignment::center);
  row->setTextSize(12);
  row->setTextInset(0);
  return row;
}

}  // namespace

NativeRoute_ui_bookmark_editor::NativeRoute_ui_bookmark_editor(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge),
      folder_(NativeMenuRow::make("Select folder")),
      cancelFolder_(NativeMenuRow::make("\u00D7")),
      remove_(textButton("Remove")),
      save_(textButton("Save")),
      undo_(textButton("Undo")),
      editor_(BookmarkEditorState::make(bridge)) {
  drawFrom(editor_);
  setAccessibilityLabel("Edit bookmark");
  for (const auto& label : {nameLabel_, urlLabel_, folderLabel_, removedLabel_}) label->setTextColor(tamselMuted());
  errorLabel_->setTextColor(ui::Color::systemRed());
  name_->setAccessibilityLabel("Name");
  url_->setAccessibilityLabel("URL");
  newFolder_->setAccessibilityLabel("New folder");
  styleButton(*folder_, 6);
  folder_->setTextInset(8);
  folder_->setTextSize(12);
  folder_->setAccessory(NativeMenuRow::Accessory::none());
  cancelFolder_->setTextAlignment(ui::TextAlignment::center);
  cancelFolder_->setTextInset(0);
  scroll_->setDrawsBackground(false);
  scroll_->setHasBorder(false);
  scroll_->setHasVerticalScroller(true);
  scroll_->setAutohidesScrollers(true);
  scroll_->setScrollerStyle(ui::ScrollerStyle::overlay);
  scroll_->setAutomaticallyAdjustsContentInsets(false);
  // The key-view chain through the form.
  name_->setNextKeyView(url_);
  url_->setNextKeyView(folder_);
  folder_->setNextKeyView(remove_);
  remove_->setNextKeyView(save_);
}

std::weak_ptr<NativeRoute_ui_bookmark_editor> NativeRoute_ui_bookmark_editor::weakSelf() {
  return std::static_pointer_cast<NativeRoute_ui_bookmark_editor>(sharedView());
}

void NativeRoute_ui_bookmark_editor::loadView() {
  addSubview(panel_);
  for (const std::shared_ptr<ui::View>& v : std::initializer_list<std::shared_ptr<ui::View>>{
           heading_, name_, url_, newFolder_, nameLabel_, urlLabel_, folderLabel_, errorLabel_, removedLabel_, folder_,
           cancelFolder_, remove_, save_, undo_})
    panel_->addSubview(v);
  folder_->addSubview(folderChevron_);
  scroll_->setDocumentView(folderContent_);
  dropdown_->addSubview(scroll_);
  addSubview(dropdown_);

  auto weak = weakSelf();
  std::shared_ptr<ui::TextFieldDelegate> delegate(weak.lock(), static_cast<ui::TextFieldDelegate*>(this));
  for (const auto& input : {name_, url_, newFolder_}) input->setDelegate(delegate);
  auto on = [weak](void (NativeRoute_ui_bookmark_editor::*call)()) {
    return [weak, call] {
      if (auto self = weak.lock()) (self.get()->*call)();
    };
  };
  folder_->setOnActivate([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->dropdownOpen_ = !self->dropdownOpen_;
    self->refresh();
  });
  cancelFolder_->setOnActivate([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->editor_->creatingFolder = false;
    self->editor_->newFolderName.clear();
    self->refresh();
  });
  save_->setOnActivate(on(&NativeRoute_ui_bookmark_editor::submit));
  remove_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->editor_->remove();
  });
  undo_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->editor_->undo();
  });
  // Escape on the surface closes an open dropdown first.
  setOnEscape([weak] {
    auto self = weak.lock();
    if (!self || !self->dropdownOpen_) return false;
    self->dropdownOpen_ = false;
    self->refresh();
    return true;
  });
  updateButtonColors();
}

void NativeRoute_ui_bookmark_editor::present() {
  shownGeneration_.reset();
  dropdownOpen_ = false;
  NativeModelSurface::present();
}

void NativeRoute_ui_bookmark_editor::updateDraft() const {
  editor_->name = name_->stringValue();
  editor_->url = url_->stringValue();
  editor_->newFolderName = newFolder_->stringValue();
}

void NativeRoute_ui_bookmark_editor::submit() {
  if (auto w = window()) w->makeFirstResponder(sharedView());
  updateDraft();
  editor_->save();
}

void NativeRoute_ui_bookmark_editor::refresh() {
  const auto& shown = editor_->presentation.get();
  if (!shown) {
    panel_->setHidden(true);
    dropdown_->setHidden(true);
    return;
  }
  panel_->setHidden(false);
  std::optional<double> focusGeneration;
  if (shownGeneration_ != shown->generation) {
    shownGeneration_ = shown->generation;
    name_->setStringValue(editor_->name);
    url_->setStringValue(editor_->url);
    newFolder_->setStringValue(editor_->newFolderName);
    focusGeneration = shown->generation;
  }
  const bool removed = shown->removedName.has_value();
  heading_->setStringValue(removed ? "Bookmark removed" : "Edit bookmark");
  heading_->setFrame({13, 9, 314, 24});
  for (const std::shared_ptr<ui::View>& v :
       std::initializer_list<std::shared_ptr<ui::View>>{name_, url_, newFolder_, nameLabel_, urlLabel_, folderLabel_,
                                                        folder_, cancelFolder_, remove_, save_, errorLabel_})
    v->setHidden(removed);
  removedLabel_->setHidden(!removed);
  undo_->setHidden(!removed);

  std::vector<std::shared_ptr<NativeMenuRow>> keyboardRows;
  if (removed) {
    dropdownOpen_ = false;
    removedLabel_->setStringValue(*shown->removedName);
    removedLabel_->setFrame({13, 41, 230, 32});
    undo_->setFrame({257, 41, 70, 32});
    panel_->setFrame({10, 8, 340, 86});
    keyboardRows = {undo_};
  } else {
    nameLabel_->setFrame({13, 41, 314, 16});
    name_->setFrame({13, 61, 314, 32});
    urlLabel_->setFrame({13, 101, 314, 16});
    url_->setFrame({13, 121, 314, 32});
    folderLabel_->setFrame({13, 161, 314, 16});
    folder_->setFrame({13, 181, 314, 32});
    folderChevron_->setFrame({292, 9, 14, 14});
    newFolder_->setFrame(folder_->frame());
    cancelFolder_->setFrame({299, 185, 24, 24});
    newFolder_->setHidden(!editor_->creatingFolder);
    cancelFolder_->setHidden(!editor_->creatingFolder);
    folder_->setHidden(editor_->creatingFolder);
    std::string title = "Select folder";
    for (const auto& f : shown->folders)
      if (f.id == editor_->folderID) {
        title = f.name;
        break;
      }
    folder_->setLabel(title);
    const double e = shown->error ? 36 : 0;
    errorLabel_->setStringValue(shown->error.value_or(""));
    errorLabel_->setHidden(!shown->error);
    errorLabel_->setFrame({13, 221, 314, e});
    remove_->setFrame({197, 229 + e, 70, 32});
    save_->setFrame({275, 229 + e, 52, 32});
    panel_->setFrame({10, 8, 340, 270 + e});
    remove_->setEnabled(shown->isExisting);
    save_->setEnabled(editor_->canSave());
    keyboardRows = {folder_, remove_, save_};
  }

  dropdown_->setHidden(!dropdownOpen_);
  folderChevron_->set(dropdownOpen_);
  folder_->setAccessibilityExpanded(dropdownOpen_);
  if (dropdownOpen_) fillDropdown(keyboardRows);
  setRows(std::move(keyboardRows));
  for (const auto& row : {folder_, cancelFolder_, remove_, save_, undo_}) {
    row->setNeedsLayout(true);
    row->setNeedsDisplay(true);
  }

  updateButtonColors();
  reportSize({360, panel_->frame().maxY() + 12 + (dropdownOpen_ ? 128 : 0)});

  if (!focusGeneration) return;
  focusLater(name_, std::nullopt, std::nullopt, focusGeneration);
}

void NativeRoute_ui_bookmark_editor::fillDropdown(std::vector<std::shared_ptr<NativeMenuRow>>& keyboardRows) {
  const auto& shown = *editor_->presentation.get();
  std::vector<const NativeBookmarkEditorPresentationFoldersItem*> listed;
  for (const auto& f : shown.folders)
    if (f.id != editor_->folderID) listed.push_back(&f);
  std::vector<std::string_view> keys;
  keys.reserve(listed.size() + 1);
  for (const auto* f : listed) keys.push_back(f->id);
  keys.push_back(kNewFolderKey);
  removeUnlistedViews(folderRows_, keys, [](std::string_view key) { return key; });
  auto weak = weakSelf();
  auto place = [&](std::shared_ptr<NativeMenuRow>& row, double y) {
    row->setTextSize(12);
    row->setTextInset(8);
    row->setFrame({4, y, 306, 28});
    row->setNeedsLayout(true);
    row->setNeedsDisplay(true);
    keyboardRows.push_back(row);
  };
  double y = 4;
  for (const auto* f : listed) {
    auto& row = folderRows_[f->id];
    if (!row) {
      row = NativeMenuRow::make(f->name, std::nullopt, nullptr, [weak, id = f->id] {
        auto self = weak.lock();
        if (!self) return;
        self->editor_->folderID = id;
        self->dropdownOpen_ = false;
        self->refresh();
      });
      folderContent_->addSubview(row);
    }
    row->setLabel(f->name);
    place(row, y);
    y += 28;
  }
  auto& newRow = folderRows_[kNewFolderKey];
  if (!newRow) {
    newRow = NativeMenuRow::make("New folder...", std::nullopt, nullptr, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->editor_->creatingFolder = true;
      self->dropdownOpen_ = false;
      self->refresh();
      if (auto w = self->window(); w && w->makeFirstResponder(self->newFolder_)) {
        if (auto editor = self->newFolder_->currentEditor()) editor->selectAll();
      }
    });
    folderContent_->addSubview(newRow);
  }
  place(newRow, y + 9);
  const double h = y + 41;
  dropdown_->setFrame({23, 225, 314, std::min(h, 128.0)});
  scroll_->setFrame(dropdown_->bounds());
  folderContent_->setFrame({0, 0, 314, h});
}

void NativeRoute_ui_bookmark_editor::updateButtonColors() {
  performWithEffectiveAppearance([&] {
    ui::TransactionScope quiet(true);
    for (const auto& row : {folder_, remove_, save_, undo_}) row->layer()->setBorderColor(tamselBorder().cgColor());
    for (const auto& row : {save_, undo_}) {
      row->setStyle(NativeMenuRow::Style::standard());
      row->layer()->setBackgroundColor(tamselForeground().cgColor());
      row->setForegroundColor(tamselPrimaryBackground());
      row->setNeedsDisplay(true);
    }
  });
}

void NativeRoute_ui_bookmark_editor::viewDidChangeEffectiveAppearance() {
  NativeMenuSurface::viewDidChangeEffectiveAppearance();
  updateButtonColors();
}

void NativeRoute_ui_bookmark_editor::controlTextDidChange(ui::TextField&) {
  updateDraft();
  save_->setEnabled(editor_->canSave());
}

bool NativeRoute_ui_bookmark_editor::doCommandBySelector(ui::TextField&, const std::string& selector) {
  if (selector == "insertNewline:") {
    submit();
    return true;
  }
  // Even with the dropdown open: Escape typed in a field closes the editor.
  if (selector == "cancelOperation:") {
    bridge()->command("ui", "nativeComponentInteraction", {{"kind", "dismiss"}});
    return true;
  }
  return false;
}

std::shared_ptr<NativeBookmarkInput> NativeRoute_ui_bookmark_editor::editedInput() const {
  for (const auto& input : {name_, url_, newFolder_})
    if (input->currentEditor()) return input;
  return nullptr;
}

NativeValue NativeRoute_ui_bookmark_editor::reloadState() const {
  // The draft as typed, not as last copied.
  updateDraft();
  auto edited = editedInput();
  ui::TextRange selection = edited ? edited->currentEditor()->selectedRange() : ui::TextRange{};
  const char* focus = edited == url_ ? "url" : edited == newFolder_ ? "folder" : "name";
  return NativeObject{{"draft", editor_->reloadState()},
                      {"dropdown", dropdownOpen_},
                      {"focus", focus},
                      {"selectionStart", static_cast<double>(selection.location)},
                      {"selectionLength", static_cast<double>(selection.length)}};
}

void NativeRoute_ui_bookmark_editor::restoreReloadState(const NativeValue& state) {
  editor_->restore(state["draft"]);
  dropdownOpen_ = state["dropdown"].boolean() == true;
  name_->setStringValue(editor_->name);
  url_->setStringValue(editor_->url);
  newFolder_->setStringValue(editor_->newFolderName);
  refresh();
  auto focus = state["focus"].string();
  auto input = focus == "url" ? url_ : focus == "folder" ? newFolder_ : name_;
  focusLater(input, state["selectionStart"].number(), state["selectionLength"].number(), std::nullopt);
}

// On the next turn: a new opening (`generation`) selects all of the name, a
// restore selects the saved range.
void NativeRoute_ui_bookmark_editor::focusLater(std::shared_ptr<NativeBookmarkInput> input, std::optional<double> start,
                                                std::optional<double> length, std::optional<double> generation) {
  auto weak = weakSelf();
  std::weak_ptr<NativeBookmarkInput> weakInput = input;
  dispatch::MainQueue::main().post([weak, weakInput, start, length, generation] {
    auto self = weak.lock();
    auto input = weakInput.lock();
    if (!self || !input || !self->active()) return;
    if (generation && self->shownGeneration_ != generation) return;
    auto w = self->window();
    if (!w || !w->makeFirstResponder(input)) return;
    if (generation) {
      if (auto editor = input->currentEditor()) editor->selectAll();
    } else {
      selectNativeText(*input, start, length);
    }
  });
}

}  // namespace tamsel_ui
