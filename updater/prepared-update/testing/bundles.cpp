#include "updater/prepared-update/testing/bundles.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/subprocess.hpp"

namespace prepared_update_testing {

namespace fs = std::filesystem;

namespace {

void run_ok(const std::vector<std::string>& argv) {
  auto result = testing_support::run(argv);
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s %s failed: %s\n", argv[0].c_str(), argv[1].c_str(), result.err.c_str());
    std::abort();
  }
}

}  // namespace

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& team_identity(const Tools& tools) {
  static const std::string path = [&] {
    std::string file = fs::temp_directory_path() / ("prepared-update-team-" + std::to_string(::getpid()) + ".json");
    run_ok({tools.codesign, "issue", tools.anchor_identity, file, "--subject",
            "Developer ID Application: Velmora (VELMORA1)", "--ou", "VELMORA1"});
    std::atexit([] { std::remove(team_identity({}).c_str()); });
    return file;
  }();
  return path;
}

void sign(const Tools& tools, const std::string& path, const std::string& identifier) {
  run_ok({tools.codesign, "sign", path, "--identifier", identifier, "--identity", team_identity(tools)});
}

std::string plist(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [key, value] : strings) body += "<key>" + key + "</key><string>" + value + "</string>";
  return body + "</dict></plist>\n";
}

void make_bundle(const Tools& tools, const testing_support::TempDir& dir, const std::string& relative,
                 const std::string& version, const std::string& electron) {
  dir.write(relative + "/Contents/Info.plist", plist({{"CFBundleIdentifier", "com.velmora"},
                                                      {"CFBundleShortVersionString", version},
                                                      {"CFBundleExecutable", "Tamsel"}}));
  dir.write(relative + "/Contents/Frameworks/Electron Framework.framework/Resources/Info.plist",
            plist({{"CFBundleVersion", electron}}));
  dir.write(relative + "/Contents/Frameworks/Electron Framework.framework/Electron Framework", "not loadable");
  dir.mkdir(relative + "/Contents/MacOS");
  fs::copy_file(tools.recording_app, dir / (relative + "/Contents/MacOS/Tamsel"), fs::copy_options::overwrite_existing);
  sign(tools, dir / relative, "com.velmora");
}

std::string place_application(const Tools& tools, const testing_support::TempDir& dir, const std::string& folder,
                              const std::string& name, const std::string& info) {
  std::string bundle = folder + "/" + name + ".app";
  dir.write(bundle + "/Contents/Info.plist", info);
  dir.mkdir(bundle + "/Contents/MacOS");
  std::string executable = dir / (bundle + "/Contents/MacOS/" + name);
  fs::copy_file(tools.recording_app, executable, fs::copy_options::overwrite_existing);
  return executable;
}

std::map<pid_t, std::string> recorded(const std::string& records) {
  std::map<pid_t, std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(records, error)) {
    std::string name = entry.path().filename();
    if (name.empty() || name[0] == '.') continue;
    found[std::stoi(name)] = slurp(entry.path());
  }
  return found;
}

}  // namespace prepared_update_testing
