#include "daemons/TamselLidHelper/helper_service.hpp"

#include "common/lid_helper/protocol.hpp"
#include "daemons/TamselLidHelper/log.hpp"
#include "platform/dispatch/process_exit.hpp"

namespace lid_helper {

HelperService::HelperService(std::shared_ptr<HeartbeatWatchdog> watchdog, std::weak_ptr<xpc::Connection> connection,
                             Pmset pmset)
    : watchdog_(std::move(watchdog)),
      connection_(std::move(connection)),
      stateQueue_(kStateQueueLabel),
      pmset_(std::move(pmset)) {}

std::shared_ptr<HelperService> HelperService::make(std::shared_ptr<HeartbeatWatchdog> watchdog,
                                                   const std::shared_ptr<xpc::Connection>& connection, Pmset pmset) {
  std::shared_ptr<HelperService> service(new HelperService(std::move(watchdog), connection, std::move(pmset)));
  std::weak_ptr<HelperService> weak = service;
  connection->set_invalidation_handler([weak] {
    if (auto self = weak.lock()) self->handleClientGone("xpc-invalidated");
  });
  connection->set_interruption_handler([weak] {
    if (auto self = weak.lock()) self->handleClientGone("xpc-interrupted");
  });
  return service;
}

void HelperService::invoke(const std::string& selector, ReplyBlock reply) {
  if (selector == LidHelperProtocol::disableLidSleep) {
    stateQueue_.post([self = shared_from_this(), reply = std::move(reply)] { self->disableLidSleep(reply); });
  } else if (selector == LidHelperProtocol::restoreLidSleep) {
    stateQueue_.post([self = shared_from_this(), reply = std::move(reply)] { self->restoreLidSleep(reply); });
  } else if (selector == LidHelperProtocol::heartbeat) {
    watchdog_->recordHeartbeat();
    reply({true});
  } else if (selector == LidHelperProtocol::version) {
    reply({std::string(LidHelperConstants::protocolVersion)});
  }
  // Anything else is no method of the interface: it goes unanswered, as a
  // message the interface does not declare never reaches the object.
}

void HelperService::disableLidSleep(ReplyBlock reply) {
  // A repeated disable runs the tool again, whatever the flag says.
  PmsetResult result = pmset_(PmsetRunner::kDisableSleep);
  if (!result) return reply({false, result.error().describe()});
  currentlyDisabled_ = true;
  watchdog_->recordHeartbeat();
  watchdog_->start();
  armClientExitWatcher();
  reply({true, nullptr});
}

void HelperService::restoreLidSleep(ReplyBlock reply) {
  if (!currentlyDisabled_) return reply({true, nullptr});
  PmsetResult result = pmset_(PmsetRunner::kRestoreSleep);
  // A failed restore keeps the flag, the watchdog and the watcher, so a later
  // departure of the client still restores.
  if (!result) return reply({false, result.error().describe()});
  currentlyDisabled_ = false;
  watchdog_->stop();
  clearClientExitWatcher();
  reply({true, nullptr});
}

void HelperService::armClientExitWatcher() {
  if (clientExitWatcher_) return;
  auto connection = connection_.lock();
  if (!connection || connection->process_identifier() <= 0 || connection->peer_pidfd() < 0) {
    daemonLog().error("cannot arm parent-exit watcher, no client PID on connection");
    return;
  }
  std::string reason = "process-exit pid=" + std::to_string(connection->process_identifier());
  std::weak_ptr<HelperService> weak = weak_from_this();
  clientExitWatcher_ = dispatch::ProcessExitSource::watch(connection->peer_pidfd(), stateQueue_, [weak, reason] {
    if (auto self = weak.lock()) self->handleClientGone(reason);
  });
}

void HelperService::clearClientExitWatcher() {
  if (clientExitWatcher_) clientExitWatcher_->cancel();
  clientExitWatcher_.reset();
}

void HelperService::handleClientGone(const std::string& reason) {
  stateQueue_.post([self = shared_from_this(), reason] {
    if (!self->currentlyDisabled_) return self->clearClientExitWatcher();
    daemonLog().info("parent-watcher: client gone (%{public}s), releasing pmset", {reason});
    PmsetResult result = self->pmset_(PmsetRunner::kRestoreSleep);
    if (!result) daemonLog().error("parent-watcher: pmset restore failed: %{public}s", {result.error().text()});
    // Cleared whatever the outcome: the client is gone either way.
    self->currentlyDisabled_ = false;
    self->watchdog_->stop();
    self->clearClientExitWatcher();
  });
}

}  // namespace lid_helper
