// Tamsel Update: the progress card shown while the browser quits, its native
// updater installs and the application reopens. Started by the host with
// "--key value" pairs; writes "ready" once the card is shown and always ends
// by itself: 64 for a bad command line, else 0.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/main_queue.hpp"
#include "platform/launchd/registry.hpp"
#include "platform/ui/window.hpp"
#include "updater/update-progress/arguments.hpp"
#include "updater/update-progress/restart_card.hpp"

#ifdef UPDATE_PROGRESS_TEST_BUILD
#include <nlohmann/json.hpp>

#include "platform/ui/testing/control_channel.hpp"
#endif

namespace {

// The program's own property list, kept in a section of the executable as
// the prepared installer keeps its own.
[[gnu::used, gnu::section(".tamsel_info_plist")]] const char kInfoPlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.velmora.update-progress</string>
  <key>CFBundleName</key><string>Tamsel Update</string>
  <key>CFBundleShortVersionString</key><string>1.0.0</string>
  <key>CFBundleVersion</key><string>1.0.0</string>
  <key>LSMinimumSystemVersion</key><string>12.0</string>
  <key>LSUIElement</key><true/>
</dict>
</plist>
)";

std::string registryPath() {
#ifdef UPDATE_PROGRESS_TEST_BUILD
  if (const char* path = std::getenv("TAMSEL_TEST_LAUNCHD_REGISTRY")) return path;
#endif
  return launchd::Registry::default_path();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace update_progress;
  (void)accent();
  // Writing "ready" to a closed pipe must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  auto arguments = parse(std::vector<std::string>(argv, argv + argc));
  if (!arguments) return 64;

  dispatch::MainQueue::main().bindToCurrentThread();
  std::shared_ptr<RestartCard> card;
#ifdef UPDATE_PROGRESS_TEST_BUILD
  // TAMSEL_UPDATE_TEST_CONTROL: platform/ui's control channel at that path,
  // with its stepped clock, and the controller's state in the window dumps
  // (the channel's commands run on the main queue, as the controller does).
  std::unique_ptr<ui::test_driver::ControlChannel> control;
  if (const char* path = std::getenv("TAMSEL_UPDATE_TEST_CONTROL"); path && *path) {
    control =
        std::make_unique<ui::test_driver::ControlChannel>(path, [&card](const ui::Window&, nlohmann::json& entry) {
          if (!card) return;
          entry["card"] = {{"stage", static_cast<int>(card->curve().stage())},
                           {"stalled", card->stalledAt().has_value()},
                           {"slowInstallNotice", card->showsSlowInstallNotice()},
                           {"finishing", card->finishing()}};
        });
  }
#endif

  auto& application = ui::Application::shared();
  application.setActivationPolicy(ui::Application::ActivationPolicy::accessory);
  int status = 0;
  card = RestartCard::make(*arguments, {registryPath(), [&](int code) {
                                          status = code;
                                          application.stop();
                                        }});
  if (!card || !card->start()) return 0;
  dispatch::MainQueue::main().post([] { (void)!::write(STDOUT_FILENO, "ready\n", 6); });
  application.run();
  return status;
}
