// The main menu's rebuild: time per rebuild of its main column (signed in,
// credits, a plan ending, the accent and both hotswap rows) against one
// 240 Hz frame (4.2 ms), and how many views a second rebuild makes (the goal:
// none; rows are reused by key). The render of the whole window is printed
// beside it for scale.
//   bench_settings_menu [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "TamselUI/NativeSurfaceController.hpp"
#include "TamselUI/settingsOptions.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto made = tamsel_ui::NativeSurfaceController::make(
      "/ui/settings-options", R"({"windowId":"w1","layerId":"l1","profileId":"p1"})", [](const std::string&) {});
  if (!made.ok()) return 2;
  auto controller = *made;
  auto window = ui::Window::make({{0, 0}, {642, 700}});
  controller->view()->setFrame({0, 0, 642, 700});
  window->setContentView(controller->view());
  window->orderFront();
  if (!controller->restoreReloadState(kReload).ok()) return 2;
  controller->setPresented(true);
  queue.runUntilIdle();
  auto menu = std::dynamic_pointer_cast<tamsel_ui::NativeRoute_ui_settings_options>(controller->surface());
  if (!menu) return 2;

  menu->rebuild();
  std::set<const ui::View*> before, after;
  collect(*menu, before);
  menu->rebuild();
  collect(*menu, after);
  int created = 0;
  for (const auto* v : after) created += before.count(v) == 0;

  double rebuildMs = 0, renderMs = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    menu->rebuild();
    auto t1 = Clock::now();
    auto bitmap = ui::renderWindow(*window, {.background = ui::Rgba{1, 1, 1, 1}});
    auto t2 = Clock::now();
    rebuildMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    renderMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  std::printf("main column: %zu rows; a second rebuild made %d views\n", menu->mainColumn()->menuRows().size(),
              created);
  std::printf("rebuild %.3f ms (goal 4.2 ms, ratio %.2f); render of the 642 x 700 window %.3f ms\n", rebuildMs / rounds,
              rebuildMs / rounds / 4.2, renderMs / rounds);
  controller->close();
  return created == 0 ? 0 : 1;
}
