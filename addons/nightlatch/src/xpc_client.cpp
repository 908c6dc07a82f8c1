#include "addons/nightlatch/src/xpc_client.hpp"

#include "common/lid_helper/protocol.hpp"
#include "common/text/quoted.hpp"

namespace nightlatch {

using namespace lid_helper;

std::string XPCError::description() const {
  switch (kind) {
    case Kind::remoteError: return "remoteError(" + quoted::debug_quoted(text) + ")";
    case Kind::connectionFailed: return "connectionFailed(" + quoted::debug_quoted(text) + ")";
    case Kind::notConnected: return "notConnected";
    case Kind::timeout: return "timeout";
  }
  return "timeout";
}

namespace {

// Hands the call's outcome on the first time only: the reply, the connection
// error and the deadline race, and exactly one of them decides.
class SingleResume {
 public:
  explicit SingleResume(Completion completion) : completion_(std::move(completion)) {}
  void finish(CallResult result) {
    Completion taken;
    {
      std::lock_guard lock(lock_);
      taken = std::move(completion_);
      completion_ = nullptr;
    }
    if (taken) taken(std::move(result));
  }

 private:
  std::mutex lock_;
  Completion completion_;
};

// Disable and restore: a false flag carries the daemon's text, or "unknown".
CallResult flagWithText(const xpc::Reply& reply) {
  const bool* ok = reply.empty() ? nullptr : std::get_if<bool>(&reply[0]);
  if (ok != nullptr && *ok) return std::string();
  const std::string* text = reply.size() > 1 ? std::get_if<std::string>(&reply[1]) : nullptr;
  return XPCError{XPCError::Kind::remoteError, text != nullptr ? *text : "unknown"};
}

}  // namespace

XPCClient::XPCClient(std::string serviceName, std::string socketPath, dispatch::QueueTimers& timers)
    : serviceName_(std::move(serviceName)),
      socketPath_(std::move(socketPath)),
      timers_(timers),
      connectionQueue_(kClientQueueLabel),
      deadlineQueue_(kDeadlineQueueLabel) {}

void XPCClient::connect() {
  if (connection_) return;
  auto connection = xpc::Connection::to_service(serviceName_, socketPath_);
  // Either end clears whatever connection is stored by then, so the next
  // call opens a new one.
  std::weak_ptr<XPCClient> weak = weak_from_this();
  auto clear = [weak] {
    if (auto self = weak.lock()) self->connectionQueue_.post([self] { self->connection_.reset(); });
  };
  connection->set_invalidation_handler(clear);
  connection->set_interruption_handler(clear);
  connection->resume();
  connection_ = std::move(connection);
}

void XPCClient::call(const char* selector, Mapping mapping, Completion completion) {
  auto single = std::make_shared<SingleResume>(std::move(completion));
  // Armed first, on the caller's thread, and never cancelled: whatever holds
  // up the connection (a queue that is slow to turn, a daemon whose backlog
  // is full, calls it does not read), the call ends by its deadline; once it
  // has ended, the deadline's finish does nothing.
  timers_
      .postAfter(deadlineQueue_, LidHelperConstants::callTimeoutSeconds,
                 [single] {
                   single->finish(XPCError{XPCError::Kind::timeout, ""});
                 })
      .release();
  // The caller (the host's JavaScript thread) waits for nothing: the
  // connection is opened and the call handed to it on the connection's
  // queue, where it is connected and written by the connection's own thread.
  connectionQueue_.post([self = shared_from_this(), selector, mapping = std::move(mapping), single] {
    self->connect();
    std::shared_ptr<xpc::Connection> connection = self->connection_;
    if (!connection) return single->finish(XPCError{XPCError::Kind::notConnected, ""});
    connection->send(
        selector, [single, mapping](const xpc::Reply& reply) { single->finish(mapping(reply)); },
        [single](const std::string& description) {
          single->finish(XPCError{XPCError::Kind::connectionFailed, description});
        });
  });
}

void XPCClient::disableLidSleep(Completion completion) {
  call(LidHelperProtocol::disableLidSleep, flagWithText, std::move(completion));
}

void XPCClient::restoreLidSleep(Completion completion) {
  call(LidHelperProtocol::restoreLidSleep, flagWithText, std::move(completion));
}

void XPCClient::heartbeat(Completion completion) {
  call(
      LidHelperProtocol::heartbeat,
      [](const xpc::Reply& reply) -> CallResult {
        const bool* ok = reply.empty() ? nullptr : std::get_if<bool>(&reply[0]);
        if (ok != nullptr && *ok) return std::string();
        return XPCError{XPCError::Kind::remoteError, "heartbeat failed"};
      },
      std::move(completion));
}

void XPCClient::version(Completion completion) {
  call(
      LidHelperProtocol::version,
      [](const xpc::Reply& reply) -> CallResult {
        const std::string* text = reply.empty() ? nullptr : std::get_if<std::string>(&reply[0]);
        if (text != nullptr) return *text;
        // A nil version reaches the host as the empty text rather than a crash.
        return std::string();
      },
      std::move(completion));
}

}  // namespace nightlatch
