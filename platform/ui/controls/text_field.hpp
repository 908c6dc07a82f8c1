#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controls/control.hpp"
// The editor a field hands out while it is being edited.
#include "platform/ui/controls/field_editor.hpp"
#include "platform/ui/text.hpp"

namespace ui {

class TextField;

// Delegate calls of a text field, all optional.
struct TextFieldDelegate {
  virtual ~TextFieldDelegate() = default;
  virtual void controlTextDidBeginEditing(TextField&) {}
  virtual void controlTextDidChange(TextField&) {}
  virtual void controlTextDidEndEditing(TextField&) {}
  // A standard command from the field editor ("insertNewline:", "cancelOperation:", …); true when handled.
  virtual bool doCommandBySelector(TextField&, const std::string& selector) { return false; }
};

class TextField : public Control {
 public:
  explicit TextField(Rect frame = {});
  std::string className() const override { return "TextField"; }
  // A one-line label; a label that wraps; an editable field.
  static std::shared_ptr<TextField> labelWithString(std::string text);
  static std::shared_ptr<TextField> wrappingLabelWithString(std::string text);
  static std::shared_ptr<TextField> textFieldWithString(std::string text);

  const std::string& stringValue() const { return text_; }
  void setStringValue(std::string text);
  const std::optional<AttributedString>& attributedStringValue() const { return attributed_; }
  void setAttributedStringValue(AttributedString text);
  const std::string& placeholderString() const { return placeholder_; }
  void setPlaceholderString(std::string p) { placeholder_ = std::move(p); }
  const Font& font() const { return font_; }
  void setFont(Font f) {
    font_ = std::move(f);
    setNeedsDisplay(true);
  }
  const Color& textColor() const { return textColor_; }
  void setTextColor(Color c) {
    textColor_ = std::move(c);
    setNeedsDisplay(true);
  }
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment a) { alignment_ = a; }
  LineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(LineBreakMode m) { lineBreak_ = m; }
  // 0: no limit.
  int maximumNumberOfLines() const { return maxLines_; }
  void setMaximumNumberOfLines(int n) { maxLines_ = n; }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool s) { selectable_ = s; }
  bool isBezeled() const { return bezeled_; }
  void setBezeled(bool b) { bezeled_ = b; }
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b; }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool d) { drawsBackground_ = d; }
  std::optional<Color> backgroundColor() const { return background_; }
  void setBackgroundColor(std::optional<Color> c) { background_ = std::move(c); }
  void setDelegate(std::weak_ptr<TextFieldDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }

  // A secure field shows bullets, on screen and in the tree dump; its value
  // stays readable by its owner.
  virtual bool isSecure() const { return false; }
  // One line of text in the field's font, bezel included.
  Size intrinsicContentSize() const override { return cellSize(); }
  bool needsPanelToBecomeKey() const override { return editable_; }

  // Where the text sits within a frame of this size (a cell may inset it).
  virtual Rect textRect(const Rect& cellFrame) const;
  // The text with the field's font, colour and alignment.
  AttributedString displayedText() const;
  // The natural size: one line, as wide as the text (the cell's size). With
  // limits (0: none), a line wider than `widthLimit` measures that wide and
  // lines that start at or below `heightLimit` do not count: the text past
  // what reaches them is not laid out.
  Size cellSize(double widthLimit = 0, double heightLimit = 0) const;
  // The size the text takes when wrapped to `width`, within the line limit;
  // with a height limit (0: none) at most that high, and the text that could
  // only show below it is not laid out.
  Size fittingSize(double width, double heightLimit = 0) const;
  void draw(GraphicsContext& context, const Rect& dirty) override;

  // Editing
  bool acceptsFirstResponder() const override { return editable_ || selectable_; }
  // Labels are no stops.
  bool canBecomeKeyView() const override { return Control::canBecomeKeyView() && acceptsFirstResponder(); }
  // A press only focuses the field (the window does that); it never clicks it.
  void mouseDown(const Event&) override {}
  void mouseUp(const Event&) override {}
  bool becomeFirstResponder() override;
  std::shared_ptr<FieldEditor> currentEditor() const { return editor_; }
  // Starts editing with all the text selected.
  void selectText();
  void abortEditing();

 private:
  friend class FieldEditor;
  void editorChangedText(const std::string& text);
  void editorEnded();

  std::string text_;
  std::optional<AttributedString> attributed_;
  std::string placeholder_;
  Font font_ = Font::systemFont(13);
  Color textColor_ = Color::black();
  TextAlignment alignment_ = TextAlignment::natural;
  LineBreakMode lineBreak_ = LineBreakMode::clipping;
  int maxLines_ = 1;
  bool editable_ = true;
  bool selectable_ = true;
  bool bezeled_ = true;
  bool bordered_ = false;
  bool drawsBackground_ = true;
  std::optional<Color> background_;
  std::weak_ptr<TextFieldDelegate> delegate_;
  std::shared_ptr<FieldEditor> editor_;
};

}  // namespace ui
