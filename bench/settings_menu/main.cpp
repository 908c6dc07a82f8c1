// The main menu's rebuild: time per rebuild of its main column (signed in,
// credits, a plan ending, the accent and both hotswap rows), then with the
// tools flyout and its nested column open as well, against one 240 Hz frame
// (4.2 ms), and how many views a second rebuild makes (the goal: none; rows
// are reused by key). The render of the whole window is printed beside it for
// scale, and the "setComponentSize" messages of one opening (presenting, the
// tools flyout, the nested column) are counted: one for each size.
//   bench_settings_menu [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The host's answers, as a reload state hands them back before presenting.
constexpr std::string_view kReload = R"({"bridge":{"states":{
  "ui.settingsMenu:w1":{"accentRow":"update"},
  "hotswap.state:global":{"canSwap":true,"returnTo":"main"},
  "shortcuts.list:app":{"shortcuts":[{"id":"nav.downloads","accelerator":"CommandOrControl+Shift+J"}]}},
 "queries":{
  "auth.getIdentity":{"user":{"id":"u1","email":"ada@example.com","fullName":"Ada Lovelace"}},
  "billingAccount.getOverview":{"inviteTitle":"Invite","upgradeAction":"upgrade",
    "planEnding":{"change":"c1","label":"Your plan ends on 1 May","keepLabel":"Keep my plan"}},
  "tabs.getZoom":{"factor":1.1,"canZoomIn":true,"canZoomOut":true},
  "billingAccount.getCreditOverview":{"status":"current","balance":{"remaining":"40","total":"100","percentage":40}},
  "profile.getDeviceProfiles":{"currentProfileId":"p1","profiles":[{"id":"p1","name":"Work","color":"blue"}]},
  "settings.getAppearance":{"isDevelopment":false,"theme":"system","tabOrientation":"horizontal","isIncognito":false,
    "colors":[{"id":"blue","label":"Blue","light":"#1060E0","dark":"#3080F0","chromeLight":"#DDE9FB",
               "chromeDark":"#20304A","previewLight":"#C8DCF7","previewDark":"#18243A"}]}}},
 "view":null})";

void collect(const ui::View& view, std::set<const ui::View*>& out) {
  out.insert(&view);
  for (const auto& sub : view.subviews()) collect(*sub, out);
}

// Views a rebuild makes after one rebuild has made what it needs.
int createdBySecondRebuild(tamsel_ui::NativeRoute_ui_settings_options& menu) {
  menu.rebuild();
  std::set<const ui::View*> before, after;
  collect(menu, before);
  menu.rebuild();
  collect(menu, after);
  int created = 0;
  for (const auto* v : after) created += before.count(v) == 0;
  return created;
}

struct Timing {
  double rebuildMs = 0, renderMs = 0;
};

Timing measure(tamsel_ui::NativeRoute_ui_settings_options& menu, ui::Window& window, int rounds) {
  Timing t;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    menu.rebuild();
    auto t1 = Clock::now();
    auto bitmap = ui::renderWindow(window, {.background = ui::Rgba{1, 1, 1, 1}});
    auto t2 = Clock::now();
    t.rebuildMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    t.renderMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  t.rebuildMs /= rounds;
  t.renderMs /= rounds;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  int sizeReports = 0;
  auto made = tamsel_ui::NativeSurfaceController::make(
      "/ui/settings-options", R"({"windowId":"w1","layerId":"l1","profileId":"p1"})",
      [&](const std::string& message) { sizeReports += message.find("\"setComponentSize\"") != std::string::npos; },
      tamsel_ui::NativeRouteRegistry::make);
  if (!made.ok()) return 2;
  auto controller = *made;
  auto window = ui::Window::make({{0, 0}, {800, 700}});
  controller->view()->setFrame({0, 0, 800, 700});
  window->setContentView(controller->view());
  window->orderFront();
  if (!controller->restoreReloadState(kReload).ok()) return 2;
  controller->setPresented(true);
  queue.runUntilIdle();
  auto menu = std::dynamic_pointer_cast<tamsel_ui::NativeRoute_ui_settings_options>(controller->surface());
  if (!menu) return 2;

  // One opening: presenting, then the tools flyout, then its nested column.
  const int presenting = sizeReports;
  menu->open(tamsel_ui::NativeRoute_ui_settings_options::Section::tools, 300);
  queue.runUntilIdle();
  const int flyout = sizeReports - presenting;
  menu->restoreReloadState(
      *tamsel_ui::NativeValue::json(R"({"section":"tools","sectionY":300,"nestedOpen":true,"nestedY":110})"));
  queue.runUntilIdle();
  const int nested = sizeReports - presenting - flyout;
  std::printf("setComponentSize messages: %d presenting, %d opening the tools flyout, %d the nested column\n",
              presenting, flyout, nested);

  const int createdOpen = createdBySecondRebuild(*menu);
  const Timing withColumns = measure(*menu, *window, rounds);
  menu->restoreReloadState(*tamsel_ui::NativeValue::json(R"({"section":null})"));
  const int createdMain = createdBySecondRebuild(*menu);
  const Timing mainOnly = measure(*menu, *window, rounds);

  std::printf("main column: %zu rows; a second rebuild made %d views\n", menu->mainColumn()->menuRows().size(),
              createdMain);
  std::printf("rebuild %.3f ms (goal 4.2 ms, ratio %.2f); render of the 800 x 700 window %.3f ms\n", mainOnly.rebuildMs,
              mainOnly.rebuildMs / 4.2, mainOnly.renderMs);
  std::printf("with the tools flyout and the nested column: a second rebuild made %d views\n", createdOpen);
  std::printf("rebuild %.3f ms (goal 4.2 ms, ratio %.2f); render %.3f ms\n", withColumns.rebuildMs,
              withColumns.rebuildMs / 4.2, withColumns.renderMs);
  controller->close();
  return createdMain == 0 && createdOpen == 0 ? 0 : 1;
}
