#include "TamselUI/surfaces/bookmark-editor/NativeRoute_ui_bookmark_editor.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "common/text/utf16.hpp"
#include "platform/ui/controls/field_editor.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

// An opening of the editor: a bookmark in "Reading" with two other folders.
std::string opening(int generation, const std::string& extra = "", const std::string& name = "Docs",
                    const std::string& folders = R"([{"id":"bookmark_bar","name":"Bookmarks bar"},)"
                                                 R"({"id":"f1","name":"Reading"},{"id":"f2","name":"Work"}])") {
  return R"({"editor":{"generation":)" + std::to_string(generation) + R"(,"url":"https://docs.example","name":")" +
         name + R"(","folderId":"f1","isExisting":true,"folders":)" + folders + extra + "}}";
}

std::string folderList(int n) {
  std::string out = R"([{"id":"f1","name":"Reading"})";
  for (int i = 0; i < n; ++i)
    out += R"(,{"id":"g)" + std::to_string(i) + R"(","name":"Folder )" + std::to_string(i) + "\"}";
  return out + "]";
}

const NativeValue kDismiss =
    json(R"({"domain":"ui","action":"nativeComponentInteraction","payload":{"kind":"dismiss"}})");

struct BookmarkEditor : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_bookmark_editor> editor;

  void SetUp() override {
    SurfaceTest::SetUp();
    editor = open<NativeRoute_ui_bookmark_editor>("/ui/bookmark-editor", {360, 420});
    ASSERT_TRUE(editor);
  }

  void show(const std::string& body) { state("ui.bookmarkEditor", "l1", body); }
  std::shared_ptr<ui::FieldEditor> editing(const std::shared_ptr<NativeBookmarkInput>& input) {
    auto e = input->currentEditor();
    return e && window->firstResponder() == e ? e : nullptr;
  }
  void type(const std::string& text) {
    for (char c : text) key(0, std::string(1, c));
  }
  std::vector<NativeValue> sizes() {
    std::vector<NativeValue> out;
    for (const auto& c : commands())
      if (c["action"].string() == "setComponentSize") out.push_back(c["payload"]);
    return out;
  }
  std::vector<NativeValue> saves() {
    std::vector<NativeValue> out;
    for (const auto& c : takeCommands())
      if (c["action"].string() == "saveBookmarkEditor") out.push_back(c["payload"]);
    return out;
  }
  NativeValue lastSize() {
    auto all = sizes();
    return all.empty() ? NativeValue() : all.back();
  }
  // Drawn with no field being edited: the platform's field editor draws nothing.
  void goldens(const std::string& name) {
    window->makeFirstResponder(nullptr);
    expectGoldens(name);
  }
  bool visible(const std::shared_ptr<ui::View>& v) { return !v->isHiddenOrHasHiddenAncestor(); }
};

TEST_F(BookmarkEditor, PresentingSubscribesAndWithoutAPresentationNothingShows) {
  present();
  std::vector<std::pair<std::string, std::string>> subscribed;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "state" && m["action"].string() == "subscribe")
      subscribed.emplace_back(*m["topic"].string(), *m["key"].string());
  EXPECT_EQ(subscribed,
            (std::vector<std::pair<std::string, std::string>>{{"ui.theme", "w1"}, {"ui.bookmarkEditor", "l1"}}));
  EXPECT_TRUE(editor->panel()->isHidden());
  EXPECT_TRUE(editor->dropdown()->isHidden());
  EXPECT_TRUE(sizes().empty());
  // A value without an editor, or an editor that does not decode, shows nothing either.
  show(R"({"other":1})");
  show(R"({"editor":{"generation":1,"url":"u","name":"n","isExisting":true,"folders":[]}})");
  EXPECT_TRUE(editor->panel()->isHidden());
  EXPECT_TRUE(sizes().empty());
}

