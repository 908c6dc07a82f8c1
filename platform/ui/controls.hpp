#pragma once
// The control shells the surfaces are written against: a control with
// target-action and mouse tracking, buttons, image views, text fields (with a
// field editor for typing), scroll views, sliders and progress indicators.
// They hold state and behave; how they look is the renderer's business.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/view.hpp"

namespace ui {

enum class ControlSize { regular, small, mini, large };

class Control : public View {
 public:
  using View::View;
  std::string className() const override { return "Control"; }

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  // Target-action: the callback holds its target (weakly, where it must).
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Runs the action when enabled and set; true when it ran.
  bool sendAction();
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool c) { continuous_ = c; }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h);
  ControlSize controlSize() const { return controlSize_; }
  void setControlSize(ControlSize s) { controlSize_ = s; }

  // A click from the keyboard: the action runs once, highlighted meanwhile.
  virtual void performClick();
  // An assistive client's press clicks the control, unless a press action is set.
  bool accessibilityPerformPress() override;
  // With full keyboard access, as here, Tab stops at every enabled control.
  bool canBecomeKeyView() const override;

  // Mouse tracking: a press starts it, the highlight follows the pointer in
  // and out of the bounds, a release inside ends it with the action.
  bool isTracking() const { return tracking_; }
  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;
  void mouseUp(const Event& e) override;

 protected:
  // Hooks for subclasses, in this view's coordinates.
  virtual void startTracking(Point at) {}
  virtual void continueTracking(Point last, Point now) {}
  virtual void stopTracking(Point last, Point now, bool inside) {}
  // What a release inside does before the action (a toggle flips its state).
  virtual void willSendClickAction() {}
  bool pointInside(Point p) const { return bounds().containsMouse(p, isFlipped()); }

 private:
  bool enabled_ = true;
  bool continuous_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  Point lastPoint_;
  ControlSize controlSize_ = ControlSize::regular;
  std::function<void()> action_;
};

enum class ButtonType { momentaryPushIn, toggle, pushOnPushOff, switchButton, radio, momentaryChange };
// Only the rounded push button has a look of its own here.
enum class BezelStyle { regularSquare = 0, rounded = 1 };
enum class ControlState { off = 0, on = 1, mixed = -1 };

class Button : public Control {
 public:
  explicit Button(Rect frame = {});
  std::string className() const override { return "Button"; }

  const std::string& title() const { return title_; }
  // Also drops an attributed title.
  void setTitle(std::string t);
  const std::optional<AttributedString>& attributedTitle() const { return attributedTitle_; }
  void setAttributedTitle(AttributedString t);
  BezelStyle bezelStyle() const { return bezel_; }
  void setBezelStyle(BezelStyle b) { bezel_ = b; }
  bool hasDestructiveAction() const { return destructive_; }
  void setHasDestructiveAction(bool d) { destructive_ = d; }
  // A check box's title wraps by words when not in single-line mode.
  LineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(LineBreakMode m) { lineBreak_ = m; }
  bool usesSingleLineMode() const { return singleLine_; }
  void setUsesSingleLineMode(bool s) { singleLine_ = s; }
  // Measured with the title's font: a push button's bezel, or a check box's
  // box beside its title on one line.
  Size intrinsicContentSize() const override;
  // A check box's size when its title wraps to `width` (box included).
  Size fittingSize(double width) const;
  ImagePtr image() const { return image_; }
  void setImage(ImagePtr i) {
    image_ = std::move(i);
    setNeedsDisplay(true);
  }
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b; }
  ButtonType buttonType() const { return type_; }
  void setButtonType(ButtonType t) { type_ = t; }
  ControlState state() const { return state_; }
  void setState(ControlState s);
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string k) { keyEquivalent_ = std::move(k); }
  std::optional<Color> contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<Color> c) { tint_ = std::move(c); }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 protected:
  void willSendClickAction() override;

 private:
  std::string title_;
  ImagePtr image_;
  bool bordered_ = true;
  ButtonType type_ = ButtonType::momentaryPushIn;
  ControlState state_ = ControlState::off;
  std::string keyEquivalent_;
  std::optional<Color> tint_;
  std::optional<AttributedString> attributedTitle_;
  BezelStyle bezel_ = BezelStyle::regularSquare;
  bool destructive_ = false;
  LineBreakMode lineBreak_ = LineBreakMode::truncatingTail;
  bool singleLine_ = true;
};

enum class ImageScaling { proportionallyDown, axesIndependently, none, proportionallyUpOrDown };

class ImageView : public View {
 public:
  explicit ImageView(Rect frame = {});
  std::string className() const override { return "ImageView"; }

