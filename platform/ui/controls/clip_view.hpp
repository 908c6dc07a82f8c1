#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/view.hpp"

namespace ui {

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

}  // namespace ui
