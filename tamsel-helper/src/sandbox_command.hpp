#pragma once
// Turns a run spec into the one child every executor starts: the sandbox
// launcher with the Seatbelt profile, the command, its working directory and
// an environment rebuilt from scratch. Starts nothing itself.

#include <map>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "tamsel-helper/src/spec.hpp"

namespace tamsel_helper {

struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::string cwd;
  std::map<std::string, std::string> env;  // replaces the inherited environment
};

// Where the sandbox launcher lives. Fixed when the helper is built: taking it
// from the environment would let whoever sets that switch the sandbox off.
const char* sandbox_exec_path();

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
