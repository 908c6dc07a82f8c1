#include "TamselUI/surfaces/bookmark-editor/BookmarkEditorState.hpp"

#include <utility>

#include "common/text/unicode_space.hpp"

namespace tamsel_ui {

namespace {

bool blank(const std::string& text) { return unicode_space::trim(text).empty(); }

}  // namespace

// ---- the model -------------------------------------------------------------

std::shared_ptr<BookmarkEditorState> BookmarkEditorState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::make_shared<BookmarkEditorState>(std::move(bridge));
}

void BookmarkEditorState::connect() {
  std::weak_ptr<BookmarkEditorState> weak = weak_from_this();
  subscription_ = bridge_->subscribe("ui.bookmarkEditor", bridge_->scope().layerId, [weak](const NativeValue& value) {
    if (auto self = weak.lock()) self->receive(value);
  });
}

void BookmarkEditorState::disconnect() {
  subscription_.cancel();
  presentation = std::nullopt;
}

void BookmarkEditorState::receive(const NativeValue& value) {
  auto decoded = value["editor"].decode<NativeBookmarkEditorPresentation>();
  std::optional<NativeBookmarkEditorPresentation> next;
  if (decoded.ok()) next = std::move(*decoded);
  // Later updates of the same opening (an error, a new folder list) keep
  // what the user has typed.
  if (next && (!presentation.get() || presentation.get()->generation != next->generation)) {
    name = next->name;
    url = next->url;
    folderID = next->folderId;
    creatingFolder = false;
    newFolderName.clear();
  }
  presentation = std::move(next);
}

bool BookmarkEditorState::canSave() const { return !blank(name) && !blank(url); }

void BookmarkEditorState::save() {
  const auto& shown = presentation.get();
  if (!shown || !canSave()) return;
  NativeObject payload{{"generation", shown->generation}, {"name", name}, {"url", url}, {"folderId", folderID}};
  if (creatingFolder) payload.emplace("newFolderName", newFolderName);
  bridge_->command("ui", "saveBookmarkEditor", std::move(payload));
}

void BookmarkEditorState::action(const char* name) {
  if (const auto& shown = presentation.get()) bridge_->command("ui", name, {{"generation", shown->generation}});
}

NativeValue BookmarkEditorState::reloadState() const {
  const auto& shown = presentation.get();
  return NativeObject{{"generation", shown ? NativeValue(shown->generation) : NativeValue()},
                      {"name", name},
                      {"url", url},
                      {"folder", folderID},
                      {"creating", creatingFolder},
                      {"newFolder", newFolderName}};
}

void BookmarkEditorState::restore(const NativeValue& state) {
  std::optional<double> saved = state["generation"].number();
  const auto& shown = presentation.get();
  std::optional<double> current = shown ? std::optional<double>(shown->generation) : std::nullopt;
  if (saved != current) return;
  name = state["name"].string().value_or(name);
  url = state["url"].string().value_or(url);
  folderID = state["folder"].string().value_or(folderID);
  creatingFolder = state["creating"].boolean() == true;
  newFolderName = state["newFolder"].string().value_or("");
}

}  // namespace tamsel_ui
