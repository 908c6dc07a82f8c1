#include "platform/power/power.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "common/file/file.hpp"
#include "common/json/reader.hpp"
#include "platform/process_info/process_info.hpp"

namespace platform::power {
namespace {

constexpr int kHolderGraceMs = 5000;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The kernel's start time of a running process (clock ticks since boot); 0 when unknown or ended.
std::uint64_t start_time_of(pid_t pid) {
  auto record = process_info::process_record(pid);
  return record && !record->ended ? record->start_time : 0;
}

// Whether the process runs as this user (root, for the installed tool).
bool runs_as_us(pid_t pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

bool holder_lives(pid_t pid, std::uint64_t start) {
  if (pid <= 1 || start == 0) return false;
  struct stat info {};
  return start_time_of(pid) == start && ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 &&
         info.st_uid == 0;
}

bool exited_within(int pidfd, int milliseconds) {
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {}
  return ready > 0;
}

}  // namespace

const std::string& pmset_tool_path() {
  static const std::string path = TAMSEL_PMSET_PATH;
  return path;
}

const std::string& default_state_path() {
  static const std::string path = TAMSEL_POWER_STATE_PATH;
  return path;
}

std::string locks_folder(const std::string& state_path) { return state_path + ".locks"; }
std::string holder_lock_path(const std::string& state_path) { return locks_folder(state_path) + "/holder"; }
std::string turn_lock_path(const std::string& state_path) { return locks_folder(state_path) + "/turn"; }

common::Result<int> open_private_lock(const std::string& path, bool create) {
  if (create) {
    if (auto made = make_state_folder(std::filesystem::path(path).parent_path().string()); !made) return made.error();
  }
  // Only this user (root, for the installed tool) may take part in the
  // turns or hold the holder's lock: a folder anyone else could enter or
  // write would let them lock in our place.
  auto opened = file::open_private_lock(path, create);
  if (!opened) return std::move(opened).error();
  return opened->release();
}

std::optional<pid_t> holder_pid(const std::string& state_path) {
  auto opened = open_private_lock(holder_lock_path(state_path), false);
  if (!opened) return std::nullopt;
  int fd = *opened;
  // Asking who holds the lock takes none, so a reader never disturbs the tool.
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  bool asked = ::fcntl(fd, F_GETLK, &query) == 0;
  ::close(fd);
  if (!asked || query.l_type == F_UNLCK || query.l_pid <= 0) return std::nullopt;
  return query.l_pid;
}

std::optional<bool> read_sleep_disabled(const std::string& state_path) {
  if (holder_pid(state_path)) return true;
  // One flag: anything past a page is not ours.
  auto text = file::read_bounded(state_path, 4096);
  if (!text) return std::nullopt;
  auto document = json::parse_document(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Value* value = document->find("SleepDisabled");
  if (value == nullptr || value->kind != json::Kind::Bool) return std::nullopt;
  // A reader that may not ask the lock (any user but root) learns of the
  // holder from the record the tool left: that process, still running as
  // root since the same moment.
  if (const json::Value* holder = document->find("Holder"); holder != nullptr && holder->is_object()) {
    const json::Value* pid = holder->find("pid");
    const json::Value* start = holder->find("start");
    if (pid && start && pid->kind == json::Kind::UInt && start->kind == json::Kind::UInt && pid->uint < 1u << 30 &&
        holder_lives(static_cast<pid_t>(pid->uint), start->uint))
      return true;
  }
  return value->boolean;
}

common::Status stop_holder(const std::string& state_path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto pid = holder_pid(state_path);
    if (!pid) return {};
    int pidfd = open_pidfd(*pid);
    if (pidfd < 0) continue;  // it ended meanwhile; look again
    // Still the lock's holder after the pidfd was opened: the pidfd names the
    // holder and not a later process that was given its id. Only this user
    // can hold that lock; a process of another is never signalled.
    if (holder_pid(state_path) != pid || !runs_as_us(*pid)) {
      ::close(pidfd);
      continue;
    }
    if (signal_pidfd(pidfd, SIGTERM) != 0 && errno != ESRCH) {
      int cause = errno;
      ::close(pidfd);
      return common::os_error(cause).context("ending the inhibitor's holder " + std::to_string(*pid));
    }
    if (!exited_within(pidfd, kHolderGraceMs)) {
      signal_pidfd(pidfd, SIGKILL);
      exited_within(pidfd, kHolderGraceMs);
    }
    ::close(pidfd);
  }
  if (auto pid = holder_pid(state_path))
    return common::Error("the inhibitor's holder " + std::to_string(*pid) + " does not end");
  return {};
}

common::Status make_state_folder(const std::string& state_path) {
  std::filesystem::path path(state_path);
  std::error_code ec;
  if (!path.has_parent_path() || std::filesystem::exists(path.parent_path(), ec)) return {};
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::Error(ec.message()).context("making the folder of " + state_path);
  ::chmod(path.parent_path().c_str(), 0755);
  return {};
}

common::Status write_sleep_disabled(const std::string& state_path, bool disabled, pid_t holder) {
  if (auto made = make_state_folder(state_path); !made) return made;
  std::string temporary = state_path + ".new";
  std::string text = std::string("{\"SleepDisabled\":") + (disabled ? "true" : "false");
  if (std::uint64_t start = holder > 0 ? start_time_of(holder) : 0; start != 0)
    text += ",\"Holder\":{\"pid\":" + std::to_string(holder) + ",\"start\":" + std::to_string(start) + "}";
  text += "}\n";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::os_error(errno).context("creating " + temporary);
  ssize_t written = ::write(fd, text.data(), text.size());
  int write_errno = errno;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()) || !synced) {
    ::unlink(temporary.c_str());
    return common::os_error(written < 0 ? write_errno : EIO).context("writing " + temporary);
  }
  if (::rename(temporary.c_str(), state_path.c_str()) != 0) {
    int rename_errno = errno;
    ::unlink(temporary.c_str());
    return common::os_error(rename_errno).context("replacing " + state_path);
  }
  return {};
}

}  // namespace platform::power
