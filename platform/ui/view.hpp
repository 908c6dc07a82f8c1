#pragma once
// Views: a tree of rectangles with their own coordinate systems (flipped or
// not), hidden flags, layout and display passes, hit testing, tracking areas,
// appearance inheritance, accessibility labels and optional backing layers.
// Views are owned by their superview (and the window owns its content view);
// a view knows its superview and window only weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/responder.hpp"
#include "platform/ui/view_animation.hpp"

namespace ui {

class GraphicsContext;
class Window;
class View;

class TrackingArea {
 public:
  enum Options : uint32_t {
    mouseEnteredAndExited = 0x01,
    mouseMoved = 0x02,
    cursorUpdate = 0x04,
    activeInKeyWindow = 0x20,
    activeInActiveApp = 0x40,
    activeAlways = 0x80,
    assumeInside = 0x100,
    inVisibleRect = 0x200,
  };
  TrackingArea(Rect rect, uint32_t options, const std::shared_ptr<Responder>& owner)
      : rect_(rect), options_(options), owner_(owner) {}
  Rect rect() const { return rect_; }
  uint32_t options() const { return options_; }
  std::shared_ptr<Responder> owner() const { return owner_.lock(); }

 private:
  Rect rect_;
  uint32_t options_;
  std::weak_ptr<Responder> owner_;
};

using AccessibilityValue = std::variant<std::monostate, bool, double, std::string>;

enum class WindowOrdering { above, below };

// Autoresizing: a subview with a sizable dimension grows and shrinks with its
// superview by the same amount (the other flags of the platform are not kept).
enum AutoresizingMask : uint32_t { viewNotSizable = 0, viewWidthSizable = 2, viewHeightSizable = 16 };

class View : public Responder {
 public:
  explicit View(Rect frame = {});
  ~View() override;
  std::shared_ptr<View> sharedView() { return std::static_pointer_cast<View>(shared_from_this()); }

  // For dumps and messages; subclasses answer their own name.
  virtual std::string className() const { return "View"; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }

  // Hierarchy
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  std::shared_ptr<Window> window() const;
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<View>& view);
  void addSubview(const std::shared_ptr<View>& view, WindowOrdering place, const std::shared_ptr<View>& relativeTo);
  void removeFromSuperview();
  // Replaces the subviews: views not listed leave, new ones join, order as given.
  void setSubviews(const std::vector<std::shared_ptr<View>>& views);
  bool isDescendantOf(const View& ancestor) const;  // itself included
  std::shared_ptr<Responder> nextResponder() const override;

  // Geometry
  Rect frame() const { return frame_; }
  virtual void setFrame(const Rect& frame);
  void setFrameOrigin(Point origin);
  virtual void setFrameSize(Size size);
  Rect bounds() const { return bounds_; }
  virtual void setBounds(const Rect& bounds);
  void setBoundsOrigin(Point origin);
  void setBoundsSize(Size size);
  // Frame changes through the animator animate inside an animation group.
  ViewAnimator animator() { return ViewAnimator(*this); }
  // The last frame change recorded by the animator; a frame set since to
  // another value drops it.
  const std::optional<FrameAnimation>& frameAnimation() const { return frameAnimation_; }
  void setFrameAnimation(std::optional<FrameAnimation> animation) { frameAnimation_ = std::move(animation); }
  uint32_t autoresizingMask() const { return autoresizing_; }
  void setAutoresizingMask(uint32_t mask) { autoresizing_ = mask; }
  virtual bool isFlipped() const { return false; }
  // The part of the bounds not clipped by any ancestor.
  Rect visibleRect() const;
  // `other` null means the window's base coordinates.
  Point convertPointFrom(Point p, const View* other) const;
  Point convertPointTo(Point p, const View* other) const;
  Rect convertRectFrom(const Rect& r, const View* other) const;
  Rect convertRectTo(const Rect& r, const View* other) const;