  ImagePtr image() const { return image_; }
  void setImage(ImagePtr image);
  ImageScaling imageScaling() const { return scaling_; }
  void setImageScaling(ImageScaling s) { scaling_ = s; }
  std::optional<Color> contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<Color> c);
  // Where the image lands in the bounds, centred, by the scaling rule.
  Rect imageRect() const;
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  ImagePtr image_;
  ImageScaling scaling_ = ImageScaling::proportionallyDown;
  std::optional<Color> tint_;
};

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

// A range of UTF-16 code units, as the platform's text system counts.
struct TextRange {
  size_t location = 0, length = 0;
  bool operator==(const TextRange&) const = default;
};

// The shared editor that does the typing for the text field being edited. It
// sits inside the field as a subview and holds the keyboard while editing.
class FieldEditor : public View {
 public:
  explicit FieldEditor(TextField& field);
  std::string className() const override { return "FieldEditor"; }
  bool acceptsFirstResponder() const override { return true; }
  // Tab stops at its field, never inside it.
  bool canBecomeKeyView() const override { return false; }
  bool resignFirstResponder() override;
  void keyDown(const Event& e) override;
  bool doCommand(const std::string& selector) override;

  std::u16string text() const;
  TextRange selectedRange() const { return selection_; }
  void setSelectedRange(TextRange r);
  void insertText(const std::u16string& text);
  void deleteBackward();
  void deleteForward();
  // Input-method composition: marked text replaces the selection until it is
  // committed with insertText or dropped with unmarkText.
  void setMarkedText(const std::u16string& text, TextRange selectedWithin);
  void unmarkText();
  bool hasMarkedText() const { return marked_.has_value(); }
  std::optional<TextRange> markedRange() const { return marked_; }
  void selectAll();
  // Command-V ("paste:"): the general pasteboard's string, as if typed.
  void paste();

 private:
  void replace(TextRange range, const std::u16string& with);
  std::weak_ptr<TextField> field_;
  TextField* fieldRaw_;
  TextRange selection_;
  std::optional<TextRange> marked_;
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
  double preferredMaxLayoutWidth() const { return preferredMaxWidth_; }
  void setPreferredMaxLayoutWidth(double w) { preferredMaxWidth_ = w; }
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
  // The natural size: one line, as wide as the text (the cell's size).
  Size cellSize() const;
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
  double preferredMaxWidth_ = 0;
  bool editable_ = true;
  bool selectable_ = true;
  bool bezeled_ = true;
  bool bordered_ = false;
  bool drawsBackground_ = true;
  std::optional<Color> background_;
  std::weak_ptr<TextFieldDelegate> delegate_;
  std::shared_ptr<FieldEditor> editor_;
};

// What a secure field shows for `text`: one bullet per character.
std::string secureBullets(const std::string& text);

class SecureTextField : public TextField {
 public:
  using TextField::TextField;
  std::string className() const override { return "SecureTextField"; }
  bool isSecure() const override { return true; }
};

// The scroll view's content view: its bounds origin is the scroll position.
class ClipView : public View {
 public:
  using View::View;
  std::string className() const override { return "ClipView"; }
  const std::shared_ptr<View>& documentView() const { return document_; }
  void setDocumentView(std::shared_ptr<View> v);
  // A clip view is flipped exactly when its document view is.
  bool isFlipped() const override { return document_ && document_->isFlipped(); }
  // Scrolls to a point of the document, clamped to the document's extent.
  void scrollToPoint(Point p);
  Rect documentRect() const;
  bool scrollToReveal(const Rect& rect) override;
  void setBounds(const Rect& bounds) override;
  // Called inside every change that moves the bounds origin (a scroll),
  // whoever made it, after the change.
  [[nodiscard]] dispatch::Cancellable observeBoundsChange(std::function<void()> observer);

 private:
  std::shared_ptr<View> document_;
  std::map<std::uint64_t, std::function<void()>> boundsObservers_;
  std::uint64_t nextObserver_ = 1;
};

enum class ScrollerStyle { legacy, overlay };
enum class ScrollElasticity { automatic, none, allowed };

