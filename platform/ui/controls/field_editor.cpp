#include "platform/ui/controls/field_editor.hpp"

#include <algorithm>

#include "common/text/utf16.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/pasteboard.hpp"

namespace ui {

FieldEditor::FieldEditor(TextField& field) {
  field_ = std::static_pointer_cast<TextField>(field.sharedView());
  setAccessibilityRole("textArea");
}

std::u16string FieldEditor::text() const {
  auto f = field_.lock();
  return f ? utf16::from_utf8(f->stringValue()) : std::u16string{};
}

bool FieldEditor::resignFirstResponder() {
  if (auto f = field_.lock()) f->editorEnded();
  return true;
}

void FieldEditor::setSelectedRange(TextRange r) {
  size_t n = text().size();
  r.location = std::min(r.location, n);
  r.length = std::min(r.length, n - r.location);
  selection_ = r;
}

void FieldEditor::selectAll() {
  marked_.reset();
  selection_ = {0, text().size()};
}

void FieldEditor::replace(TextRange range, const std::u16string& with) {
  auto f = field_.lock();
  if (!f) return;
  std::u16string t = text();
  range.location = std::min(range.location, t.size());
  range.length = std::min(range.length, t.size() - range.location);
  t.replace(range.location, range.length, with);
  selection_ = {range.location + with.size(), 0};
  f->editorChangedText(utf16::to_utf8(t));
}

void FieldEditor::insertText(const std::u16string& s) {
  TextRange where = marked_.value_or(selection_);
  marked_.reset();
  replace(where, s);
}

void FieldEditor::setMarkedText(const std::u16string& s, TextRange within) {
  TextRange where = marked_.value_or(selection_);
  marked_ = TextRange{where.location, s.size()};
  // Marked first, so the delegate sees a composition in progress.
  auto keep = marked_;
  replace(where, s);
  marked_ = keep;
  selection_ = {where.location + std::min(within.location, s.size()), within.length};
}

void FieldEditor::unmarkText() { marked_.reset(); }

void FieldEditor::paste() {
  auto text = Pasteboard::general().string(pasteboardType::string);
  if (text && !text->empty()) insertText(utf16::from_utf8(*text));
}

void FieldEditor::deleteBackward() {
  if (selection_.length > 0) return replace(selection_, u"");
  if (selection_.location == 0) return;
  std::u16string t = text();
  size_t n = 1;
  // A surrogate pair goes as one character.
  if (selection_.location >= 2 && t[selection_.location - 1] >= 0xDC00 && t[selection_.location - 1] <= 0xDFFF &&
      t[selection_.location - 2] >= 0xD800 && t[selection_.location - 2] <= 0xDBFF)
    n = 2;
  replace({selection_.location - n, n}, u"");
}

void FieldEditor::deleteForward() {
  if (selection_.length > 0) return replace(selection_, u"");
  std::u16string t = text();
  if (selection_.location >= t.size()) return;
  size_t n =
      (t[selection_.location] >= 0xD800 && t[selection_.location] <= 0xDBFF && selection_.location + 1 < t.size()) ? 2
                                                                                                                   : 1;
  replace({selection_.location, n}, u"");
}

bool FieldEditor::doCommand(const std::string& selector) {
  auto f = field_.lock();
  if (!f) return false;
  if (auto d = f->delegate())
    if (d->doCommandBySelector(*f, selector)) return true;
  size_t n = text().size();
  if (selector == "insertNewline:") {
    f->sendAction();
    selectAll();
    return true;
  }
  if (selector == "moveLeft:") {
    selection_ = {selection_.length ? selection_.location : (selection_.location ? selection_.location - 1 : 0), 0};
    return true;
  }
  if (selector == "moveRight:") {
    selection_ = {selection_.length ? selection_.location + selection_.length : std::min(n, selection_.location + 1),
                  0};
    return true;
  }
  if (selector == "moveToBeginningOfLine:") {
    selection_ = {0, 0};
    return true;
  }
  if (selector == "moveToEndOfLine:") {
    selection_ = {n, 0};
    return true;
  }
  if (selector == "selectAll:") {
    selectAll();
    return true;
  }
  if (selector == "deleteBackward:") {
    deleteBackward();
    return true;
  }
  if (selector == "deleteForward:") {
    deleteForward();
    return true;
  }
  if (selector == "paste:") {
    paste();
    return true;
  }
  // Everything else (Escape, Tab, up and down) goes up the field's chain.
  auto next = f->nextResponder();
  return next && next->doCommand(selector);
}

void FieldEditor::keyDown(const Event& e) {
  bool command = e.modifierFlags & modifierCommand;
  switch (e.keyCode) {
    case keys::returnKey:
    case keys::keypadEnter: doCommand("insertNewline:"); return;
    case keys::escape: doCommand("cancelOperation:"); return;
    case keys::tab: doCommand((e.modifierFlags & modifierShift) ? "insertBacktab:" : "insertTab:"); return;
    case keys::deleteBackward: doCommand("deleteBackward:"); return;
    case keys::deleteForward: doCommand("deleteForward:"); return;
    case keys::leftArrow: doCommand("moveLeft:"); return;
    case keys::rightArrow: doCommand("moveRight:"); return;
    case keys::upArrow: doCommand("moveUp:"); return;
    case keys::downArrow: doCommand("moveDown:"); return;
    case keys::home: doCommand("moveToBeginningOfLine:"); return;
    case keys::end: doCommand("moveToEndOfLine:"); return;
    default: break;
  }
  if (command) {
    if (e.characters == "a")
      doCommand("selectAll:");
    else if (e.characters == "v")
      doCommand("paste:");
    else
      View::keyDown(e);
    return;
  }
  if (!e.characters.empty() && static_cast<unsigned char>(e.characters[0]) >= 0x20 && e.characters[0] != 0x7F)
    insertText(utf16::from_utf8(e.characters));
}

}  // namespace ui
