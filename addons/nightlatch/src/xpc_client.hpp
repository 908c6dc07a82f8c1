#pragma once
// The addon's side of the stay-awake interface: one connection to the
// daemon's service, opened by the first call and dropped when the system
// invalidates or interrupts it, so that the next call opens a new one. Each
// of the four calls ends exactly once: with the daemon's answer, a
// connection error, or a timeout after 3 seconds, whichever comes first.
// Completions run on whichever thread decided the call (the connection's
// reader or queue, or the deadline queue). A call waits for nothing on its
// caller's thread: connecting and writing happen on the connection's queue
// and threads.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/queue_timers.hpp"
#include "platform/xpc/connection.hpp"

namespace nightlatch {

struct XPCError {
  enum class Kind { remoteError, connectionFailed, notConnected, timeout };
  Kind kind;
  std::string text;  // remoteError and connectionFailed

  // The error value's textual form: the case name, and for the two cases
  // with text that text quoted in parentheses: remoteError("unknown").
  std::string description() const;
};

// The version text for version(); empty for the other calls.
using CallResult = common::Result<std::string, XPCError>;
using Completion = std::function<void(CallResult)>;

class XPCClient : public std::enable_shared_from_this<XPCClient> {
 public:
  XPCClient(std::string serviceName, std::string socketPath,
            dispatch::QueueTimers& timers = dispatch::QueueTimers::shared());

  void disableLidSleep(Completion completion);
  void restoreLidSleep(Completion completion);
  void heartbeat(Completion completion);
  void version(Completion completion);

 private:
  // What a reply means for the call that sent it.
  using Mapping = std::function<CallResult(const xpc::Reply&)>;
  void connect();
  void call(const char* selector, Mapping mapping, Completion completion);

  std::string serviceName_;
  std::string socketPath_;
  dispatch::QueueTimers& timers_;
  std::shared_ptr<xpc::Connection> connection_;  // only on connectionQueue_
  dispatch::SerialQueue connectionQueue_;
  dispatch::SerialQueue deadlineQueue_;
};

}  // namespace nightlatch
