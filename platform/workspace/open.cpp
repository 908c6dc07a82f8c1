#include "platform/workspace/open.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace workspace {
namespace {

std::mutex opener_mutex;
SystemOpener& system_opener() {
  static auto* opener = new SystemOpener();
  return *opener;
}

// Starts `program` (searched in PATH when `search`) with `args`, in a
// session of its own, and reaps it from a detached thread so it never lingers
// as a zombie. glibc's posix_spawn reports a failed exec as its result.
common::Status start_detached(const std::string& program, const std::vector<std::string>& args, bool search) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int error = search ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return common::os_error(error).context("starting " + program);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return common::Status::success();
}

}  // namespace

namespace {

common::Status start_application(const Bundle& application, const std::vector<std::string>& args,
                                 const std::string& what) {
  auto name = application.info().string_for_key("CFBundleExecutable");
  if (!name || name->empty() || name->find('/') != std::string::npos)
    return common::Error("the application names no executable").context(what);
  auto started = start_detached(application.path_for("Contents/MacOS/" + *name), args, false);
  if (!started) return std::move(started).error().context(what);
  return common::Status::success();
}

}  // namespace

common::Status open_url_with_application(const std::string& url, const Bundle& application) {
  return start_application(application, {url}, "opening " + url + " with " + application.path());
}

common::Status open_application(const Bundle& application) {
  return start_application(application, {}, "opening " + application.path());
}

common::Status open_url(const std::string& url) {
  SystemOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = system_opener();
  }
  if (opener) return opener(url);
  auto started = start_detached("xdg-open", {url}, true);
  if (!started) return std::move(started).error().context("opening " + url);
  return common::Status::success();
}

void replace_system_opener(SystemOpener opener) {
  std::lock_guard lock(opener_mutex);
  system_opener() = std::move(opener);
}

}  // namespace workspace
