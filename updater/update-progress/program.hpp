#pragma once
// Tamsel Update's main road, from the argument list to the exit status, so
// that the program and its test build (testing/test_main.cpp) run the same
// one.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/launchd/registry.hpp"
#include "updater/update-progress/restart_card.hpp"

namespace update_progress {

struct ProgramOptions {
  std::string launchdRegistry = launchd::Registry::default_path();
  // Told of the controller once its card is shown (the test build reads it).
  std::function<void(std::shared_ptr<RestartCard>)> shown;
};

// 64 for a bad command line, else 0 once the card has ended (or when no card
// could be shown).
int run(const std::vector<std::string>& argv, const ProgramOptions& options);

}  // namespace update_progress
