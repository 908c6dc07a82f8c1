#include "platform/ui/controls/text_field.hpp"

#include "platform/ui/window.hpp"

namespace ui {

TextField::TextField(Rect frame) : Control(frame) {
  setAccessibilityRole("textField");
  setAccessibilityElement(true);
}

std::shared_ptr<TextField> TextField::labelWithString(std::string text) {
  auto f = std::make_shared<TextField>();
  f->setStringValue(std::move(text));
  f->editable_ = false;
  f->selectable_ = false;
  f->bezeled_ = false;
  f->drawsBackground_ = false;
  f->lineBreak_ = LineBreakMode::clipping;
  f->maxLines_ = 1;
  f->setAccessibilityRole("staticText");
  return f;
}

std::shared_ptr<TextField> TextField::wrappingLabelWithString(std::string text) {
  auto f = labelWithString(std::move(text));
  f->selectable_ = true;
  f->lineBreak_ = LineBreakMode::wordWrapping;
  f->maxLines_ = 0;
  return f;
}

std::shared_ptr<TextField> TextField::textFieldWithString(std::string text) {
  auto f = std::make_shared<TextField>();
  f->setStringValue(std::move(text));
  return f;
}

void TextField::setStringValue(std::string text) {
  text_ = std::move(text);
  attributed_.reset();
  setNeedsDisplay(true);
}

void TextField::setAttributedStringValue(AttributedString text) {
  text_ = text.string();
  attributed_ = std::move(text);
  setNeedsDisplay(true);
}

Rect TextField::textRect(const Rect& cellFrame) const {
  // A bezeled field keeps its text off the edge; a label uses the whole frame.
  return bezeled_ || bordered_ ? cellFrame.insetBy(2, 2) : cellFrame;
}

bool TextField::becomeFirstResponder() {
  if (!editable_ && !selectable_) return false;
  selectText();
  return true;
}

void TextField::selectText() {
  auto w = window();
  if (!w) return;
  if (!editor_) {
    editor_ = std::make_shared<FieldEditor>(*this);
    addSubview(editor_);
    editor_->setFrame(textRect(bounds()));
    if (auto d = delegate()) d->controlTextDidBeginEditing(*this);
  }
  editor_->selectAll();
  if (w->firstResponder() != editor_) w->makeFirstResponder(editor_);
}

void TextField::abortEditing() {
  if (!editor_) return;
  auto w = window();
  if (w && w->firstResponder() == editor_)
    w->makeFirstResponder(nullptr);
  else
    editorEnded();
}

void TextField::editorChangedText(const std::string& text) {
  text_ = text;
  attributed_.reset();
  setNeedsDisplay(true);
  if (auto d = delegate()) d->controlTextDidChange(*this);
}

void TextField::editorEnded() {
  auto editor = std::move(editor_);
  editor_.reset();
  if (editor) editor->removeFromSuperview();
  if (auto d = delegate()) d->controlTextDidEndEditing(*this);
}

}  // namespace ui
