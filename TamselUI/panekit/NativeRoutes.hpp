#pragma once
// The route surface classes, each built with init(bridge:) and answering
// itself as its view: one folder per route under surfaces/, and the kit's
// status toast for "/ui/copy-toast" and "/ui/fullscreen-warning".

#include <memory>

#include "TamselUI/kit/NativeStatusToast.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/surfaces/bookmark-editor/NativeRoute_ui_bookmark_editor.hpp"
#include "TamselUI/surfaces/bookmarks-widget/NativeRoute_ui_bookmarks_widget.hpp"
#include "TamselUI/surfaces/browser-action-list/NativeRoute_ui_browser_action_list.hpp"
#include "TamselUI/surfaces/domain-specific-options/NativeRoute_ui_domain_specific_options.hpp"
#include "TamselUI/surfaces/download-arrival/NativeRoute_ui_download_arrival.hpp"
#include "TamselUI/surfaces/downloads-widget/NativeRoute_ui_downloads_widget.hpp"
#include "TamselUI/surfaces/drag-overlay/NativeRoute_ui_drag_overlay.hpp"
#include "TamselUI/surfaces/find-on-page/NativeRoute_ui_find_on_page.hpp"
#include "TamselUI/surfaces/hung-page/NativeRoute_ui_hung_page.hpp"
#include "TamselUI/surfaces/permissions-dialog/NativeRoute_ui_permissions_dialog.hpp"
#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options.hpp"
#include "TamselUI/surfaces/split-view-menu/NativeRoute_ui_split_view_menu.hpp"
#include "TamselUI/surfaces/tab-detach-overlay/NativeRoute_ui_tab_detach_overlay.hpp"
#include "TamselUI/surfaces/tab-hover-popover/NativeRoute_ui_tab_hover_popover.hpp"
#include "TamselUI/surfaces/tab-recency-switcher/NativeRoute_ui_tab_recency_switcher.hpp"
#include "TamselUI/surfaces/tooltip/NativeRoute_ui_tooltip.hpp"