TEST_F(BookmarkEditor, AnOpeningFillsTheInputsAndSelectsTheNameOnTheNextTurn) {
  present();
  host.state("ui.bookmarkEditor", "l1", opening(1));
  queue.runTurn();  // the coalesced refresh
  EXPECT_EQ(editor->nameInput()->stringValue(), "Docs");
  EXPECT_EQ(editor->urlInput()->stringValue(), "https://docs.example");
  EXPECT_EQ(editor->folder()->label(), "Reading");
  EXPECT_FALSE(editing(editor->nameInput()));
  serve();
  auto e = editing(editor->nameInput());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->selectedRange(), (ui::TextRange{0, 4}));
  EXPECT_EQ(lastSize(), json(R"({"width":360,"height":290})"));
  EXPECT_EQ(editor->panel()->frame(), (ui::Rect{10, 8, 340, 270}));
  EXPECT_EQ(editor->saveButton()->frame(), (ui::Rect{275, 229, 52, 32}));
  EXPECT_TRUE(editor->removeButton()->isEnabled());
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  EXPECT_FALSE(visible(editor->undoButton()));
  goldens("bookmark-editor");

  // The same opening with an error keeps the typed text; the buttons move down.
  ASSERT_TRUE(window->makeFirstResponder(editor->nameInput()));
  type("!");
  show(opening(1, R"(,"error":"That address is not valid.")", "Renamed by host"));
  EXPECT_EQ(editor->nameInput()->stringValue(), "!");
  EXPECT_EQ(lastSize(), json(R"({"width":360,"height":326})"));
  EXPECT_EQ(editor->saveButton()->frame(), (ui::Rect{275, 265, 52, 32}));
  EXPECT_EQ(editor->removeButton()->frame(), (ui::Rect{197, 265, 70, 32}));
  EXPECT_EQ(editor->errorLabel()->stringValue(), "That address is not valid.");
  EXPECT_TRUE(visible(editor->errorLabel()));
  goldens("bookmark-editor-error");

  // A new opening replaces both inputs and selects the name again.
  show(opening(2, R"(,"isExisting":false)", "Fresh"));
  EXPECT_EQ(editor->nameInput()->stringValue(), "Fresh");
  ASSERT_TRUE(editing(editor->nameInput()));
  EXPECT_EQ(editing(editor->nameInput())->selectedRange(), (ui::TextRange{0, 5}));
}

TEST_F(BookmarkEditor, ARemovalShowsOnlyItsNameAndUndo) {
  present();
  show(opening(3, R"(,"removedName":"Docs")"));
  EXPECT_EQ(editor->heading()->stringValue(), "Bookmark removed");
  EXPECT_EQ(editor->removedLabel()->stringValue(), "Docs");
  for (const std::shared_ptr<ui::View>& v : std::initializer_list<std::shared_ptr<ui::View>>{
           editor->nameInput(), editor->urlInput(), editor->folder(), editor->removeButton(), editor->saveButton(),
           editor->errorLabel(), editor->dropdown()})
    EXPECT_FALSE(visible(v)) << v->className();
  EXPECT_TRUE(visible(editor->undoButton()));
  EXPECT_EQ(lastSize(), json(R"({"width":360,"height":106})"));
  EXPECT_EQ(editor->rows(), std::vector<std::shared_ptr<NativeMenuRow>>{editor->undoButton()});
  goldens("bookmark-editor-removed");
  takeCommands();
  ASSERT_TRUE(window->makeFirstResponder(editor));
  takeCommands();
  key(ui::keys::downArrow);
  key(ui::keys::returnKey);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{
                                json(R"({"domain":"ui","action":"undoBookmarkEditor","payload":{"generation":3}})")});
}

