#pragma once
// The zoom of the active page, fetched again after every zoom step the menu
// sends, so that what it shows always follows the step.

#include <memory>
#include <string>

#include "TamselUI/kit/NativeQueryState.hpp"

namespace tamsel_ui {

class ZoomState : public NativeQueryState<NativeZoomSnapshot> {
 public:
  static std::shared_ptr<ZoomState> make(std::shared_ptr<NativeBridge> bridge);

  // `direction` is passed to the host unchanged.
  void change(const std::string& direction);

 private:
  friend class NativeQueryState<NativeZoomSnapshot>;
  explicit ZoomState(std::shared_ptr<NativeBridge> bridge);
};

}  // namespace tamsel_ui
