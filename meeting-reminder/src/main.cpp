// tamsel-meeting-reminder: no arguments; the exit status is the run's.

#include <cstdlib>
#include <string>

#include "meeting-reminder/src/mac/run.hpp"

int main() {
  meeting_reminder::mac::Options options;
#ifdef TAMSEL_MEETING_REMINDER_LOOPBACK
  // The tests' build only: the product's domain is served by a loopback
  // server that a test authority vouches for. Release builds have no way to
  // send the domain anywhere else.
  const char* port = std::getenv("TAMSEL_MEETING_REMINDER_TEST_PORT");
  const char* ca = std::getenv("TAMSEL_MEETING_REMINDER_TEST_CA");
  if (port && ca) options.route = meeting_reminder::mac::LoopbackRoute{static_cast<unsigned>(std::atoi(port)), ca};
#endif
  return meeting_reminder::mac::run(options);
}
