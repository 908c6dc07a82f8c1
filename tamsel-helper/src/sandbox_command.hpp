#pragma once
// Turns a run spec into the one child every executor starts: the sandbox
// launcher's argument list (the Seatbelt profile and the command), the
// working directory and an environment rebuilt from scratch. Starts nothing
// itself.

#include <map>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "tamsel-helper/src/spec.hpp"

namespace tamsel_helper {

struct PreparedCommand {
  // What sandbox-exec would be given (-p PROFILE, -DNAME=VALUE..., --, the
  // command): the child confines itself by it (platform/seatbelt/launcher.hpp).
  std::vector<std::string> sandbox_args;
  std::string cwd;
  std::map<std::string, std::string> env;  // replaces the inherited environment
};

common::Result<PreparedCommand> build_sandbox_command(const RunFields& spec,
                                                      const std::vector<std::string>& allow_unix_sockets);

// Refuses text that the command would get cut short: the kernel ends each
// argument, variable and path at its first NUL, so "/bin/sh\0x" would run
// /bin/sh and a root "/\0x" would become "/". Names the first such field.
common::Status check_no_nul(const RunFields& spec, const std::vector<std::string>& allow_unix_sockets);

// The child's environment: the spec's, with PATH and the package-cache
// variables composed from the tool, cache and interpreter directories.
std::map<std::string, std::string> build_child_env(const RunFields& spec);

}  // namespace tamsel_helper
