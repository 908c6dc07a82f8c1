#include "platform/ui/controls.hpp"

#include <algorithm>
#include <cmath>

#include "common/text/utf16.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/window.hpp"

namespace ui {

// Control

void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  setNeedsDisplay(true);
}

bool Control::sendAction() {
  if (!enabled_ || !action_) return false;
  auto action = action_;  // the action may replace itself
  action();
  return true;
}

void Control::setHighlighted(bool h) {
  if (highlighted_ == h) return;
  highlighted_ = h;
  setNeedsDisplay(true);
}

void Control::performClick() {
  if (!enabled_) return;
  setHighlighted(true);
  willSendClickAction();
  setHighlighted(false);
  sendAction();
}

bool Control::accessibilityPerformPress() {
  if (View::accessibilityPerformPress()) return true;
  if (!enabled_) return false;
  performClick();
  return true;
}

bool Control::canBecomeKeyView() const { return enabled_ && window() && !isHiddenOrHasHiddenAncestor(); }

void Control::mouseDown(const Event& e) {
  if (!enabled_) return;
  Point p = convertPointFrom(e.locationInWindow, nullptr);
  tracking_ = true;
  lastPoint_ = p;
  setHighlighted(true);
  startTracking(p);
}

void Control::mouseDragged(const Event& e) {
  if (!tracking_) return;
  Point p = convertPointFrom(e.locationInWindow, nullptr);
  setHighlighted(pointInside(p));
  continueTracking(lastPoint_, p);
  lastPoint_ = p;
}

void Control::mouseUp(const Event& e) {
  if (!tracking_) return;
  Point p = convertPointFrom(e.locationInWindow, nullptr);
  bool inside = pointInside(p);
  tracking_ = false;
  setHighlighted(false);
  stopTracking(lastPoint_, p, inside);
  if (inside) {
    willSendClickAction();
    sendAction();
  }
}

// Button

Button::Button(Rect frame) : Control(frame) {
  setAccessibilityRole("button");
  setAccessibilityElement(true);
}

void Button::setTitle(std::string t) {
  title_ = std::move(t);
  attributedTitle_.reset();
  setNeedsDisplay(true);
}

void Button::setAttributedTitle(AttributedString t) {
  title_ = t.string();
  attributedTitle_ = std::move(t);
  setNeedsDisplay(true);
}

void Button::setState(ControlState s) {
  state_ = s;
  setNeedsDisplay(true);
}

void Button::willSendClickAction() {
  if (type_ == ButtonType::toggle || type_ == ButtonType::pushOnPushOff || type_ == ButtonType::switchButton)
    setState(state_ == ControlState::on ? ControlState::off : ControlState::on);
  else if (type_ == ButtonType::radio)
    setState(ControlState::on);
}

// ImageView

ImageView::ImageView(Rect frame) : View(frame) {
  setAccessibilityRole("image");
  setAccessibilityElement(true);
}

void ImageView::setImage(ImagePtr image) {
  image_ = std::move(image);
  setNeedsDisplay(true);
}

void ImageView::setContentTintColor(std::optional<Color> c) {
  tint_ = std::move(c);
  setNeedsDisplay(true);
}

Rect ImageView::imageRect() const {
  Rect b = bounds();
  if (!image_) return {};
  Size s = image_->size();
  if (s.width <= 0 || s.height <= 0) return {};
  Size out = s;
  switch (scaling_) {
    case ImageScaling::axesIndependently: return b;
    case ImageScaling::none: break;
    case ImageScaling::proportionallyDown:
      if (s.width <= b.width() && s.height <= b.height()) break;
      [[fallthrough]];
    case ImageScaling::proportionallyUpOrDown: {
      double k = std::min(b.width() / s.width, b.height() / s.height);
      out = {s.width * k, s.height * k};
      break;
    }
  }
  return {b.midX() - out.width / 2, b.midY() - out.height / 2, out.width, out.height};
}

// Text field and its editor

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

std::string secureBullets(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) out += "\u2022";
  return out;
}

