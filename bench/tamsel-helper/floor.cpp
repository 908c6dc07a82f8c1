// The floor under the helper's start-up: the least a program started per
// sandboxed command must do, with nothing of the helper's. It forks and the
// child executes /bin/true, as the helper's child does; with `namespaces`,
// the child first enters a user namespace (mapping its own ids), mount,
// hostname, IPC and network namespaces, as every sandbox does. No Landlock, mount
// changes, capability drops, seccomp filter or supervisor; no spec is read.
// Linked like the helper (static PIE), so that the two start alike.
// Usage: bench_tamsel_helper_floor exec|namespaces

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

int main(int argc, char** argv) {
  const bool namespaces = argc > 1 && std::strcmp(argv[1], "namespaces") == 0;
  const std::string uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  const std::string deny = "deny";
  const std::string gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (namespaces) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET) != 0) _exit(71);
      const std::pair<const char*, const std::string*> maps[] = {
          {"/proc/self/setgroups", &deny}, {"/proc/self/uid_map", &uid_map}, {"/proc/self/gid_map", &gid_map}};
      for (const auto& [path, text] : maps) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) _exit(71);
        close(fd);
      }
    }
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
