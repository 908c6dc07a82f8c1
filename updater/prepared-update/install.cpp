#include "updater/prepared-update/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/file/unique_fd.hpp"
#include "common/log/log.hpp"
#include "platform/workspace/running_application.hpp"

namespace prepared_update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNativeUpdaterJob = "com.velmora.ShipIt";
constexpr auto kPoll = std::chrono::milliseconds(50);
// A copy of a bundle of some hundred megabytes takes seconds; these only end
// a tool that hangs (a source on a stalled network file system, say).
constexpr auto kCopyLimit = std::chrono::seconds(600);
constexpr auto kQuarantineLimit = std::chrono::seconds(120);

Failure own(std::string message) { return InstallError{std::move(message)}; }

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool has_extension_app(const std::string& path) { return fs::path(path).extension() == ".app"; }

// An exclusive advisory lock on a file beside the bundle; released when the
// descriptor closes, by whatever path the installation ends.
Result<file::UniqueFd> take_lock(const std::string& path, const char* cannot_open, const char* held) {
  file::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return own(cannot_open);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return own(held);
  return fd;
}

Status write_atomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  file::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Failure{posix_error(errno)};
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Failure{posix_error(errno)};
  }
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return Failure{posix_error(errno)};
  return {};
}

// One line of the handshake: nothing at the end of input.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_exited(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {}
  return n > 0;
}

// The parent, pinned by a pidfd so that a later process with its pid is
// never taken for it.
struct Parent {
  file::UniqueFd pidfd;
  bool present() const { return pidfd.get() >= 0 && !pidfd_exited(pidfd.get(), 0); }
};

std::optional<std::string> running_bundle(pid_t pid) {
  auto app = workspace::runningApplication(pid);
  if (!app || app->bundlePath.empty()) return std::nullopt;
  return resolved(app->bundlePath);
}

std::string format_uptime(double seconds) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, end);
}

// Every folder of a tree with its owner's read, write and search bits, each
// changed before it is entered and links never followed. `cp -p` keeps a
// source's 0555 folders, which neither the quarantine tool nor a removal
// could then change; a staging folder an earlier run left may hold such
// folders too. With `keep_going`, a folder that cannot be changed or entered
// is passed over (the removal that follows says what stayed).
Status open_folders_to_owner(const std::string& root, bool keep_going = false) {
  auto open_folder = [&](const fs::path& path) -> Status {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Failure{posix_error(errno)};
    if (!S_ISDIR(info.st_mode) || (info.st_mode & S_IRWXU) == S_IRWXU) return {};
    if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0 && !keep_going) return Failure{posix_error(errno)};
    return {};
  };
  if (auto s = open_folder(root); !s) return s;
  auto options = keep_going ? fs::directory_options::skip_permission_denied : fs::directory_options::none;
  std::error_code error;
  fs::recursive_directory_iterator it(root, options, error);
  if (error) return Failure{posix_error(error.value())};
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (auto s = open_folder(it->path()); !s) return s;
  }
  if (error) return Failure{posix_error(error.value())};
  return {};
}

// A staging folder and all it holds, or the reason it stays.
Status remove_staging(const std::string& path) {
  (void)open_folders_to_owner(path, true);
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return Failure{posix_error(error.value())};
  return {};
}

// The staged copy as the installing user's own: `cp -p` keeps the source's
// modes (and, run as root, its owners), so a source writable by all would be
// installed writable by all, and any local user could replace the code
// after it was verified. Every entry becomes the user's, without group or
// other write bits or set-id bits; links are left as they are (their modes
// mean nothing) and never followed. Runs before the copy is verified.
Status make_private(const std::string& root) {
  constexpr mode_t kDropped = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID;
  std::vector<std::string> entries{root};
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return Failure{posix_error(error.value())};
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) entries.push_back(it->path().string());
  if (error) return Failure{posix_error(error.value())};
  uid_t user = ::getuid();
  gid_t group = ::getgid();
  for (const auto& path : entries) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Failure{posix_error(errno)};
    if ((info.st_uid != user || info.st_gid != group) && ::lchown(path.c_str(), user, group) != 0)
      return Failure{posix_error(errno)};
    if (S_ISLNK(info.st_mode)) continue;
    // A change of owner clears set-id bits by itself; the mode is set anew either way.
    mode_t mode = info.st_mode & 07777 & ~kDropped;
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0) return Failure{posix_error(errno)};
  }
  return {};
}

class Installation {
 public:
  Installation(const Request& request, const Environment& environment) : request_(request), env_(environment) {}
  ~Installation() {
    if (staging_created_ && !armed_) {
      // The next installer refuses to start while it is there: whoever reads
      // this one's failure must learn that too.
      if (auto removed = remove_staging(staging_); !removed)
        logging::print_line("Prepared installer could not remove " + staging_ + ": " + failure_reason(removed.error()));
    }
  }

