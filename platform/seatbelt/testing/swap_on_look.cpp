// Preloaded into a program under test: exchanges a folder with a link
// (RENAME_EXCHANGE) at chosen moments of the program's own looks at the
// folder, so that a test can put another process's exchange between any two
// of them, every time the same way.
//
//   SWAP_ON_LOOK_FOLDER  the folder's path, as the program spells it
//   SWAP_ON_LOOK_LINK    the link's path
//   SWAP_ON_LOOK_AT      the looks (lstat of the folder's path, counted from
//                        1 in the process and the children it forks) after
//                        which to exchange them, comma-separated
//   SWAP_ON_LOOK_COUNT   a file where each look appends a line: the path
//                        looked at
//   SWAP_ON_LOOK_BELOW   when set, a look at a path below the folder counts
//                        too (its holes, its children)
//
// The program's own children that execute another program do not load it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

struct Settings {
  std::string folder, link, count_file;
  std::set<long> at;
  bool below = false;
};

Settings* settings = nullptr;
long looks = 0;

std::string take(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v != nullptr ? v : "";
  unsetenv(name);
  return s;
}

__attribute__((constructor)) void start() {
  unsetenv("LD_PRELOAD");
  settings = new Settings{take("SWAP_ON_LOOK_FOLDER"), take("SWAP_ON_LOOK_LINK"), take("SWAP_ON_LOOK_COUNT"), {}};
  settings->below = !take("SWAP_ON_LOOK_BELOW").empty();
  const std::string at = take("SWAP_ON_LOOK_AT");
  for (std::size_t i = 0; i < at.size();) {
    std::size_t end = at.find(',', i);
    if (end == std::string::npos) end = at.size();
    if (end > i) settings->at.insert(std::strtol(at.substr(i, end - i).c_str(), nullptr, 10));
    i = end + 1;
  }
}

void looked_at(const char* path) {
  if (settings == nullptr || settings->folder.empty()) return;
  const std::string& f = settings->folder;
  const bool same = std::strcmp(path, f.c_str()) == 0;
  const bool inside = settings->below && std::strncmp(path, f.c_str(), f.size()) == 0 && path[f.size()] == '/';
  if (!same && !inside) return;
  ++looks;
  if (!settings->count_file.empty()) {
    int fd = open(settings->count_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = std::string(path) + "\n";
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  if (settings->at.count(looks) != 0)
    syscall(SYS_renameat2, AT_FDCWD, settings->folder.c_str(), AT_FDCWD, settings->link.c_str(), RENAME_EXCHANGE);
}

int stat_unfollowed(const char* path, struct stat* st) {
  const int rc = static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
  looked_at(path);
  return rc;
}

}  // namespace

extern "C" int lstat(const char* path, struct stat* st) { return stat_unfollowed(path, st); }
extern "C" int lstat64(const char* path, struct stat64* st) {
  return stat_unfollowed(path, reinterpret_cast<struct stat*>(st));
}
