#include "updater/prepared-update/load.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/security/code_signing.hpp"

namespace prepared_update {

namespace fs = std::filesystem;
using platform::security::CodeSigning;
using platform::security::Requirement;
using platform::security::StaticCode;

namespace {

// The requirement every loaded library meets: the trust anchor and the
// program's own team. Nothing when the program carries no team signature.
std::optional<Requirement> own_team_requirement() {
  std::error_code error;
  auto self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto code = StaticCode::at_path(self.string());
  if (!code || !CodeSigning::shared().check_static_validity(*code, nullptr)) return std::nullopt;
  auto info = CodeSigning::shared().signing_information(*code);
  if (!info || info->team_identifier.empty() || info->team_identifier.find('"') != std::string::npos) {
    return std::nullopt;
  }
  auto requirement =
      Requirement::parse("anchor apple generic and certificate leaf[subject.OU] = \"" + info->team_identifier + "\"");
  if (!requirement) return std::nullopt;
  return std::move(*requirement);
}

bool trusted(const std::string& library, const Requirement& requirement) {
  auto code = StaticCode::at_path(library);
  return code && CodeSigning::shared().check_static_validity(*code, &requirement);
}

}  // namespace

int load_frameworks(const std::string& directory) {
  auto requirement = own_team_requirement();
  if (!requirement) return 1;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return 1;
  std::vector<std::string> pending;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& entry = it->path();
    if (entry.extension() == ".framework") pending.push_back((entry / entry.stem()).string());
  }
  if (error) return 1;
  // A library refused for its signature stays pending, as one that does not load.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<std::string> still;
    for (const auto& library : pending) {
      if (trusted(library, *requirement) && ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL) != nullptr) {
        progress = true;
      } else {
        still.push_back(library);
      }
    }
    pending = std::move(still);
  }
  return pending.empty() ? 0 : 1;
}

}  // namespace prepared_update
