// sandbox-exec: the launcher the helper starts. Same command line as the
// platform's: -p PROFILE, -D NAME=VALUE..., then the command, which replaces
// this process (same pid, so whoever watches the pid watches the command).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 64;    // bad command line
constexpr int kNoExec = 71;   // the command could not be started

[[noreturn]] void fail(int code, const std::string& message) {
  std::fprintf(stderr, "sandbox-exec: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  bool have_profile = false;
  std::map<std::string, std::string> params;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-p") {
      if (i + 1 >= argc) fail(kUsage, "option -p requires an argument");
      profile = argv[++i];
      have_profile = true;
    } else if (a.rfind("-D", 0) == 0) {
      std::string def = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
      auto eq = def.find('=');
      if (eq == std::string::npos || eq == 0) fail(kUsage, "invalid parameter definition: " + def);
      params[def.substr(0, eq)] = def.substr(eq + 1);
    } else if (!a.empty() && a[0] == '-') {
      fail(kUsage, "unsupported option: " + a);
    } else {
      break;
    }
  }
  if (!have_profile) fail(kUsage, "no profile given (-p)");
  if (i >= argc) fail(kUsage, "no command given");

  execvp(argv[i], argv + i);
  fail(kNoExec, std::string("execvp() of '") + argv[i] + "' failed: " + std::strerror(errno));
}
