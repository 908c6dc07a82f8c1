#include "updater/update-progress/restart_card.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/process_exit.hpp"
#include "platform/launchd/registry.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/view_animation.hpp"
#include "platform/workspace/bundle.hpp"
#include "platform/workspace/icon.hpp"
#include "platform/workspace/open.hpp"
#include "updater/update-progress/placement.hpp"

namespace update_progress {

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

constexpr double kSlowInstall = 20, kReopenDone = 20, kRelaunchCheck = 90, kStallRegardless = 300, kStalledLimit = 600;

}  // namespace

std::shared_ptr<RestartCard> RestartCard::make(Arguments arguments, Hands hands) {
  auto bundle = workspace::Bundle::at(arguments.appPath);
  if (!bundle) return nullptr;
  auto identifier = bundle->identifier();
  if (!identifier) return nullptr;
  return std::make_shared<RestartCard>(std::move(arguments), std::move(*identifier), std::move(hands));
}

RestartCard::RestartCard(Arguments arguments, std::string bundleIdentifier, Hands hands)
    : arguments_(std::move(arguments)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      launchedAt_(dispatch::MainQueue::main().now()),
      curve_(launchedAt_),
      hands_(std::move(hands)) {}

double RestartCard::now() const { return dispatch::MainQueue::main().now(); }

void RestartCard::exit(int status) {
  if (exited_) return;
  exited_ = true;
  hands_.exit(status);
}

bool RestartCard::start() {
  if (!exists(arguments_.sessionPath)) return false;
  const ui::Appearance appearance = arguments_.isDark ? ui::Appearance::darkAqua() : ui::Appearance::aqua();
  card_ = CardView::make(workspace::iconForFile(arguments_.appPath), arguments_.version, appearance);

  const ui::Point origin = cardOrigin(arguments_.center, ui::Screen::screens(), ui::Screen::mainScreen());
  panel_ = ui::Panel::make({origin.x, origin.y, kCardWidth, kCardHeight}, ui::Window::nonactivatingPanel);
  panel_->setTitle("Tamsel Update");
  panel_->setAppearance(appearance);
  panel_->setOpaque(false);
  panel_->setBackgroundColor(ui::Color::clear());
  panel_->setHasShadow(true);
  panel_->setLevel(ui::window_level::floating);
  panel_->setCollectionBehavior(ui::collectionCanJoinAllSpaces | ui::collectionIgnoresCycle |
                                ui::collectionFullScreenAuxiliary);
  panel_->setHidesOnDeactivate(false);
  panel_->setContentView(card_);

  card_->show(curve_.stage());
  card_->setProgress(0);
  // In front without becoming key or activating the application.
  panel_->orderFront();

  watchParentExit();
  std::weak_ptr<RestartCard> weak = weak_from_this();
  launches_ = std::make_unique<workspace::ApplicationLaunchWatch>([weak](const workspace::RunningApplication& app) {
    if (auto self = weak.lock()) self->applicationDidLaunch(app);
  });
  schedule(1.0 / 60, [weak] {
    if (auto self = weak.lock()) self->renderFrame();
  });
  // The workspace has no launch notifications here: they are made by
  // rescanning the running applications on this tick, just before the check.
  schedule(0.25, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->launches_->rescan();
    self->checkSessionAndDeadlines();
  });
  return true;
}

void RestartCard::schedule(double interval, std::function<void()> action) {
  timers_.push_back(dispatch::MainQueue::main().every(interval, std::move(action)));
}

void RestartCard::watchParentExit() {
  std::weak_ptr<RestartCard> weak = weak_from_this();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, arguments_.parentPID, 0));
  if (pidfd >= 0) {
    parentExitSource_ = dispatch::ProcessExitSource::watch(pidfd, dispatch::MainQueue::main(), [weak] {
      if (auto self = weak.lock()) self->advance(Stage::installing);
    });
    ::close(pidfd);
  }
  // A parent that ended before the source was armed is still noticed.
  if (::kill(arguments_.parentPID, 0) != 0 && errno == ESRCH) advance(Stage::installing);
}

