// Tamsel Prepared Update: installs a prepared development build in place of
// the installed one, from a copy of itself in the host's session directory;
// or, with "--load", loads a staged bundle's frameworks to warm them.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "common/log/log.hpp"
#include "platform/workspace/bundle.hpp"
#include "platform/workspace/embedded_info.hpp"
#include "platform/workspace/open.hpp"
#include "updater/prepared-update/install.hpp"
#include "updater/prepared-update/load.hpp"

namespace fs = std::filesystem;
using namespace prepared_update;

namespace {

// The program's own property list: it ships as one file, so the list lives
// in a section of the executable rather than in a bundle.
TAMSEL_EMBEDDED_INFO_PLIST("com.velmora.prepared-update", "Tamsel Prepared Update");

int fail(const Failure& failure) {
  logging::print_line("Prepared installer failed: " + failure_reason(failure));
  return 1;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return standardized(home);
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
  return "/";
}

std::string registry_path() {
#ifdef PREPARED_UPDATE_TEST_BUILD
  if (const char* path = std::getenv("TAMSEL_TEST_LAUNCHD_REGISTRY")) return path;
#endif
  return launchd::Registry::default_path();
}

void open_application(const std::string& bundle, std::function<void(std::optional<foundation::Error>)> done) {
  auto app = workspace::Bundle::at(bundle);
  if (!app || !workspace::openApplication(*app)) return done(foundation::Error("NSCocoaErrorDomain", 256));
  done(std::nullopt);
}

int request_mode(const std::string& request_path, const std::string& self_path) {
  std::string request = standardized(request_path);
  std::string self = standardized(self_path);
  fs::path session = fs::path(request).parent_path();
  bool expected = fs::path(request).filename() == "request.json" && fs::path(self).parent_path() == session &&
                  session.filename().string().rfind("session-", 0) == 0;
  if (!expected) return fail(InstallError{"Unexpected helper session"});

  auto outcome = [&]() -> Status {
    auto text = read_file(request, kMaxJsonFile);
    if (!text) return std::move(text).error();
    auto decoded = decode_request(*text);
    if (!decoded) return std::move(decoded).error();
    launchd::Registry jobs(registry_path());
    Environment environment{self,  home_directory(), "/bin/cp",   PREPARED_UPDATE_QUARANTINE_TOOL,
                            &jobs, open_application, STDIN_FILENO};
    return install(*decoded, environment);
  }();
  std::error_code ignored;
  fs::remove_all(session, ignored);
  return outcome ? 0 : fail(outcome.error());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--load") {
    // No exit handlers: loaded libraries stay as they are until the end.
    ::_exit(load_frameworks(argv[2]));
  }
  if (argc != 2) return fail(InstallError{"Expected one request file"});
  return request_mode(argv[1], argv[0]);
}
