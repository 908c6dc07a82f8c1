#pragma once
// The route surface classes. Each is built with init(bridge:) and answers
// itself as its view. The surfaces built so far live in their own files
// (included here); the others are the base surfaces their routes stand on.

#include <memory>

#include "TamselUI/NativeStatusToast.hpp"
#include "TamselUI/NativeSurface.hpp"
#include "TamselUI/bookmarkEditor.hpp"
#include "TamselUI/bookmarksWidget.hpp"
#include "TamselUI/domainSpecificOptions.hpp"
#include "TamselUI/downloadArrival.hpp"
#include "TamselUI/downloads.hpp"
#include "TamselUI/dragOverlay.hpp"
#include "TamselUI/extensions.hpp"
#include "TamselUI/findOnPage.hpp"
#include "TamselUI/hungPage.hpp"
#include "TamselUI/permissionsDialog.hpp"
#include "TamselUI/settingsOptions.hpp"
#include "TamselUI/splitViewMenu.hpp"
#include "TamselUI/tabDetachOverlay.hpp"
#include "TamselUI/tabHoverCard.hpp"
#include "TamselUI/tabRecencySwitcher.hpp"
#include "TamselUI/tooltip.hpp"

namespace tamsel_ui {

class NativeRoute_ui_copy_toast : public NativeStatusToastSurface {
 public:
  explicit NativeRoute_ui_copy_toast(std::shared_ptr<NativeBridge> bridge)
      : NativeStatusToastSurface(std::move(bridge), Mode::copy) {}
  std::string className() const override { return "NativeRoute_ui_copy_toast"; }
};

class NativeRoute_ui_fullscreen_warning : public NativeStatusToastSurface {
 public:
  explicit NativeRoute_ui_fullscreen_warning(std::shared_ptr<NativeBridge> bridge)
      : NativeStatusToastSurface(std::move(bridge), Mode::fullscreenWarning) {}
  std::string className() const override { return "NativeRoute_ui_fullscreen_warning"; }
};

}  // namespace tamsel_ui
