#pragma once
// The exported object of one XPC connection: disables and restores system
// sleep for its client, records heartbeats on the shared watchdog, and
// restores sleep by itself when its client goes away (the process exits,
// the connection is invalidated or interrupted) while it holds sleep
// disabled.
//
// `currentlyDisabled` and the exit watcher change only on the service's
// state queue; disable, restore and client-gone work runs there in arrival
// order. Heartbeats and version requests are answered on the delivering
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemons/TamselLidHelper/heartbeat_watchdog.hpp"
#include "daemons/TamselLidHelper/pmset_runner.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/xpc/connection.hpp"

namespace lid_helper {

// Runs the tool with the given arguments.
using Pmset = std::function<PmsetResult(const std::vector<std::string>&)>;

class HelperService : public xpc::ExportedObject, public std::enable_shared_from_this<HelperService> {
 public:
  // Builds the service of one connection and installs the connection's
  // invalidation and interruption handlers.
  static std::shared_ptr<HelperService> make(std::shared_ptr<HeartbeatWatchdog> watchdog,
                                             const std::shared_ptr<xpc::Connection>& connection, Pmset pmset);

  void invoke(const std::string& selector, ReplyBlock reply) override;

  // Any thread; the work runs on the state queue.
  void handleClientGone(const std::string& reason);

 private:
  HelperService(std::shared_ptr<HeartbeatWatchdog> watchdog, std::weak_ptr<xpc::Connection> connection, Pmset pmset);
  void disableLidSleep(ReplyBlock reply);
  void restoreLidSleep(ReplyBlock reply);
  void armClientExitWatcher();
  void clearClientExitWatcher();

  std::shared_ptr<HeartbeatWatchdog> watchdog_;
  std::weak_ptr<xpc::Connection> connection_;
  bool currentlyDisabled_ = false;
  std::optional<dispatch::Cancellable> clientExitWatcher_;
  dispatch::SerialQueue stateQueue_;
  Pmset pmset_;
};

}  // namespace lid_helper