  // Visibility
  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  bool isHiddenOrHasHiddenAncestor() const;
  virtual void viewDidHide() {}
  virtual void viewDidUnhide() {}
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double a) { alpha_ = a; }

  // Layout and display passes
  bool needsLayout() const { return needsLayout_; }
  void setNeedsLayout(bool needs) { needsLayout_ = needs; }
  virtual void layout() {}
  void layoutSubtreeIfNeeded();
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool needs) { needsDisplay_ = needs; }
  void setNeedsDisplayInRect(const Rect&) { needsDisplay_ = true; }
  // Draws the view's own content; `dirty` is in the view's coordinates.
  virtual void draw(GraphicsContext& context, const Rect& dirty) {}
  // The renderer counts what it drew, so tests can see redraws.
  int displayCount() const { return displayCount_; }
  void noteDisplayed() {
    ++displayCount_;
    needsDisplay_ = false;
  }

  // Hit testing: `point` is in the superview's coordinates.
  virtual std::shared_ptr<View> hitTest(Point point);
  virtual bool mouseDownCanMoveWindow() const { return false; }
  // Whether a press here makes a panel that becomes key only if needed the key window.
  virtual bool needsPanelToBecomeKey() const { return false; }
  // The size the content asks for; a side of -1 asks for nothing.
  virtual Size intrinsicContentSize() const { return {-1, -1}; }

  // Tracking areas
  void addTrackingArea(std::shared_ptr<TrackingArea> area);
  void removeTrackingArea(const std::shared_ptr<TrackingArea>& area);
  const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return trackingAreas_; }
  virtual void updateTrackingAreas() {}
  // An area's rectangle now (in the view's coordinates).
  Rect effectiveRect(const TrackingArea& area) const;

  // Appearance
  const std::optional<Appearance>& appearance() const { return appearance_; }
  void setAppearance(std::optional<Appearance> appearance);
  Appearance effectiveAppearance() const;
  virtual void viewDidChangeEffectiveAppearance() {}
  // Runs `body` with this view's effective appearance as the drawing appearance.
  void performWithEffectiveAppearance(const std::function<void()>& body) const;

  // Moves between windows and superviews
  virtual void viewWillMoveToWindow(Window* window) {}
  virtual void viewDidMoveToWindow() {}
  virtual void viewWillMoveToSuperview(View* superview) {}
  virtual void viewDidMoveToSuperview() {}
  // Called on every view of a window whose backing scale factor changed.
  virtual void viewDidChangeBackingProperties() {}

  // Layer backing
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool wants);
  const std::shared_ptr<Layer>& layer() const { return layer_; }
  virtual std::shared_ptr<Layer> makeBackingLayer() { return Layer::make(); }

  // Accessibility
  const std::string& accessibilityRole() const { return axRole_; }
  void setAccessibilityRole(std::string role) { axRole_ = std::move(role); }
  const std::string& accessibilityLabel() const { return axLabel_; }
  void setAccessibilityLabel(std::string label) { axLabel_ = std::move(label); }
  const std::string& accessibilityHelp() const { return axHelp_; }
  void setAccessibilityHelp(std::string help) { axHelp_ = std::move(help); }
  const AccessibilityValue& accessibilityValue() const { return axValue_; }
  void setAccessibilityValue(AccessibilityValue v) { axValue_ = std::move(v); }
  const std::string& accessibilityValueDescription() const { return axValueDescription_; }
  void setAccessibilityValueDescription(std::string d) { axValueDescription_ = std::move(d); }
  bool isAccessibilityElement() const { return axElement_; }
  void setAccessibilityElement(bool e) { axElement_ = e; }
  bool isAccessibilityExpanded() const { return axExpanded_; }
  void setAccessibilityExpanded(bool e) { axExpanded_ = e; }
  const std::string& accessibilitySubrole() const { return axSubrole_; }
  void setAccessibilitySubrole(std::string s) { axSubrole_ = std::move(s); }
  bool isAccessibilitySelected() const { return axSelected_; }
  void setAccessibilitySelected(bool s) { axSelected_ = s; }
  // The press action an assistive client performs; true when handled.
  // Without one, a press is not handled (a control's press clicks it).
  void setAccessibilityPressAction(std::function<bool()> action) { axPress_ = std::move(action); }
  virtual bool accessibilityPerformPress() { return axPress_ && axPress_(); }

  // The key-view loop: where Tab takes the keyboard from this view. Unset,
  // the window's tree order decides (see Window::selectNextKeyView).
  std::shared_ptr<View> nextKeyView() const { return nextKeyView_.lock(); }
  void setNextKeyView(const std::shared_ptr<View>& view) { nextKeyView_ = view; }
  // Whether Tab may stop here: the view would take the keyboard and shows in a window.
  virtual bool canBecomeKeyView() const;

  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string tip) { toolTip_ = std::move(tip); }

  // Scrolls the nearest enclosing scroll view so that `rect` (in this view's
  // coordinates) is visible; false when there is none or nothing moved.
  bool scrollRectToVisible(const Rect& rect);
  // During a drag: scrolls the nearest enclosing scroll view toward the
  // event's location when it lies outside this view's visible rectangle, just
  // far enough to show it; true when something moved.
  bool autoscroll(const Event& event);

  // Drag and drop: the pasteboard types the view accepts, in order.
  void registerForDraggedTypes(std::vector<std::string> types) { draggedTypes_ = std::move(types); }
  void unregisterDraggedTypes() { draggedTypes_.clear(); }
  const std::vector<std::string>& registeredDraggedTypes() const { return draggedTypes_; }
  // Starts a drag of `items` from this view; the session is the
  // application's current one until it is dropped or cancelled.
  std::shared_ptr<DraggingSession> beginDraggingSession(std::vector<DraggingItem> items, const Event& event,
                                                        const std::shared_ptr<DraggingSource>& source);
  // As a destination: what it would do with the drag (a DragOperation), and the drop.
  virtual uint32_t draggingEntered(const DraggingInfo&) { return dragOperationNone; }
  virtual uint32_t draggingUpdated(const DraggingInfo& info) { return draggingEntered(info); }
  virtual void draggingExited(const DraggingInfo&) {}
  virtual bool prepareForDragOperation(const DraggingInfo&) { return true; }
  virtual bool performDragOperation(const DraggingInfo&) { return false; }
  virtual void concludeDragOperation(const DraggingInfo&) {}

  // A scrolling container moves its content so that `rect` (in its own
  // coordinates) shows; true when something moved.
  virtual bool scrollToReveal(const Rect& rect) { return false; }

  // Internal: the window sets itself on its content view's tree.
  void attachToWindow(const std::shared_ptr<Window>& window);
  void refreshEffectiveAppearance();

 private:
  void moveTreeToWindow(const std::shared_ptr<Window>& window);
  void notifyHiddenChange(bool nowHidden);
  void syncLayerGeometry();
  void resignKeyboardIfInside();
  // Offset and scale from this view's coordinates to its superview's.
  Point toSuperview(Point p, bool superFlipped) const;
  Point fromSuperview(Point p, bool superFlipped) const;
  bool superviewFlipped() const;

  std::string identifier_;
  std::weak_ptr<View> superview_;
  std::weak_ptr<Window> window_;
  std::vector<std::shared_ptr<View>> subviews_;
  Rect frame_;
  Rect bounds_;
  std::optional<FrameAnimation> frameAnimation_;
  bool hidden_ = false;
  uint32_t autoresizing_ = viewNotSizable;
  double alpha_ = 1;
  bool needsLayout_ = true;
  bool needsDisplay_ = true;
  int displayCount_ = 0;
  std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
  std::optional<Appearance> appearance_;
  AppearanceName lastEffective_ = AppearanceName::aqua;
  bool wantsLayer_ = false;
  std::shared_ptr<Layer> layer_;
  std::string axRole_;
  std::string axLabel_;
  std::string axHelp_;
  AccessibilityValue axValue_;
  std::string axValueDescription_;
  bool axElement_ = false;
  bool axExpanded_ = false;
  std::string axSubrole_;
  bool axSelected_ = false;
  std::function<bool()> axPress_;
  std::string toolTip_;
  std::weak_ptr<View> nextKeyView_;
  std::vector<std::string> draggedTypes_;
};

}  // namespace ui
