#pragma once

#include <memory>
#include <string>

#include "platform/ui/controls/clip_view.hpp"
#include "platform/ui/view.hpp"

namespace ui {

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
  bool autohides_ = false;
  ScrollerStyle style_ = ScrollerStyle::overlay;
  bool drawsBackground_ = true;
  bool border_ = false;
  bool adjustsInsets_ = true;
  ScrollElasticity verticalElasticity_ = ScrollElasticity::automatic;
  int flashes_ = 0;
};

}  // namespace ui
