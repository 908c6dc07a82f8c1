#include "platform/workspace/open.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "common/process/process.hpp"

namespace workspace {
namespace {

std::mutex opener_mutex;
SystemOpener& systemOpener() {
  static auto* opener = new SystemOpener();
  return *opener;
}

// Starts `program` (searched in PATH when `search`) with `args` and the
// program's own standard streams, in a session of its own, and waits for it
// on a detached thread so it never lingers as a zombie.
common::Status startDetached(const std::string& program, const std::vector<std::string>& args, bool search) {
  process::Command command{
      .argv = {program}, .search_path = search, .descriptors = process::standard_streams(), .new_session = true};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto child = process::spawn(command);
  if (!child) return std::move(child).error().context("starting " + program);
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return common::Status::success();
}

}  // namespace

namespace {

common::Status startApplication(const Bundle& application, const std::vector<std::string>& args,
                                const std::string& what) {
  auto name = application.info().stringForKey("CFBundleExecutable");
  if (!name || name->empty() || name->find('/') != std::string::npos)
    return common::Error("the application names no executable").context(what);
  auto started = startDetached(application.pathFor("Contents/MacOS/" + *name), args, false);
  if (!started) return std::move(started).error().context(what);
  return common::Status::success();
}

}  // namespace

common::Status openURLWithApplication(const std::string& url, const Bundle& application) {
  return startApplication(application, {url}, "opening " + url + " with " + application.path());
}

common::Status openApplication(const Bundle& application) {
  return startApplication(application, {}, "opening " + application.path());
}

common::Status openURL(const std::string& url) {
  SystemOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = systemOpener();
  }
  if (opener) return opener(url);
  auto started = startDetached("xdg-open", {url}, true);
  if (!started) return std::move(started).error().context("opening " + url);
  return common::Status::success();
}

void replaceSystemOpener(SystemOpener opener) {
  std::lock_guard lock(opener_mutex);
  systemOpener() = std::move(opener);
}

}  // namespace workspace
