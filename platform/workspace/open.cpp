#include "platform/workspace/open.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "common/process/process.hpp"

namespace workspace {
namespace {

std::mutex opener_mutex;
SystemOpener& system_opener() {
  static auto* opener = new SystemOpener();
  return *opener;
}

// Starts `program` (searched in PATH when `search`) with `args` and the
// program's own standard streams, in a session of its own, and waits for it
// on a detached thread so it never lingers as a zombie.
common::Status start_detached(const std::string& program, const std::vector<std::string>& args, bool search) {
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
