#include "updater/prepared-update/primitives.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "platform/workspace/property_list.hpp"

namespace prepared_update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleIdentifier = "com.velmora";
constexpr auto kPoll = std::chrono::milliseconds(50);
// A preparation tool prints at most a few error lines.
constexpr std::size_t kMaxToolOutput = 64 * 1024;

// A property list that cannot be parsed, as the platform numbers it.
Failure plist_corrupt() { return foundation::Error("NSCocoaErrorDomain", 3840); }

Result<workspace::PropertyList> read_plist(const std::string& path) {
  auto bytes = read_file(path, workspace::kMaxPropertyListFile);
  if (!bytes) return std::move(bytes).error();
  auto plist = workspace::PropertyList::parse(*bytes);
  if (!plist) return plist_corrupt();
  return std::move(*plist);
}

long elapsed_ms(double since) { return static_cast<long>((uptime() - since) * 1000); }

void timing_line(const std::string& text) { logging::print_line("[PreparedUpdate] " + text); }

std::string last_component(const std::string& path) { return fs::path(path).filename().string(); }

// Starts `argv` with its standard output and error on the null device, and
// its input too when `quiet_stdin`, else the program's own; every other
// descriptor closed.
Result<process::Child> spawn(const std::vector<std::string>& argv, bool quiet_stdin) {
  process::Command command{
      .argv = argv,
      .descriptors = {quiet_stdin ? process::Descriptor::null(STDIN_FILENO)
                                  : process::Descriptor::copy_of(STDIN_FILENO, STDIN_FILENO),
                      process::Descriptor::null(STDOUT_FILENO), process::Descriptor::null(STDERR_FILENO)}};
  auto child = process::spawn(command);
  if (!child) return Failure{posix_error(child.error().raw_os_error().value_or(EIO))};
  return std::move(*child);
}

}  // namespace

double uptime() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Result<std::string> bundle_version(const std::string& bundle) {
  auto plist = read_plist(bundle + "/Contents/Info.plist");
  if (!plist) return std::move(plist).error();
  auto version = plist->stringForKey("CFBundleShortVersionString");
  auto identifier = plist->stringForKey("CFBundleIdentifier");
  if (!version || identifier != kBundleIdentifier) return Failure{InstallError{"Unexpected bundle identity"}};
  return *version;
}

std::optional<std::string> major_of(std::string_view version) {
  while (!version.empty()) {
    auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    if (!piece.empty()) return std::string(piece);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

Result<std::string> electron_major(const std::string& bundle) {
  auto plist = read_plist(bundle + "/Contents/Frameworks/Electron Framework.framework/Resources/Info.plist");
  if (!plist) return std::move(plist).error();
  auto version = plist->stringForKey("CFBundleVersion");
  auto major = version ? major_of(*version) : std::nullopt;
  if (!major) return Failure{InstallError{"Missing Electron version"}};
  return *major;
}

Result<platform::security::StaticCode> static_code(const std::string& bundle) {
  auto code = platform::security::StaticCode::at_path(bundle);
  if (!code) return Failure{InstallError{"Cannot open code signature"}};
  return std::move(*code);
}

Status verify(const std::string& bundle, const platform::security::Requirement* requirement) {
  double start = uptime();
  Status result = [&]() -> Status {
    auto code = static_code(bundle);
    if (!code) return std::move(code).error();
    platform::security::ValidityFlags flags{(kSignatureFlags & 8) != 0, (kSignatureFlags & 16) != 0};
    auto valid = platform::security::CodeSigning::shared().check_static_validity(*code, requirement, flags);
    if (!valid) {
      return Failure{
          InstallError{"Code signature rejected: " + std::to_string(platform::security::status_of(valid.error()))}};
    }
    return {};
  }();
  timing_line("signatureMs=" + std::to_string(elapsed_ms(start)));
  return result;
}

Result<Fingerprint> fingerprint(const std::string& bundle) {
  std::vector<std::string> entries{bundle};
  std::error_code error;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, error);
  if (error) return Failure{InstallError{"Cannot enumerate prepared bundle"}};
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) { entries.push_back(it->path().string()); }
  if (error) return Failure{InstallError{"Cannot enumerate every prepared entry"}};

  Fingerprint result;
  for (const auto& path : entries) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Failure{InstallError{"Prepared entry disappeared"}};
    EntryStamp stamp{info.st_ino,
                     static_cast<std::int32_t>(info.st_dev),
                     static_cast<std::uint16_t>(info.st_mode),
                     info.st_uid,
                     info.st_gid,
                     info.st_size,
                     info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec,
                     info.st_ctim.tv_nsec};
    // The bundle directory's own change time moves when the staging
    // directory around it changes; only what lies inside counts.
    if (&path == &entries.front()) stamp.changed_seconds = stamp.changed_nanos = 0;
    result[path] = stamp;
  }
  return result;
}

Status command(const std::string& tool, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  double start = uptime();
  Status result = [&]() -> Status {
    auto output = process::make_pipe();
    if (!output) return Failure{posix_error(output.error().raw_os_error().value_or(EIO))};
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = process::spawn(
        process::Command{.argv = argv,
                         .descriptors = {process::Descriptor::copy_of(STDIN_FILENO, STDIN_FILENO),
                                         process::Descriptor::copy_of(STDOUT_FILENO, output->write.get()),
                                         process::Descriptor::copy_of(STDERR_FILENO, output->write.get())}});
    output->write.reset();
    if (!child) return Failure{posix_error(child.error().raw_os_error().value_or(EIO))};
    // What it says goes nowhere: only its end is waited for, reading and
    // waiting within the one limit.
    auto run =
        process::finish(*child, {}, {}, std::move(output->read), {}, {process::Clock::now() + limit, kMaxToolOutput});
    if (!run || run->overrun != 0 || !run->exit.success()) {
      return Failure{InstallError{"Preparation command failed: " + last_component(tool)}};
    }
    return {};
  }();
  timing_line("command=" + last_component(tool) + " durationMs=" + std::to_string(elapsed_ms(start)));
  return result;
}

void warm_launch_checks(const std::string& self, const std::string& staged_bundle) {
  double start = uptime();
  if (auto child = spawn({self, "--load", staged_bundle + "/Contents/Frameworks"}, true)) {
    auto ended = child->wait_until(process::Clock::now() + std::chrono::seconds(30));
    if (ended && !*ended) {
      (void)child->kill(SIGKILL);
      (void)child->wait();
    }
  }
  timing_line("warmMs=" + std::to_string(elapsed_ms(start)));
}

void reply(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  (void)!::write(STDOUT_FILENO, bytes.data(), bytes.size());
}

Status exchange(const std::string& first, const std::string& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    return Failure{InstallError{"Atomic bundle exchange failed: " + std::to_string(errno)}};
  }
  return {};
}

Status launch(const std::string& bundle, const Opener& open, double limit) {
  // The opener may answer on another thread, and after the wait gave up.
  struct Outcome {
    std::mutex mutex;
    bool finished = false;
    std::optional<foundation::Error> error;
  };
  auto outcome = std::make_shared<Outcome>();
  open(bundle, [outcome](std::optional<foundation::Error> error) {
    std::lock_guard lock(outcome->mutex);
    outcome->error = std::move(error);
    outcome->finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->finished) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(outcome->mutex);
      if (!outcome->finished) return Failure{InstallError{"Application launch timed out"}};
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  std::lock_guard lock(outcome->mutex);
  if (outcome->error) return Failure{*outcome->error};
  return {};
}

}  // namespace prepared_update