TEST_F(BookmarkEditor, ReturnSavesWhatWasTypedAndBlankFieldsSendNothing) {
  present();
  show(opening(4));
  struct Case {
    const char* name;
    bool newFolder;
    const char* folderName;
    const char* expected;  // the payload, or "" for nothing
  };
  for (const auto& c : {
           Case{" Docs ", false, "",
                R"({"generation":4,"name":" Docs ","url":"https://docs.example","folderId":"f1"})"},
           Case{"Docs", true, "",
                R"({"generation":4,"name":"Docs","url":"https://docs.example","folderId":"f1",)"
                R"("newFolderName":""})"},
           Case{"Docs", true, "Later",
                R"({"generation":4,"name":"Docs","url":"https://docs.example",)"
                R"("folderId":"f1","newFolderName":"Later"})"},
           Case{" \n\u3000 ", false, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    editor->editor().creatingFolder = c.newFolder;
    editor->newFolderInput()->setStringValue(c.folderName);
    ASSERT_TRUE(window->makeFirstResponder(editor->nameInput()));
    editor->nameInput()->currentEditor()->selectAll();
    editor->nameInput()->currentEditor()->insertText(utf16::from_utf8(c.name));
    EXPECT_EQ(editor->saveButton()->isEnabled(), *c.expected != 0);
    takeCommands();
    key(ui::keys::returnKey);
    auto sent = saves();
    if (*c.expected) {
      EXPECT_EQ(sent, std::vector<NativeValue>{json(c.expected)});
    } else
      EXPECT_TRUE(sent.empty());
    EXPECT_EQ(window->firstResponder(), editor);  // editing ended
  }
  // Save and Remove by click.
  editor->editor().creatingFolder = false;
  ASSERT_TRUE(window->makeFirstResponder(editor->nameInput()));
  editor->nameInput()->currentEditor()->insertText(u"Docs");
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  takeCommands();
  editor->saveButton()->performClick();
  editor->removeButton()->performClick();
  std::vector<NativeValue> sent;
  for (const auto& c : takeCommands())
    if (c["action"].string() != "nativeComponentInteraction") sent.push_back(c);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["payload"]["name"], json(R"("Docs")"));
  EXPECT_EQ(sent[1], json(R"({"domain":"ui","action":"removeBookmarkEditor","payload":{"generation":4}})"));
}

TEST_F(BookmarkEditor, EscapeInAnInputDismissesButOnTheSurfaceFirstClosesTheDropdown) {
  present();
  show(opening(1));
  editor->folder()->performClick();
  serve();
  ASSERT_TRUE(editor->dropdownOpen());
  ASSERT_TRUE(editing(editor->nameInput()));
  takeCommands();
  key(ui::keys::escape);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{kDismiss});

  ASSERT_TRUE(window->makeFirstResponder(editor));
  takeCommands();
  key(ui::keys::escape);
  EXPECT_FALSE(editor->dropdownOpen());
  EXPECT_TRUE(editor->dropdown()->isHidden());
  EXPECT_EQ(takeCommands(),
            std::vector<NativeValue>{
                json(R"({"domain":"ui","action":"setComponentSize","payload":{"width":360,"height":290}})")});
  key(ui::keys::escape);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{kDismiss});
}

