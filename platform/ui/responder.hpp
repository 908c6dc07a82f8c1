#pragma once
// The responder chain: events a responder does not handle go to its next
// responder (a view's superview, then the window).

#include <memory>
#include <string>

#include "platform/ui/event.hpp"

namespace ui {

class Responder : public std::enable_shared_from_this<Responder> {
 public:
  virtual ~Responder() = default;

  virtual std::shared_ptr<Responder> nextResponder() const { return next_.lock(); }
  void setNextResponder(const std::shared_ptr<Responder>& r) { next_ = r; }

  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }

  virtual void mouseDown(const Event& e) { forward(&Responder::mouseDown, e); }
  virtual void mouseUp(const Event& e) { forward(&Responder::mouseUp, e); }
  virtual void mouseDragged(const Event& e) { forward(&Responder::mouseDragged, e); }
  virtual void rightMouseDown(const Event& e) { forward(&Responder::rightMouseDown, e); }
  virtual void rightMouseUp(const Event& e) { forward(&Responder::rightMouseUp, e); }
  virtual void otherMouseDown(const Event& e) { forward(&Responder::otherMouseDown, e); }
  virtual void otherMouseUp(const Event& e) { forward(&Responder::otherMouseUp, e); }
  virtual void mouseMoved(const Event& e) { forward(&Responder::mouseMoved, e); }
  virtual void mouseEntered(const Event& e) { forward(&Responder::mouseEntered, e); }
  virtual void mouseExited(const Event& e) { forward(&Responder::mouseExited, e); }
  virtual void scrollWheel(const Event& e) { forward(&Responder::scrollWheel, e); }
  virtual void keyDown(const Event& e) { forward(&Responder::keyDown, e); }
  virtual void keyUp(const Event& e) { forward(&Responder::keyUp, e); }
  virtual void flagsChanged(const Event& e) { forward(&Responder::flagsChanged, e); }
  // Standard editing commands ("cancelOperation:", "insertNewline:", …); true when handled.
  virtual bool doCommand(const std::string& selector) {
    auto n = nextResponder();
    return n && n->doCommand(selector);
  }

 private:
  void forward(void (Responder::*method)(const Event&), const Event& e) {
    if (auto n = nextResponder()) ((*n).*method)(e);
  }
  std::weak_ptr<Responder> next_;
};

}  // namespace ui
