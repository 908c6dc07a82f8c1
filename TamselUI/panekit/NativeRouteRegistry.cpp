#include "TamselUI/panekit/NativeRouteRegistry.hpp"

#include <array>
#include <string>

#include "TamselUI/panekit/NativeRoutes.hpp"

namespace tamsel_ui {

namespace {

using Make = std::shared_ptr<NativeSurface> (*)(const std::shared_ptr<NativeBridge>&);

template <typename Route>
std::shared_ptr<NativeSurface> build(const std::shared_ptr<NativeBridge>& bridge) {
  return makeNativeSurface<Route>(bridge);
}

struct RouteEntry {
  std::string_view route;
  Make make;
};

// In the order routes are compared.
constexpr std::array<RouteEntry, 18> kRoutes{{
    {"/ui/bookmark-editor", build<NativeRoute_ui_bookmark_editor>},
    {"/ui/bookmarks-widget", build<NativeRoute_ui_bookmarks_widget>},
    {"/ui/browser-action-list", build<NativeRoute_ui_browser_action_list>},
    {"/ui/copy-toast", build<NativeRoute_ui_copy_toast>},
    {"/ui/domain-specific-options", build<NativeRoute_ui_domain_specific_options>},
    {"/ui/download-arrival", build<NativeRoute_ui_download_arrival>},
    {"/ui/downloads-widget", build<NativeRoute_ui_downloads_widget>},
    {"/ui/drag-overlay", build<NativeRoute_ui_drag_overlay>},
    {"/ui/find-on-page", build<NativeRoute_ui_find_on_page>},
    {"/ui/fullscreen-warning", build<NativeRoute_ui_fullscreen_warning>},
    {"/ui/hung-page", build<NativeRoute_ui_hung_page>},
    {"/ui/permissions-dialog", build<NativeRoute_ui_permissions_dialog>},
    {"/ui/settings-options", build<NativeRoute_ui_settings_options>},
    {"/ui/split-view-menu", build<NativeRoute_ui_split_view_menu>},
    {"/ui/tab-detach-overlay", build<NativeRoute_ui_tab_detach_overlay>},
    {"/ui/tab-hover-popover", build<NativeRoute_ui_tab_hover_popover>},
    {"/ui/tab-recency-switcher", build<NativeRoute_ui_tab_recency_switcher>},
    {"/ui/tooltip", build<NativeRoute_ui_tooltip>},
}};

}  // namespace

common::Result<std::shared_ptr<NativeSurface>, NativeBridgeError> NativeRouteRegistry::make(
    std::string_view route, const std::shared_ptr<NativeBridge>& bridge) {
  for (const auto& entry : kRoutes) {
    if (entry.route == route) return entry.make(bridge);
  }
  return NativeBridgeError::failed("Unknown native UI route: " + std::string(route));
}

}  // namespace tamsel_ui
