#pragma once
// Tamsel Update's command line: pairs of "--key" and a value, parsed into one
// record before anything is shown.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace update_progress {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Arguments {
  std::string sessionPath;  // its removal ends the card
  std::int32_t parentPID = 0;
  std::string appPath;  // the application bundle to watch and reopen
  Point center;         // top-left screen coordinates, y downwards
  bool isDark = false;
  std::string version;  // empty when absent
};

// The whole argument list of the process, element 0 the program's path.
// Nothing for a bad command line (the program then exits 64).
std::optional<Arguments> parse(const std::vector<std::string>& argv);

}  // namespace update_progress
