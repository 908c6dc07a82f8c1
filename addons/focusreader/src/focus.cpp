// Who holds the keyboard focus, asked of the main thread while the host does,
// the application in front, held modifiers and keyboard languages.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <set>

#include "addons/focusreader/src/focusreader.hpp"
#include "platform/accessibility/backend.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/events/events.hpp"
#include "platform/textinput/input_sources.hpp"

namespace focusreader {
namespace {

std::atomic<bool> g_ownsFocus{false};

struct MainFocusQuery {
  std::binary_semaphore done{0};
  std::atomic<int> pid{0};
  std::atomic<bool> abandoned{false};
};

// A program of the real desktop outside any bundle, as the platform shows
// one: no bundle identifier, its executable's name.
std::optional<workspace::RunningApplication> unbundledApplication(int pid) {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return workspace::RunningApplication{pid, "", std::nullopt, executable.filename().string()};
}

}  // namespace

void setOwnsFocus(bool owns) { g_ownsFocus = owns; }

int QueryFocusedApplicationPid() {
  auto systemWide = ax::createSystemWide();
  if (!systemWide) return 0;
  ax::setMessagingTimeout(systemWide, 0.1f);
  ax::Value value;
  if (ax::copyAttributeValue(systemWide, "AXFocusedApplication", value) != ax::success) return 0;
  const auto* application = std::get_if<ax::ElementRef>(&value);
  return application && *application ? ax::processIdentifier(*application) : 0;
}

int FocusedApplicationPid() {
  if (!g_ownsFocus) return QueryFocusedApplicationPid();
  auto& queue = dispatch::MainQueue::main();
  if (queue.isMainThread()) return QueryFocusedApplicationPid();
  // While the host holds the focus the answer must come from the main
  // thread; a busy one is not waited for past 250 ms.
  auto query = std::make_shared<MainFocusQuery>();
  dispatch::postToMain([query] {
    if (query->abandoned) return;
    query->pid = QueryFocusedApplicationPid();
    query->done.release();
  });
  if (query->done.try_acquire_for(std::chrono::milliseconds(250))) return query->pid;
  query->abandoned = true;
  return -1;
}

std::optional<workspace::RunningApplication> frontmostApplication(int answer) {
  // The worker gave up on a busy main thread; this is the main thread.
  int pid = answer == -1 ? QueryFocusedApplicationPid() : answer;
  std::optional<workspace::RunningApplication> app;
  if (pid >= 1) app = workspace::runningApplication(pid);
  if (!app && pid >= 1 && desktop::isReal()) app = unbundledApplication(pid);
  if (!app && !desktop::isReal()) app = workspace::runningApplication(desktop::frontmost());
  return app;
}

HeldModifiers readHeldModifiers() {
  std::uint64_t flags = events::flagsState(events::StateId::combinedSession);
  return {(flags & events::maskShift) != 0, (flags & events::maskControl) != 0, (flags & events::maskAlternate) != 0,
          (flags & events::maskCommand) != 0, (flags & events::maskSecondaryFn) != 0};
}

std::vector<std::string> enabledInputSourceLanguages() {
  std::vector<std::string> languages;
  auto sources = textinput::createInputSourceList({textinput::keyboardCategory, true, true}, false);
  if (!sources) return languages;
  std::set<std::string> seen;
  for (const auto& source : *sources) {
    if (source.languages.empty() || !source.languages.front()) continue;
    const std::string& language = *source.languages.front();
    if (!seen.insert(language).second) continue;
    languages.push_back(language);
  }
  return languages;
}

}  // namespace focusreader
