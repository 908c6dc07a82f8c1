// update-progress-test: Tamsel Update as the tests run it. With
// TAMSEL_UPDATE_TEST_CONTROL it serves platform/ui's control channel at that
// path and runs on its stepped clock, the controller's stage and flags added
// to the window dumps; TAMSEL_TEST_LAUNCHD_REGISTRY names the launchd job
// store. Release builds have none of this.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/testing/control_channel.hpp"
#include "updater/update-progress/program.hpp"

int main(int argc, char** argv) {
  using namespace update_progress;
  ProgramOptions options;
  if (const char* path = std::getenv("TAMSEL_TEST_LAUNCHD_REGISTRY")) options.launchdRegistry = path;
  // The channel's commands run on the main queue, as the controller does.
  std::shared_ptr<RestartCard> card;
  options.shown = [&card](std::shared_ptr<RestartCard> shown) { card = std::move(shown); };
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
  const int status = run(std::vector<std::string>(argv, argv + argc), options);
  control.reset();
  return status;
}
