// TamselLidHelper: the privileged daemon that keeps the machine awake with its
// lid closed. It restores sleep once at start, then serves the stay-awake
// interface on its service's socket to clients signed by its own team.
//
// The test build (TamselLidHelper-test) takes its socket path, the tool it
// runs and a speed-up of its clock from the test's environment
// (TAMSEL_TEST_LIDHELPER_SOCKET, TAMSEL_TEST_PMSET_TOOL,
// TAMSEL_TEST_CLOCK_RATE), and may lengthen the bound of a peer's check
// (TAMSEL_TEST_CHECK_BOUND, seconds); the installed daemon takes none of them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/file/unique_fd.hpp"
#include "common/lid_helper/protocol.hpp"
#include "daemons/TamselLidHelper/heartbeat_watchdog.hpp"
#include "daemons/TamselLidHelper/helper_service.hpp"
#include "daemons/TamselLidHelper/log.hpp"
#include "daemons/TamselLidHelper/pmset_runner.hpp"
#include "daemons/TamselLidHelper/refusal_log.hpp"
#include "platform/power/power.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/xpc/connection.hpp"

namespace {

using namespace lid_helper;
namespace sec = platform::security;

struct Settings {
  std::string socketPath = xpc::service_socket_path(LidHelperConstants::machServiceName);
  std::string tool = platform::power::pmset_tool_path();
  double clockRate = 1;
  // Refusals of one user are logged at most once in this many seconds of
  // the daemon's clock; the rest are counted into that user's next line.
  double refusalLogInterval = 60;
  // How long a peer's check may take (the listener's own bound unless set).
  long checkBoundSeconds = 0;
};

Settings settings() {
  Settings s;
#ifdef LIDHELPER_TEST_BUILD
  if (const char* path = std::getenv("TAMSEL_TEST_LIDHELPER_SOCKET")) s.socketPath = path;
  if (const char* tool = std::getenv("TAMSEL_TEST_PMSET_TOOL")) s.tool = tool;
  if (const char* rate = std::getenv("TAMSEL_TEST_CLOCK_RATE")) s.clockRate = std::strtod(rate, nullptr);
  // Tests that follow each refusal in the log see every one, unless they ask for the interval.
  s.refusalLogInterval = 0;
  if (const char* interval = std::getenv("TAMSEL_TEST_REFUSAL_LOG_INTERVAL"))
    s.refusalLogInterval = std::strtod(interval, nullptr);
  if (const char* bound = std::getenv("TAMSEL_TEST_CHECK_BOUND")) s.checkBoundSeconds = std::strtol(bound, nullptr, 10);
#endif
  return s;
}

std::string teamRequirement(const std::string& team) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

// The team of the daemon's own valid signature, or "" when it has none.
std::string ownTeam() {
  const sec::CodeSigning& service = sec::CodeSigning::shared();
  auto self = sec::Code::self();
  if (!self) return "";
  auto staticCode = service.static_code(*self);
  if (!staticCode) return "";
  auto info = service.signing_information(*staticCode);
  if (!info || info->team_identifier.empty()) return "";
  auto requirement = sec::Requirement::parse(teamRequirement(info->team_identifier));
  if (!requirement || !service.check_validity(*self, &*requirement).ok()) return "";
  return info->team_identifier;
}

// Only a client whose running code carries a valid signature of the daemon's
// own team may hold the machine awake: any other local process could keep a
// closed laptop running hot on its battery. Run in the listener's examiner
// (never in the daemon itself): `fd` is the file the peer names as its
// executable, whose identity every later message is compared with, and what
// the peer runs beside it is judged as originprobe judges it
// (`CodeSigning::check_running`). `service` is the examiner's for its life:
// it remembers an examination by the file's identity only where that
// identity provably stands for the bytes it read (a disk of the machine's
// own, no writer, no change since), never for a user's own mounted image.
bool signedByTeam(const sec::CodeSigning& service, const platform::process_info::AuditToken& token, int fd,
                  const platform::process_info::ExecutableIdentity& identity, const std::string& team,
                  std::string& why) {
  if (team.empty()) {
    why = "the daemon has no team signature of its own";
    return false;
  }
  // Refused before its signature is even read: the file, signature and
  // all, is larger than the largest code the examination would hash.
  if (off_t size = identity.size; size < 0 || static_cast<std::uint64_t>(size) > sec::kLargestShippedExecutable) {
    why = "its executable (" + std::to_string(size) + " bytes) is larger than any we ship";
    return false;
  }
  auto requirement = sec::Requirement::parse(teamRequirement(team));
  if (!requirement) {
    why = "the team requirement does not parse";
    return false;
  }
  auto valid = service.check_running(token, fd, &*requirement);
  if (!valid) {
    why = "no valid signature of team " + team + ": " + common::chain_text(valid.error());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // An examiner of the listener's: the daemon's own program, started by it
  // with the team to check for, answering on the channel it was given.
  if (argc >= 2 && std::string_view(argv[1]) == xpc::kExamineArgument) {
    const std::string team = argc >= 3 ? argv[2] : "";
    const sec::CodeSigning& service = sec::CodeSigning::shared();
    return xpc::serve_examinations(
        [team, &service](const platform::process_info::AuditToken& token, int fd,
                         const platform::process_info::ExecutableIdentity& identity,
                         std::string& why) { return signedByTeam(service, token, fd, identity, team, why); });
  }
  // Its examiners run the program the daemon runs, whatever its path holds by then.
  file::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  Settings s = settings();
  if (s.clockRate != 1) dispatch::QueueTimers::shared().setClock(std::make_shared<dispatch::ScaledClock>(s.clockRate));
  Pmset pmset = [tool = s.tool](const std::vector<std::string>& arguments) {
    return PmsetRunner::run(tool, arguments);
  };

  // 1. Whatever an earlier run left, sleep starts out enabled.
  if (PmsetResult reset = pmset(PmsetRunner::kRestoreSleep)) {
    daemonLog().info("startup: pmset reset to default (sleep enabled)");
  } else {
    daemonLog().error("startup: pmset reset failed: %{public}s", {reset.error().text()});
  }

  // 2. The one watchdog; the first successful disable starts it.
  auto watchdog = std::make_shared<HeartbeatWatchdog>(dispatch::QueueTimers::shared());
  watchdog->setOnTimeout([pmset] {
    daemonLog().info("watchdog: heartbeat timeout, releasing pmset");
    if (PmsetResult result = pmset(PmsetRunner::kRestoreSleep); !result)
      daemonLog().error("watchdog: pmset restore failed: %{public}s", {result.error().text()});
  });

  // 3 and 4. The listener with its delegate: one service per connection,
  // for clients of the daemon's own team, as the examiners found them. The
  // delegate runs on the listener's checking threads, never on its accept
  // thread.
  const std::string team = ownTeam();
  // One line per user an interval, on the daemon's clock.
  auto refusals = std::make_shared<RefusalLog>(
      s.refusalLogInterval, [] { return dispatch::QueueTimers::shared().clock()->now(); },
      [](const std::string& line) { daemonLog().error("%{public}s", {line}); });
  xpc::Listener listener(s.socketPath);
  if (s.checkBoundSeconds > 0) listener.set_check_bound(std::chrono::seconds(s.checkBoundSeconds));
  listener.set_examiner(self.get(), {team});
  listener.set_delegate([watchdog, pmset, refusals](const std::shared_ptr<xpc::Connection>& connection) {
    if (const xpc::Examination& examined = connection->examination(); !examined.accepted) {
      refusals->refused(connection->process_identifier(), connection->audit_token().euid, examined.why);
      return false;
    }
    connection->set_exported_object(HelperService::make(watchdog, connection, pmset));
    connection->resume();
    return true;
  });
  listener.set_accept_handler([](int error) {
    if (error != 0) {
      daemonLog().error("listener: not accepting, waiting: %{public}s", {common::os_error(error).message()});
    } else {
      daemonLog().info("listener: accepting again");
    }
  });
  listener.set_refusal_handler(
      [refusals](pid_t pid, uid_t uid, const std::string& why) { refusals->refused(pid, uid, why); });
  if (auto listening = listener.resume(); !listening) {
    daemonLog().error("listener failed: %{public}s", {common::chain_text(listening.error())});
    return 1;
  }

  // 5. The main thread only waits; the service ends when its service manager stops it.
  for (;;) ::pause();
}