  Status run() {
    if (auto s = prepare(); !s) return s;
    auto line = read_line(env_.input);
    if (!line || *line != "commit") return {};
    if (!parent_.present() || !workspace::runningApplication(request_.parentPID)) return {};
    if (auto s = commit(); !s) return s;
    auto activated = activate();
    if (activated || no_rollback_) return activated;
    return rollback(std::move(activated).error());
  }

 private:
  Status prepare() {
    start_ = static_cast<double>(std::time(nullptr));
    installed_ = standardized(request_.installed);
    std::string source = standardized(request_.source);
    if (auto s = require(has_extension_app(installed_) && has_extension_app(source), "Expected application bundles");
        !s)
      return s;
    if (auto real = resolved(installed_); real && *real != installed_)
      return own("Installed app must not be a symlink");

    parent_.pidfd = file::UniqueFd(open_pidfd(request_.parentPID));
    bool parent_ok = parent_.pidfd.get() >= 0 && running_bundle(request_.parentPID) == installed_ && parent_.present();
    if (auto s = require(parent_ok, "Parent is not the installed application"); !s) return s;

    auto version = bundle_version(installed_);
    if (!version) return std::move(version).error();
    installed_version_ = *version;
    struct stat info {};
    if (::lstat(installed_.c_str(), &info) != 0) return own("Cannot identify installed application");
    installed_device_ = info.st_dev;
    installed_inode_ = info.st_ino;
    if (auto s = require(installed_version_.find("-dev.") != std::string::npos,
                         "Prepared installer is restricted to development builds");
        !s)
      return s;
    auto source_version = bundle_version(source);
    if (!source_version) return std::move(source_version).error();
    if (auto s = require(*source_version == request_.version, "Target version mismatch"); !s) return s;
    auto source_major = electron_major(source);
    if (!source_major) return std::move(source_major).error();
    auto installed_major = electron_major(installed_);
    if (!installed_major) return std::move(installed_major).error();
    if (auto s = require(*source_major == *installed_major, "Electron major differs"); !s) return s;
    if (::stat(installed_.c_str(), &info) != 0) return Failure{posix_error(errno)};
    if (auto s = require(info.st_uid == ::getuid(), "Installed app is not owned by this user"); !s) return s;
    std::string applications = fs::path(installed_).parent_path().string();
    if (auto s = require(::access(applications.c_str(), W_OK) == 0, "Application directory is not writable"); !s)
      return s;

    auto code = static_code(installed_);
    if (!code) return std::move(code).error();
    auto designated = platform::security::CodeSigning::shared().designated_requirement(*code);
    auto parsed = designated ? platform::security::Requirement::parse(*designated)
                             : common::Result<platform::security::Requirement>(designated.error());
    if (!parsed) return own("Missing installed signature requirement");
    requirement_.emplace(std::move(*parsed));

    if (auto s = require(standardized(request_.shipItCache) == env_.home + "/Library/Caches/com.velmora.ShipIt",
                         "Unexpected native installer directory");
        !s)
      return s;
    if (auto s = require(standardized(request_.installMarker) ==
                             env_.home + "/Library/Application Support/tamsel/update-install-attempt.json",
                         "Unexpected update marker");
        !s)
      return s;
    std::string slot;
    if (!request_.slot) {
      slot = "prepared-update";
    } else if (*request_.slot == "deployment") {
      slot = "prepared-deployment";
    } else {
      return own("Unknown preparation slot");
    }

    std::string app_name = fs::path(installed_).filename().string();
    applications_ = applications;
    app_name_ = app_name;
    auto lock = take_lock(applications + "/." + app_name + "." + slot + ".lock", "Cannot open installer lock",
                          "Another prepared installer is active");
    if (!lock) return std::move(lock).error();
    installer_lock_ = std::move(*lock);

    staging_ = applications + "/." + app_name + "." + slot;
    if (::lstat(staging_.c_str(), &info) == 0) {
      if (auto s = require(S_ISDIR(info.st_mode) && info.st_uid == ::getuid(), "Unexpected previous staging directory");
          !s)
        return s;
      if (auto s = remove_staging(staging_); !s) return s;
    } else if (errno != ENOENT) {
      return Failure{posix_error(errno)};
    }
    if (::mkdir(staging_.c_str(), 0700) != 0 || ::chmod(staging_.c_str(), 0700) != 0) {
      return Failure{posix_error(errno)};
    }
    if (auto s = write_atomically(staging_ + "/owner-session", fs::path(env_.self).parent_path().string()); !s) {
      return s;
    }
    staging_created_ = true;
    staged_ = staging_ + "/Tamsel.app";

    log("prepare-start");
    // -H: a source given as a link is copied as the folder it names, so the
    // staged bundle (what is verified and swapped in) is always a real tree.
    if (auto s = command(env_.copy_tool, {"-R", "-p", "-H", "--reflink=auto", source, staged_}, kCopyLimit); !s)
      return s;
    if (auto s = open_folders_to_owner(staged_); !s) return s;
    if (auto s = command(env_.quarantine_tool, {"-dr", "com.apple.quarantine", staged_}, kQuarantineLimit); !s)
      return s;
    if (auto s = make_private(staged_); !s) return s;
    if (auto s = verify(staged_, &*requirement_); !s) return s;
    warm_launch_checks(env_.self, staged_);
    auto print = fingerprint(staged_);
    if (!print) return std::move(print).error();
    prepared_ = std::move(*print);
    log("prepared");
    reply("prepared");
    return {};
  }