TEST_F(BookmarkEditor, TheDropdownListsTheOtherFoldersAndNewFolder) {
  present();
  show(opening(1, "", "Docs", R"([{"id":"f1","name":"Reading"}])"));
  editor->folder()->performClick();
  serve();
  ASSERT_TRUE(editor->dropdownOpen());
  EXPECT_EQ(editor->folderRows().size(), 1u);
  auto newRow = editor->folderRows().at(NativeRoute_ui_bookmark_editor::kNewFolderKey);
  EXPECT_EQ(newRow->label(), "New folder...");
  EXPECT_EQ(newRow->frame(), (ui::Rect{4, 13, 306, 28}));
  EXPECT_EQ(editor->dropdown()->frame(), (ui::Rect{23, 225, 314, 45}));
  EXPECT_EQ(lastSize(), json(R"({"width":360,"height":418})"));
  EXPECT_EQ(editor->folderChevron()->isOpen(), true);

  show(opening(1, "", "Docs", folderList(9)));
  EXPECT_EQ(editor->folderRows().count("f1"), 0u);  // the chosen folder
  EXPECT_EQ(editor->folderRows().size(), 10u);
  EXPECT_EQ(editor->folderRows().at("g8")->frame(), (ui::Rect{4, 228, 306, 28}));
  EXPECT_EQ(editor->dropdown()->frame().height(), 128);
  EXPECT_EQ(editor->folderContent()->frame().height(), 297);
  EXPECT_EQ(lastSize(), json(R"({"width":360,"height":418})"));
  EXPECT_EQ(editor->rows().size(), 13u);  // folder, remove, save, nine folders, new folder
  goldens("bookmark-editor-dropdown");

  // Choosing a folder closes the list and names it; the earlier one is listed again.
  editor->folderRows().at("g2")->performClick();
  serve();
  EXPECT_FALSE(editor->dropdownOpen());
  EXPECT_EQ(editor->folder()->label(), "Folder 2");
  EXPECT_EQ(lastSize(), json(R"({"width":360,"height":290})"));
  editor->folder()->performClick();
  serve();
  EXPECT_EQ(editor->folderRows().count("f1"), 1u);
  EXPECT_EQ(editor->folderRows().count("g2"), 0u);

  // "New folder..." swaps the folder row for the input and focuses it; × swaps back.
  editor->folderRows().at(NativeRoute_ui_bookmark_editor::kNewFolderKey)->performClick();
  serve();
  EXPECT_TRUE(editor->editor().creatingFolder);
  EXPECT_TRUE(visible(editor->newFolderInput()));
  EXPECT_FALSE(visible(editor->folder()));
  EXPECT_TRUE(editing(editor->newFolderInput()));
  type("Later");
  editor->cancelFolder()->performClick();
  EXPECT_FALSE(editor->editor().creatingFolder);
  EXPECT_EQ(editor->editor().newFolderName, "");
  EXPECT_EQ(editor->newFolderInput()->stringValue(), "Later");
  EXPECT_TRUE(visible(editor->folder()));

  // A chosen folder that is not listed reads "Select folder".
  editor->editor().folderID = "gone";
  show(opening(1, R"(,"error":"x")"));
  EXPECT_EQ(editor->folder()->label(), "Select folder");
}

TEST_F(BookmarkEditor, TabRunsThroughTheFormAndRemoveNeedsAnExistingBookmark) {
  present();
  show(opening(1));
  ASSERT_TRUE(editing(editor->nameInput()));
  key(ui::keys::tab);
  EXPECT_TRUE(editing(editor->urlInput()));
  key(ui::keys::tab);
  EXPECT_EQ(window->firstResponder(), editor->folder());
  key(ui::keys::tab);
  EXPECT_EQ(window->firstResponder(), editor->removeButton());
  key(ui::keys::tab);
  EXPECT_EQ(window->firstResponder(), editor->saveButton());

  show(opening(2, R"(,"isExisting":false)"));
  EXPECT_FALSE(editor->removeButton()->isEnabled());
  takeCommands();
  editor->removeButton()->performClick();
  EXPECT_TRUE(saves().empty());
}

