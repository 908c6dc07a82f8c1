#include "platform/seatbelt/shares.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/seatbelt/sys_error.hpp"

namespace seatbelt {
namespace {

// The pids controller's folder that holds a group for each of root's
// sandboxes (cgroup v1, or a v2 hierarchy with the controller enabled for
// its children).
constexpr const char* kSharedGroup = "tamsel-sandboxes";

std::string read_small(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

long read_number(const std::string& path) {
  const std::string text = read_small(path);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

bool write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A field of /proc/PID/status ("Uid:", "Threads:"): its first number.
long status_field(const std::string& status, const char* name) {
  auto at = status.find(name);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

// The pids controller's top folder where this process may make a group:
// cgroup v1's own hierarchy, else the v2 one where the controller is on.
std::string pids_hierarchy() {
  for (const char* top : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    const std::string t = top;
    if (access((t + "/cgroup.procs").c_str(), W_OK) != 0) continue;
    if (t.ends_with("/pids")) return t;
    const std::string on = read_small(t + "/cgroup.subtree_control");
    if (on.find("pids") != std::string::npos) return t;
  }
  return {};
}

}  // namespace

common::Result<TaskCounts> count_tasks() {
  TaskCounts c;
  rlimit own{};
  if (getrlimit(RLIMIT_NPROC, &own) != 0) return sys_error("reading the process limit");
  if (own.rlim_cur != RLIM_INFINITY) c.user_limit = own.rlim_cur;
  c.pid_max = read_number("/proc/sys/kernel/pid_max");
  c.threads_max = read_number("/proc/sys/kernel/threads-max");
  if (c.pid_max <= 0 || c.threads_max <= 0) return common::Error("reading the kernel's pid and thread tables");
  // "running/total": every task the kernel schedules, in any namespace.
  const std::string load = read_small("/proc/loadavg");
  if (auto slash = load.find('/'); slash != std::string::npos)
    c.threads = std::strtol(load.c_str() + slash + 1, nullptr, 10);
  DIR* proc = opendir("/proc");
  if (!proc) return sys_error("listing /proc");
  const uid_t user = getuid();
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string status = read_small(std::string("/proc/") + e->d_name + "/status");
    const long threads = status_field(status, "\nThreads:");
    if (threads <= 0) continue;  // ended meanwhile
    c.tasks += threads;
    if (status_field(status, "\nUid:") == static_cast<long>(user)) c.user_tasks += threads;
  }
  closedir(proc);
  c.threads = std::max(c.threads, c.tasks);
  return c;
}

long task_room(const TaskCounts& c) {
  long room = std::min(c.pid_max - c.tasks, c.threads_max - c.threads);
  if (c.user_limit) room = std::min(room, static_cast<long>(*c.user_limit) - c.user_tasks);
  return std::max(0L, room);
}

long task_share(const TaskCounts& c) { return c.user_tasks + task_room(c) / 2; }

common::Result<TaskHold> hold_tasks() {
  auto counts = count_tasks();
  if (!counts) return std::move(counts).error();
  TaskHold hold;
  if (getuid() != 0) {
    // Set before the user namespace is made, which takes it as the ceiling
    // of all the user's tasks for every fork inside, and before anything is
    // started beside the command, which inherits it.
    const auto ceiling = static_cast<rlim_t>(std::max(1L, task_share(*counts)));
    const rlimit own{ceiling, ceiling};
    if (setrlimit(RLIMIT_NPROC, &own) != 0) return sys_error("limiting the command's processes");
    hold.held = true;
    hold.how = fmt::format("the user's process limit lowered to {} (the user's {} tasks now and half of the room)",
                           ceiling, counts->user_tasks);
    return hold;
  }
  const std::string top = pids_hierarchy();
  if (top.empty()) {
    hold.how = "none: no pids cgroup controller this process may write";
    return hold;
  }
  const std::string shared = top + "/" + kSharedGroup;
  if (mkdir(shared.c_str(), 0755) != 0 && errno != EEXIST) {
    hold.how = fmt::format("none: the pids cgroup {} cannot be made ({})", shared, std::strerror(errno));
    return hold;
  }
  if (top != "/sys/fs/cgroup/pids") write_text(shared + "/cgroup.subtree_control", "+pids");
  // Groups nothing is left in go (the kernel refuses to remove one that
  // holds a task). Their names cannot say whether their starter lives: a
  // start in another pid namespace names its group by a pid this one does
  // not know, or one reused here, which kept such groups for good.
  if (DIR* d = opendir(shared.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_type == DT_DIR && e->d_name[0] != '.') rmdir((shared + "/" + e->d_name).c_str());
    closedir(d);
  }
  // One of this sandbox's own, so that a command filling it takes nothing
  // from another sandbox's. Another start may sweep it away between its
  // making and its entering: then it is made again.
  const long ceiling = std::max(1L, task_room(*counts) / 2);
  for (int n = 0; n < 64; ++n) {
    const std::string group = fmt::format("{}/{}-{}", shared, getpid(), n);
    if (mkdir(group.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return sys_error("making the pids cgroup " + group);
    }
    if (!write_text(group + "/pids.max", std::to_string(ceiling)) ||
        !write_text(group + "/cgroup.procs", std::to_string(getpid()))) {
      const int cause = errno;
      rmdir(group.c_str());
      if (cause == ENOENT) continue;
      errno = cause;
      return sys_error("moving the sandbox into the pids cgroup " + group);
    }
    hold.held = true;
    hold.how = fmt::format("the pids cgroup {} with a ceiling of {}", group, ceiling);
    return hold;
  }
  return common::Error("no pids cgroup of its own could be made in " + shared);
}

std::string describe_task_hold() {
  if (getuid() != 0)
    return "tasks: the user's process limit lowered to the user's tasks at the start and half of the room left by "
           "the least of that limit, the free pid table and the free thread table; everything started for the "
           "command (its own processes and threads, the relay, the name keeper, the supervisor, the ender) counts";
  const std::string top = pids_hierarchy();
  if (top.empty()) return "tasks: not held (root, and no pids cgroup controller this process may write)";
  return fmt::format(
      "tasks: a pids cgroup of the sandbox's own in {}/{}, with a ceiling of half of the room left at the start by "
      "the least of the free pid table and the free thread table; everything started for the command counts",
      top, kSharedGroup);
}

}  // namespace seatbelt