class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame = {});
  std::string className() const override { return "ScrollView"; }

  const std::shared_ptr<ClipView>& contentView() const { return clip_; }
  const std::shared_ptr<View>& documentView() const { return clip_->documentView(); }
  void setDocumentView(std::shared_ptr<View> v);
  bool hasVerticalScroller() const { return hasVertical_; }
  void setHasVerticalScroller(bool h) { hasVertical_ = h; }
  bool hasHorizontalScroller() const { return hasHorizontal_; }
  void setHasHorizontalScroller(bool h) { hasHorizontal_ = h; }
  bool autohidesScrollers() const { return autohides_; }
  void setAutohidesScrollers(bool a) { autohides_ = a; }
  ScrollerStyle scrollerStyle() const { return style_; }
  void setScrollerStyle(ScrollerStyle s) { style_ = s; }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool d) { drawsBackground_ = d; }
  bool hasBorder() const { return border_; }
  void setHasBorder(bool b) { border_ = b; }
  // Whether the content may rubber-band past its ends.
  ScrollElasticity verticalScrollElasticity() const { return verticalElasticity_; }
  void setVerticalScrollElasticity(ScrollElasticity e) { verticalElasticity_ = e; }
  // Shows overlay scrollers briefly; counted, as nothing is on screen.
  void flashScrollers() { ++flashes_; }
  int scrollerFlashes() const { return flashes_; }
  bool automaticallyAdjustsContentInsets() const { return adjustsInsets_; }
  void setAutomaticallyAdjustsContentInsets(bool a) { adjustsInsets_ = a; }
  Size contentSize() const { return clip_->frame().size; }
  // Shown when it exists and, if it hides itself, the document is taller.
  bool isVerticalScrollerVisible() const;

  void setFrameSize(Size size) override;
  void scrollWheel(const Event& e) override;

 private:
  void ensureClip();
  std::shared_ptr<ClipView> clip_;
  bool hasVertical_ = false;
  bool hasHorizontal_ = false;
  bool autohides_ = false;
  ScrollerStyle style_ = ScrollerStyle::overlay;
  bool drawsBackground_ = true;
  bool border_ = false;
  bool adjustsInsets_ = true;
  ScrollElasticity verticalElasticity_ = ScrollElasticity::automatic;
  int flashes_ = 0;
};

enum class BoxType { primary, separator, custom };

// A box; the separator type draws a one-point line across its bounds (a
// horizontal rule when wider than tall).
class Box : public View {
 public:
  explicit Box(Rect frame = {}) : View(frame) {}
  std::string className() const override { return "Box"; }
  BoxType boxType() const { return type_; }
  void setBoxType(BoxType t) { type_ = t; }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  BoxType type_ = BoxType::primary;
};

class Slider : public Control {
 public:
  explicit Slider(Rect frame = {});
  std::string className() const override { return "Slider"; }

  double minValue() const { return min_; }
  void setMinValue(double v);
  double maxValue() const { return max_; }
  void setMaxValue(double v);
  double doubleValue() const { return value_; }
  void setDoubleValue(double v);
  long integerValue() const;
  void setIntegerValue(long v) { setDoubleValue(static_cast<double>(v)); }
  int numberOfTickMarks() const { return ticks_; }
  void setNumberOfTickMarks(int n) { ticks_ = n < 0 ? 0 : n; }
  bool allowsTickMarkValuesOnly() const { return tickOnly_; }
  void setAllowsTickMarkValuesOnly(bool b) { tickOnly_ = b; }
  double tickMarkValue(int index) const;
  double closestTickMarkValue(double value) const;
  // The value a pointer at x (in the view's coordinates) selects.
  double valueForX(double x) const;
  double knobThickness() const { return 26; }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 protected:
  void startTracking(Point at) override;
  void continueTracking(Point last, Point now) override;
  void stopTracking(Point last, Point now, bool inside) override;

 private:
  void trackTo(Point p, bool fromDrag);
  double min_ = 0, max_ = 1, value_ = 0;
  int ticks_ = 0;
  bool tickOnly_ = false;
};

enum class ProgressIndicatorStyle { bar, spinning };

class ProgressIndicator : public View {
 public:
  explicit ProgressIndicator(Rect frame = {});
  std::string className() const override { return "ProgressIndicator"; }

  ProgressIndicatorStyle style() const { return style_; }
  void setStyle(ProgressIndicatorStyle s) { style_ = s; }
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool i) { indeterminate_ = i; }
  ControlSize controlSize() const { return size_; }
  void setControlSize(ControlSize s) { size_ = s; }
  bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
  void setDisplayedWhenStopped(bool d) { displayedWhenStopped_ = d; }
  double doubleValue() const { return value_; }
  void setDoubleValue(double v) { value_ = v; }
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  void setMinValue(double v) { min_ = v; }
  void setMaxValue(double v) { max_ = v; }
  void startAnimation() { animating_ = true; }
  void stopAnimation() { animating_ = false; }
  bool isAnimating() const { return animating_; }
  // Whether anything shows: a stopped indicator that is not displayed when stopped shows nothing.
  bool isShowing() const { return animating_ || displayedWhenStopped_; }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  ProgressIndicatorStyle style_ = ProgressIndicatorStyle::bar;
  bool indeterminate_ = true;
  ControlSize size_ = ControlSize::regular;
  bool displayedWhenStopped_ = true;
  bool animating_ = false;
  double value_ = 0, min_ = 0, max_ = 100;
};

}  // namespace ui