void RestartCard::advance(Stage target) {
  if (stalledAt_ || finishing_) return;
  if (curve_.advance(target, now())) card_->show(target);
}

void RestartCard::applicationDidLaunch(const workspace::RunningApplication& application) {
  if (application.bundleIdentifier != bundleIdentifier_ || application.pid == arguments_.parentPID) return;
  if (!stalledAt_)
    advance(Stage::reopening);
  else
    finish();
}

void RestartCard::renderFrame() {
  if (stalledAt_ || finishing_) return;
  card_->setProgress(curve_.value(now()));
}

void RestartCard::checkSessionAndDeadlines() {
  if (finishing_) return;
  if (!exists(arguments_.sessionPath)) return finish();
  const double t = now();
  if (stalledAt_) {
    if (t - *stalledAt_ > kStalledLimit) exit(0);
    return;
  }
  const double inStage = t - curve_.stageStart();
  if (curve_.stage() == Stage::reopening && inStage > kReopenDone) return finish();
  if (curve_.stage() == Stage::installing && !showsSlowInstallNotice_ && inStage > kSlowInstall) {
    showsSlowInstallNotice_ = true;
    card_->showSlowInstall();
  }
  if (t - launchedAt_ > kRelaunchCheck) {
    if (workspace::applicationForBundleIdentifier(bundleIdentifier_))
      finish();
    else if (t - launchedAt_ >= kStallRegardless)
      showStalled();
    else if (!shipItIsRunning())
      showStalled();
  }
}

bool RestartCard::shipItIsRunning() const {
  auto job = launchd::Registry(hands_.launchdRegistry).job(launchd::Domain::User, bundleIdentifier_ + ".ShipIt");
  return job && job->pid.has_value();
}

void RestartCard::showStalled() {
  stalledAt_ = now();
  std::weak_ptr<RestartCard> weak = weak_from_this();
  auto button = [](const char* title, std::function<void()> action) {
    auto b = std::make_shared<ui::Button>();
    b->setTitle(title);
    b->setBezelStyle(ui::BezelStyle::rounded);
    b->setAction(std::move(action));
    return b;
  };
  auto open = button("Open Tamsel", [weak] {
    if (auto self = weak.lock()) self->openTamsel();
  });
  auto close = button("Close", [weak] {
    if (auto self = weak.lock()) self->closeCard();
  });
  card_->showStalled(open, close);
}

void RestartCard::openTamsel() {
  std::optional<std::string> bundle;
  if (exists(arguments_.appPath))
    bundle = arguments_.appPath;
  else
    bundle = workspace::applicationForBundleIdentifier(bundleIdentifier_);
  if (!bundle) return exit(0);
  // The start is the open request; whether it succeeded or failed, the
  // program ends once it has completed.
  if (auto application = workspace::Bundle::at(*bundle)) (void)workspace::openApplication(*application);
  std::weak_ptr<RestartCard> weak = weak_from_this();
  dispatch::MainQueue::main().post([weak] {
    if (auto self = weak.lock()) self->exit(0);
  });
}

void RestartCard::closeCard() { exit(0); }

void RestartCard::finish() {
  if (finishing_) return;
  finishing_ = true;
  timers_.clear();  // dropping a timer's handle stops it
  card_->setProgress(1);
  std::weak_ptr<RestartCard> weak = weak_from_this();
  auto done = [weak] {
    if (auto self = weak.lock()) self->exit(0);
  };
  ui::AnimationContext::runAnimationGroup(
      [this](ui::AnimationContext& context) {
        context.duration = 0.18;
        panel_->setAlphaValue(0);
        // The window server fades the panel; nothing is composited here, so
        // the group is told that it animated and completes after its duration.
        context.noteAnimated();
      },
      done);
  // The process ends even if the fade's completion never comes.
  exitDeadline_ = dispatch::MainQueue::main().postAfter(1.0, done);
}

}  // namespace update_progress
