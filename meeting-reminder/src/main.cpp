// tamsel-meeting-reminder: no arguments; the exit status is the run's.

#include <clocale>
#include <cstdlib>
#include <string>

#include "meeting-reminder/src/mac/run.hpp"

int main() {
  std::setlocale(LC_TIME, "");  // the cards show start times in the user's format
  return meeting_reminder::mac::run({});
}
