#pragma once
// The eighteen routes the host can create, each bound to its surface class.

#include <memory>
#include <string_view>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/kit/NativeSurface.hpp"

namespace tamsel_ui {

class NativeRouteRegistry {
 public:
  // A new surface for the route, built with the surface's bridge; fails with
  // "Unknown native UI route: " and the route for any other text (compared
  // exactly: case, slashes and all).
  static common::Result<std::shared_ptr<NativeSurface>, NativeBridgeError> make(
      std::string_view route, const std::shared_ptr<NativeBridge>& bridge);
};

}  // namespace tamsel_ui