TEST_F(BookmarkEditor, TheReloadStateCarriesTheDraftFocusAndSelection) {
  present();
  show(opening(5));
  ASSERT_TRUE(window->makeFirstResponder(editor->urlInput()));
  editor->urlInput()->currentEditor()->setSelectedRange({8, 4});
  editor->nameInput()->setStringValue("Typed");
  auto saved = editor->reloadState();
  EXPECT_EQ(saved, json(R"({"draft":{"generation":5,"name":"Typed","url":"https://docs.example","folder":"f1",)"
                        R"("creating":false,"newFolder":""},"dropdown":false,"focus":"url",)"
                        R"("selectionStart":8,"selectionLength":4})"));

  // A fresh surface of the same opening takes it back.
  controller->close();
  editor = open<NativeRoute_ui_bookmark_editor>("/ui/bookmark-editor", {360, 420});
  present();
  show(opening(5));
  editor->restoreReloadState(saved);
  serve();
  EXPECT_EQ(editor->nameInput()->stringValue(), "Typed");
  auto e = editing(editor->urlInput());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->selectedRange(), (ui::TextRange{8, 4}));

  struct Case {
    const char* name;
    const char* selection;
    ui::TextRange selected;
  };
  for (const auto& c : {
           Case{"hello", R"("selectionStart":100,"selectionLength":3)", {5, 0}},
           Case{"hello", R"("selectionStart":-2,"selectionLength":2)", {0, 2}},
           Case{"hello", R"("selectionStart":1e300,"selectionLength":-1e300)", {5, 0}},
           Case{"hello", R"("selectionStart":"1")", {0, 0}},
           Case{"a\xF0\x9F\x98\x80z", R"("selectionStart":1,"selectionLength":2)", {1, 2}},
           Case{"a\xF0\x9F\x98\x80z", R"("selectionStart":3,"selectionLength":9)", {3, 1}},
       }) {
    SCOPED_TRACE(c.selection);
    window->makeFirstResponder(nullptr);
    editor->restoreReloadState(json(R"({"draft":{"generation":5,"name":")" + std::string(c.name) +
                                    R"(","url":"u","folder":"f2","creating":true,"newFolder":"N"},)" +
                                    R"("dropdown":true,"focus":"name",)" + c.selection + "}"));
    serve();
    auto e = editing(editor->nameInput());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->selectedRange(), c.selected);
    EXPECT_TRUE(editor->dropdownOpen());
    EXPECT_TRUE(editor->editor().creatingFolder);
    EXPECT_EQ(editor->newFolderInput()->stringValue(), "N");
  }
  // Focus "folder" is the new-folder input.
  editor->restoreReloadState(json(R"({"draft":{"generation":5,"creating":true},"focus":"folder"})"));
  serve();
  EXPECT_TRUE(editing(editor->newFolderInput()));
  EXPECT_FALSE(editor->dropdownOpen());
  EXPECT_EQ(editor->editor().newFolderName, "");

  // Another opening's draft changes nothing.
  editor->restoreReloadState(json(R"({"draft":{"generation":6,"name":"Other"}})"));
  serve();
  EXPECT_NE(editor->nameInput()->stringValue(), "Other");
}

TEST_F(BookmarkEditor, TheModelKeepsItsDraftAcrossUpdatesAndRestoresOnlyItsOwnOpening) {
  auto& model = editor->editor();
  EXPECT_EQ(model.folderID, "bookmark_bar");
  // Without a presentation: no commands, and the reload state has no generation.
  model.remove();
  model.undo();
  model.name = "n";
  model.url = "u";
  model.save();
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(model.reloadState()["generation"], NativeValue());

  present();
  show(opening(7));
  model.name = "typed";
  model.creatingFolder = true;
  model.newFolderName = "x";
  show(opening(7, "", "host"));
  EXPECT_EQ(model.name, "typed");
  EXPECT_TRUE(model.creatingFolder);
  // A value without "editor" hides it and leaves the draft.
  show(R"({})");
  EXPECT_FALSE(model.presentation.get());
  EXPECT_EQ(model.name, "typed");
  EXPECT_TRUE(editor->panel()->isHidden());
  // A draft of no opening does not apply while one is shown.
  show(opening(8));
  EXPECT_EQ(model.name, "Docs");
  EXPECT_FALSE(model.creatingFolder);
  model.restore(json(R"({"generation":null,"name":"z"})"));
  EXPECT_EQ(model.name, "Docs");
  model.restore(json(R"({"generation":8,"name":3,"folder":"f2"})"));
  EXPECT_EQ(model.name, "Docs");
  EXPECT_EQ(model.folderID, "f2");
  // Dismissed and shown again: the same generation resets the draft.
  model.name = "again";
  controller->setPresented(false);
  present();
  show(opening(8));
  EXPECT_EQ(model.name, "Docs");
}

TEST_F(BookmarkEditor, NothingRunsAfterCloseWithAFocusPending) {
  present();
  host.state("ui.bookmarkEditor", "l1", opening(1));
  queue.runTurn();  // refreshed; the focus block is queued
  controller->close();
  auto weak = std::weak_ptr<NativeRoute_ui_bookmark_editor>(editor);
  window->setContentView(nullptr);
  editor.reset();
  controller.reset();
  host.sent.clear();
  queue.runUntilIdle();
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tamsel_ui
