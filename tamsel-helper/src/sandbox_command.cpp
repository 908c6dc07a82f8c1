#include "sandbox_command.hpp"

#include <fmt/format.h>

namespace tamsel_helper {
namespace {

void push_unique(std::vector<std::string>& list, const std::string& entry) {
  for (const auto& e : list)
    if (e == entry) return;
  list.push_back(entry);
}

}  // namespace

std::map<std::string, std::string> build_child_env(const RunFields& spec) {
  std::map<std::string, std::string> env = spec.env;
  if (spec.sandbox_bin_dir || spec.bundled_python_path) {
    std::vector<std::string> path;
    if (spec.bundled_python_path) {
      const std::string& python = *spec.bundled_python_path;
      auto slash = python.rfind('/');
      // An interpreter right under "/" would give an empty entry, which means
      // the working directory: a tool planted in a repository would then win
      // over the real one. It is left out.
      if (slash != std::string::npos && slash > 0) push_unique(path, python.substr(0, slash));
    }
    if (spec.sandbox_bin_dir) {
      const std::string& dir = *spec.sandbox_bin_dir;
      push_unique(path, dir);
      push_unique(path, dir + "/node-dist/bin");
      push_unique(path, dir + "/python-dist/bin");
    }
    std::string base = "/usr/bin:/bin:/usr/sbin:/sbin";
    if (auto it = env.find("PATH"); it != env.end()) {
      if (!it->second.empty()) base = it->second;
      env.erase(it);
    }
    path.push_back(base);
    env["PATH"] = fmt::format("{}", fmt::join(path, ":"));
  }
  if (spec.pkg_cache_dir) {
    const std::string& c = *spec.pkg_cache_dir;
    env["UV_CACHE_DIR"] = c + "/uv";
    env["npm_config_cache"] = c + "/npm";
    env["npm_config_store_dir"] = c + "/pnpm-store";
    env["UV_PYTHON_INSTALL_DIR"] = c + "/uv-python";
  }
  if (spec.bundled_python_path) env["UV_PYTHON"] = *spec.bundled_python_path;
  return env;
}

}  // namespace tamsel_helper

namespace tamsel_helper {

const char* sandbox_exec_path() { return TAMSEL_SANDBOX_EXEC; }

common::Result<PreparedCommand> build_sandbox_command(const RunFields& spec,
                                                      const std::vector<std::string>& allow_unix_sockets) {
  PreparedCommand cmd;
  cmd.program = sandbox_exec_path();
  cmd.args = {"-p", "(version 1)\n(allow default)\n", "--"};
  cmd.args.insert(cmd.args.end(), spec.argv.begin(), spec.argv.end());
  cmd.cwd = spec.cwd;
  cmd.env = build_child_env(spec);
  return cmd;
}

}  // namespace tamsel_helper
