// The application object's event loop for programs: the main queue driven by
// the program's own main thread.

#include "platform/dispatch/program_driver.hpp"
#include "platform/ui/window.hpp"

namespace ui {

void Application::run() {
  auto driver = std::make_shared<dispatch::ProgramDriver>();
  driver_ = driver;
  driver->run();
  driver_.reset();
}

void Application::stop() {
  if (auto driver = std::static_pointer_cast<dispatch::ProgramDriver>(driver_)) driver->stop();
}

}  // namespace ui
