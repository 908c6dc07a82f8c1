// Tamsel Update: the progress card shown while the browser quits, its native
// updater installs and the application reopens. Started by the host with
// "--key value" pairs; writes "ready" once the card is shown and always ends
// by itself: 64 for a bad command line, else 0. The road is program.cpp.

#include <string>
#include <vector>

#include "updater/update-progress/program.hpp"

int main(int argc, char** argv) { return update_progress::run(std::vector<std::string>(argv, argv + argc), {}); }