FieldEditor::FieldEditor(TextField& field) : fieldRaw_(&field) {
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

// Scroll view

void ClipView::setDocumentView(std::shared_ptr<View> v) {
  if (document_) document_->removeFromSuperview();
  document_ = std::move(v);
  if (document_) addSubview(document_);
  setBoundsOrigin({0, 0});
}

void ClipView::setBounds(const Rect& bounds) {
  Point before = this->bounds().origin;
  View::setBounds(bounds);
  if (this->bounds().origin == before) return;
  // Copied: an observer may add or cancel observations while it runs.
  std::vector<std::uint64_t> ids;
  for (auto& [id, fn] : boundsObservers_) ids.push_back(id);
  for (auto id : ids) {
    auto it = boundsObservers_.find(id);
    if (it == boundsObservers_.end()) continue;
    auto fn = it->second;
    fn();
  }
}

dispatch::Cancellable ClipView::observeBoundsChange(std::function<void()> observer) {
  auto id = nextObserver_++;
  boundsObservers_[id] = std::move(observer);
  std::weak_ptr<ClipView> weak = std::static_pointer_cast<ClipView>(sharedView());
  return dispatch::Cancellable([weak, id] {
    if (auto c = weak.lock()) c->boundsObservers_.erase(id);
  });
}

Rect ClipView::documentRect() const { return document_ ? document_->frame() : Rect{}; }

void ClipView::scrollToPoint(Point p) {
  Rect doc = documentRect();
  Size visible = bounds().size;
  double maxX = std::max(doc.minX(), doc.maxX() - visible.width);
  double maxY = std::max(doc.minY(), doc.maxY() - visible.height);
  setBoundsOrigin({std::clamp(p.x, doc.minX(), maxX), std::clamp(p.y, doc.minY(), maxY)});
}

bool ClipView::scrollToReveal(const Rect& r) {
  Rect b = bounds();
  Point o = b.origin;
  if (r.maxY() > b.maxY()) o.y = r.maxY() - b.height();
  if (r.minY() < o.y) o.y = r.minY();
  if (r.maxX() > b.maxX()) o.x = r.maxX() - b.width();
  if (r.minX() < o.x) o.x = r.minX();
  Point before = bounds().origin;
  scrollToPoint(o);
  return !(bounds().origin == before);
}

ScrollView::ScrollView(Rect frame)
    : View(frame), clip_(std::make_shared<ClipView>(Rect{0, 0, frame.size.width, frame.size.height})) {}

// The clip view can only join once the scroll view is owned by a pointer.
void ScrollView::ensureClip() {
  if (!clip_->superview()) addSubview(clip_);
}

void ScrollView::setDocumentView(std::shared_ptr<View> v) {
  ensureClip();
  clip_->setDocumentView(std::move(v));
}

void ScrollView::setFrameSize(Size size) {
  View::setFrameSize(size);
  ensureClip();
  clip_->setFrame({0, 0, size.width, size.height});
}

bool ScrollView::isVerticalScrollerVisible() const {
  if (!hasVertical_) return false;
  if (!autohides_) return true;
  return clip_->documentRect().height() > clip_->bounds().height();
}

void ScrollView::scrollWheel(const Event& e) {
  Point o = clip_->bounds().origin;
  // Positive deltas move the content down, towards its start.
  double dy = clip_->isFlipped() ? -e.scrollingDeltaY : e.scrollingDeltaY;
  clip_->scrollToPoint({o.x - e.scrollingDeltaX, o.y + dy});
}

// Slider

Slider::Slider(Rect frame) : Control(frame) {
  setAccessibilityRole("slider");
  setAccessibilityElement(true);
}

void Slider::setMinValue(double v) {
  min_ = v;
  setDoubleValue(value_);
}

void Slider::setMaxValue(double v) {
  max_ = v;
  setDoubleValue(value_);
}

void Slider::setDoubleValue(double v) {
  double hi = std::max(min_, max_);
  value_ = std::clamp(v, min_, hi);
  if (tickOnly_ && ticks_ > 0) value_ = closestTickMarkValue(value_);
  setNeedsDisplay(true);
}

long Slider::integerValue() const { return std::lround(value_); }

double Slider::tickMarkValue(int index) const {
  if (ticks_ <= 1) return (min_ + max_) / 2;
  return min_ + (max_ - min_) * index / (ticks_ - 1);
}

double Slider::closestTickMarkValue(double v) const {
  if (ticks_ <= 0) return v;
  double best = tickMarkValue(0);
  for (int i = 1; i < ticks_; ++i)
    if (std::fabs(tickMarkValue(i) - v) < std::fabs(best - v)) best = tickMarkValue(i);
  return best;
}

double Slider::valueForX(double x) const {
  double inset = knobThickness() / 2;
  double span = bounds().width() - 2 * inset;
  double f = span > 0 ? std::clamp((x - bounds().minX() - inset) / span, 0.0, 1.0) : 0;
  return min_ + f * (max_ - min_);
}

void Slider::trackTo(Point p, bool) {
  double before = value_;
  setDoubleValue(valueForX(p.x));
  if (isContinuous() && value_ != before) sendAction();
}

void Slider::startTracking(Point at) { trackTo(at, false); }
void Slider::continueTracking(Point, Point now) { trackTo(now, true); }
void Slider::stopTracking(Point, Point now, bool) { setDoubleValue(valueForX(now.x)); }

// Progress indicator

ProgressIndicator::ProgressIndicator(Rect frame) : View(frame) {
  setAccessibilityRole("progressIndicator");
  setAccessibilityElement(true);
}

}  // namespace ui
