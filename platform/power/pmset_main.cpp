// Our stand-in of the power-management tool, for the one setting the system
// uses it for here: `pmset <-a|-b|-c> disablesleep <0|1>` records whether
// system sleep is disabled in the root domain's state file.
//
// The test build (`tamsel-pmset-test`) works on the state file its
// environment names (TAMSEL_TEST_POWER_STATE), appends each run's arguments
// to "<state>.runs", and, while "<state>.fail" exists, fails as that file
// says: its first line is the exit status, the rest goes to standard error
// byte for byte, and the state is left as it was.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/file/file.hpp"
#include "platform/power/power.hpp"

namespace {

int usage() {
  std::fputs("Usage: pmset <-a|-b|-c> disablesleep <0|1>\n", stderr);
  return 1;
}

#ifdef PMSET_TEST_BUILD
// Returns the status to exit with when the test asked for a failure.
std::optional<int> scripted(const std::string& state, int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
  if (FILE* runs = std::fopen((state + ".runs").c_str(), "a")) {
    std::fputs(line.c_str(), runs);
    std::fclose(runs);
  }
  auto failure = file::read_all(state + ".fail");
  if (!failure) return std::nullopt;
  std::size_t newline = failure->find('\n');
  std::string rest = newline == std::string::npos ? "" : failure->substr(newline + 1);
  if (!rest.empty()) (void)::write(STDERR_FILENO, rest.data(), rest.size());
  return std::atoi(failure->substr(0, newline).c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string_view power_source = argv[1];
  std::string_view setting = argv[2];
  std::string_view value = argv[3];
  if ((power_source != "-a" && power_source != "-b" && power_source != "-c") || setting != "disablesleep" ||
      (value != "0" && value != "1"))
    return usage();

#ifdef PMSET_TEST_BUILD
  const char* named = std::getenv("TAMSEL_TEST_POWER_STATE");
  if (named == nullptr || *named == '\0') {
    std::fputs("pmset: TAMSEL_TEST_POWER_STATE is not set\n", stderr);
    return 1;
  }
  std::string state = named;
  if (auto status = scripted(state, argc, argv)) return *status;
#else
  const std::string& state = platform::power::default_state_path();
#endif

  auto written = platform::power::write_sleep_disabled(state, value == "1");
  if (!written) {
    std::fprintf(stderr, "pmset: %s\n", common::chain_text(written.error()).c_str());
    return 1;
  }
  return 0;
}