  Status commit() {
    auto lock = take_lock(applications_ + "/." + app_name_ + ".activation.lock", "Cannot open activation lock",
                          "Another installer is activating");
    if (!lock) return std::move(lock).error();
    activation_lock_ = std::move(*lock);
    if (auto s = require_original_application(); !s) return s;
    auto print = fingerprint(staged_);
    if (!print) return std::move(print).error();
    if (auto s = require(*print == prepared_, "Verified bundle changed before commit"); !s) return s;
    if (env_.jobs) {
      if (auto s = require(!env_.jobs->job(launchd::Domain::System, kNativeUpdaterJob),
                           "A privileged installer owns the update");
          !s)
        return s;
      if (env_.jobs->job(launchd::Domain::User, kNativeUpdaterJob) &&
          !env_.jobs->remove_job(launchd::Domain::User, kNativeUpdaterJob)) {
        return own("Could not disarm native installer");
      }
    }
    std::error_code error;
    if (fs::exists(fs::symlink_status(request_.shipItCache, error))) {
      if (::rename(request_.shipItCache.c_str(), (staging_ + "/previous-native-state").c_str()) != 0) {
        return Failure{posix_error(errno)};
      }
    }
    armed_ = true;
    log("armed");
    reply("armed");
    // The parent reads until the end of our output: it ends here.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    return {};
  }

  Status activate() {
    start_ms_ = start_ * 1000;
    // No time limit: the parent quits when its user lets it.
    while (!pidfd_exited(parent_.pidfd.get(), -1)) {}
    log("parent-exited");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (installed_is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    if (installed_is_running()) return own("Another instance did not quit; installation cancelled");
    auto print = fingerprint(staged_);
    if (!print) return std::move(print).error();
    if (auto s = require(*print == prepared_, "Verified bundle changed before activation"); !s) return s;
    auto version = bundle_version(staged_);
    if (!version) return std::move(version).error();
    if (auto s = require(*version == request_.version, "Prepared version changed"); !s) return s;
    if (auto s = require_original_application(); !s) return s;
    if (auto s = prepared_update::exchange(installed_, staged_); !s) return s;
    log("exchanged");
    if (auto launched = launch(installed_, env_.open); !launched) {
      if (auto back = prepared_update::exchange(installed_, staged_); !back) {
        no_rollback_ = true;
        return back;
      }
      return launched;
    }
    log("launched");
    std::error_code ignored;
    fs::remove_all(staging_ + "/previous-native-state", ignored);
    return {};
  }

  Status rollback(Failure cause) {
    log("rolled-back");
    if (auto text = read_file(request_.installMarker, kMaxJsonFile)) {
      if (auto marker = decode_marker(*text)) {
        if (marker->targetVersion == request_.version && marker->startedAt >= start_ms_ &&
            ::unlink(request_.installMarker.c_str()) != 0) {
          return Failure{posix_error(errno)};
        }
      }
    }
    (void)launch(installed_, env_.open);
    return cause;
  }

  Status require_original_application() {
    struct stat info {};
    if (auto s = require(::lstat(installed_.c_str(), &info) == 0 && info.st_dev == installed_device_ &&
                             info.st_ino == installed_inode_,
                         "Installed application replaced during preparation");
        !s)
      return s;
    auto version = bundle_version(installed_);
    if (!version) return std::move(version).error();
    return require(*version == installed_version_, "Installed version changed during preparation");
  }

  // From the processes' executable links alone: the installed bundle is
  // ours, so no other program's bundle (whose folders or file system its
  // user may make wait without end) is read while the installer is armed.
  bool installed_is_running() const { return !workspace::processesRunningFrom(installed_).empty(); }

  // The phase names are fixed words: no escaping needed.
  void log(const char* phase) {
    std::string line = std::string("{\"phase\":\"") + phase + "\",\"uptime\":" + format_uptime(uptime()) + "}\n";
    file::UniqueFd fd(::open((staging_ + "/events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() >= 0) (void)!::write(fd.get(), line.data(), line.size());
  }

  const Request& request_;
  const Environment& env_;
  double start_ = 0;
  double start_ms_ = 0;
  std::string installed_, applications_, app_name_, staging_, staged_, installed_version_;
  dev_t installed_device_ = 0;
  ino_t installed_inode_ = 0;
  std::optional<platform::security::Requirement> requirement_;
  Fingerprint prepared_;
  Parent parent_;
  file::UniqueFd installer_lock_, activation_lock_;
  bool staging_created_ = false;
  bool armed_ = false;
  bool no_rollback_ = false;
};

}  // namespace

std::string standardized(const std::string& path) {
  std::string normal = fs::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

Status install(const Request& request, const Environment& environment) {
  return Installation(request, environment).run();
}

}  // namespace prepared_update
