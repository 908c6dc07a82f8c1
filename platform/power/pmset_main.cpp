// Our stand-in of the power-management tool, for the one setting the system
// uses it for here: `pmset <-a|-b|-c> disablesleep <0|1>`.
//
// "1" keeps the machine awake with a "handle-lid-switch:sleep" block
// inhibitor of logind on the system bus, held by a process of the tool's own
// until "0" ends it (or anything else does); the tool returns once it is
// held. Where no logind answers, the setting goes to the root domain's state
// file, as a record only, and the tool says so once in the system log.
//
// The test build (`tamsel-pmset-test`) works on the state file its
// environment names (TAMSEL_TEST_POWER_STATE), asks logind only on the bus
// named by TAMSEL_TEST_SYSTEM_BUS (none: the state file serves), appends each
// run's arguments to "<state>.runs", and, while "<state>.fail" exists, fails
// as that file says: its first line is the exit status, the rest goes to
// standard error byte for byte, and the state is left as it was.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/file/file.hpp"
#include "common/log/log.hpp"
#include "platform/power/holder.hpp"
#include "platform/power/power.hpp"
#include "platform/syslog/system_log.hpp"

namespace {

namespace power = platform::power;

int usage() {
  logging::print_line("Usage: pmset <-a|-b|-c> disablesleep <0|1>");
  return 1;
}

int fail(const common::Error& error) {
  logging::print_line("pmset: " + common::chain_text(error));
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

// Runs of the tool (the daemon's connections each run it) take turns, on a
// lock no other user can open.
common::Result<int> take_turn(const std::string& state) {
  std::string path = power::turn_lock_path(state);
  auto opened = power::open_private_lock(path, true);
  if (!opened) return opened.error();
  int fd = *opened;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int cause = errno;
    ::close(fd);
    return common::os_error(cause).context("locking " + path);
  }
  return fd;
}

// "1": an inhibitor already held stays; otherwise a holder takes one, or
// the state file records the setting where no logind answers.
common::Status disable_sleep(const std::string& state, const std::optional<power::logind::Bus>& bus) {
  if (power::holder_pid(state)) return {};
  std::string absent = "no logind bus is given";
  if (bus) {
    auto holding = power::hold_lid_inhibitor(state, *bus);
    if (!holding) return holding.error();
    if (holding->held) return power::write_sleep_disabled(state, false, holding->pid);
    absent = holding->reason;
  }
  system_log::write("pmset: no logind answers (" + absent + "); the setting is only recorded in " + state);
  return power::write_sleep_disabled(state, true);
}

common::Status restore_sleep(const std::string& state) {
  if (auto stopped = power::stop_holder(state); !stopped) return stopped;
  return power::write_sleep_disabled(state, false);
}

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
    logging::print_line("pmset: TAMSEL_TEST_POWER_STATE is not set");
    return 1;
  }
  std::string state = named;
  if (auto status = scripted(state, argc, argv)) return *status;
  std::optional<power::logind::Bus> bus;
  if (const char* address = std::getenv("TAMSEL_TEST_SYSTEM_BUS"); address && *address)
    bus = power::logind::Bus{address};
#else
  const std::string& state = power::default_state_path();
  std::optional<power::logind::Bus> bus = power::logind::Bus{};
#endif

  auto turn = take_turn(state);
  if (!turn) return fail(turn.error());
  common::Status done = value == "1" ? disable_sleep(state, bus) : restore_sleep(state);
  ::close(*turn);
  if (!done) return fail(done.error());
  return 0;
}
