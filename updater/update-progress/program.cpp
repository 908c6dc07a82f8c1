#include "updater/update-progress/program.hpp"

#include <signal.h>
#include <unistd.h>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/window.hpp"
#include "platform/workspace/embedded_info.hpp"
#include "updater/update-progress/arguments.hpp"

namespace update_progress {

namespace {

// The program's own property list, kept in a section of the executable as
// the prepared installer keeps its own.
TAMSEL_EMBEDDED_INFO_PLIST("com.velmora.update-progress", "Tamsel Update");

}  // namespace

int run(const std::vector<std::string>& argv, const ProgramOptions& options) {
  (void)accent();
  // Writing "ready" to a closed pipe must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  auto arguments = parse(argv);
  if (!arguments) return 64;

  dispatch::MainQueue::main().bindToCurrentThread();
  auto& application = ui::Application::shared();
  application.setActivationPolicy(ui::Application::ActivationPolicy::accessory);
  int status = 0;
  auto card = RestartCard::make(*arguments, {options.launchdRegistry, [&](int code) {
                                               status = code;
                                               application.stop();
                                             }});
  if (!card || !card->start()) return 0;
  if (options.shown) options.shown(card);
  dispatch::MainQueue::main().post([] { (void)!::write(STDOUT_FILENO, "ready\n", 6); });
  application.run();
  return status;
}

}  // namespace update_progress
