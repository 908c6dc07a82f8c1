#include "platform/accessibility/backend.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/accessibility/atspi.hpp"
#include "platform/accessibility/x11_session.hpp"
#include "platform/syslog/system_log.hpp"

namespace desktop {
namespace {

struct Choice {
  std::mutex mutex;
  std::optional<Backend> backend;
  std::atomic<bool> pinned{false};
};

Choice& choice() {
  static auto* c = new Choice();
  return *c;
}

Backend choose() {
  std::string why;
  if (x11_session::open(why) && ax::atspi::open(why)) {
    system_log::write("desktop: other applications through AT-SPI on " + ax::atspi::busAddress() +
                      ", keys through XTest on " + x11_session::displayName());
    return Backend::real;
  }
  system_log::write("desktop: the fake desktop serves (" + why + ")");
  return Backend::fake;
}

}  // namespace

Backend backend() {
  std::lock_guard lock(choice().mutex);
  if (!choice().backend) choice().backend = choose();
  return *choice().backend;
}

bool useFakeDesktop() {
  std::lock_guard lock(choice().mutex);
  if (choice().backend == Backend::real) return false;
  choice().backend = Backend::fake;
  choice().pinned = true;
  return true;
}

bool fakeDesktopPinned() { return choice().pinned; }

}  // namespace desktop
