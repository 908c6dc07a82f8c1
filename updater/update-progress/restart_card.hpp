#pragma once
// The controller of Tamsel Update: shows the card, follows the exit of the
// browser that started it and the launch of the updated application, keeps
// the deadlines, shows the stalled form with "Open Tamsel" and "Close", and
// ends the program in every case. Main thread only; every time is read from
// the main queue's clock, so a test build's stepped clock moves all of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/window.hpp"
#include "platform/workspace/running_application.hpp"
#include "updater/update-progress/arguments.hpp"
#include "updater/update-progress/card_view.hpp"
#include "updater/update-progress/progress_curve.hpp"

namespace update_progress {

struct Hands {
  // The launchd job store in which the native updater's job is looked up.
  std::string launchdRegistry;
  // Ends the program with a status; called at most once.
  std::function<void(int status)> exit;
};

class RestartCard : public std::enable_shared_from_this<RestartCard> {
 public:
  // Nothing when the application bundle cannot be read or has no identifier.
  static std::shared_ptr<RestartCard> make(Arguments arguments, Hands hands);

  // Shows the card and starts every watch; false when the session path does
  // not exist (nothing is shown).
  bool start();
  void schedule(double interval, std::function<void()> action);
  void watchParentExit();
  void renderFrame();
  void checkSessionAndDeadlines();
  void advance(Stage target);
  void applicationDidLaunch(const workspace::RunningApplication& application);
  void finish();
  bool shipItIsRunning() const;
  void showStalled();
  void openTamsel();
  void closeCard();

  const Arguments& arguments() const { return arguments_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const ProgressCurve& curve() const { return curve_; }
  const std::shared_ptr<ui::Panel>& panel() const { return panel_; }
  const std::shared_ptr<CardView>& card() const { return card_; }
  std::optional<double> stalledAt() const { return stalledAt_; }
  bool showsSlowInstallNotice() const { return showsSlowInstallNotice_; }
  bool finishing() const { return finishing_; }

  RestartCard(Arguments arguments, std::string bundleIdentifier, Hands hands);

 private:
  double now() const;
  void exit(int status);

  Arguments arguments_;
  std::string bundleIdentifier_;
  double launchedAt_;
  ProgressCurve curve_;
  std::shared_ptr<ui::Panel> panel_;
  std::shared_ptr<CardView> card_;
  std::vector<dispatch::Cancellable> timers_;
  dispatch::Cancellable parentExitSource_;
  std::optional<double> stalledAt_;
  bool showsSlowInstallNotice_ = false;
  bool finishing_ = false;

  Hands hands_;
  std::unique_ptr<workspace::ApplicationLaunchWatch> launches_;
  dispatch::Cancellable exitDeadline_;
  bool exited_ = false;
};

}  // namespace update_progress
