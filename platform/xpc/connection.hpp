#pragma once
// XPC connections over Unix stream sockets. A mach service name maps to a
// socket in a root-owned folder fixed when the tree is built; the daemon's
// listener accepts there and keeps one exported object per connection, the
// client calls selectors on it and gets one reply per call.
//
// Handlers and calls of one connection are delivered on that connection's
// own serial queue (replies on its reader thread). A connection ends once:
// the daemon's side is invalidated when its peer closes; the client's is
// invalidated when it cannot connect and interrupted when the daemon goes
// away under it. Either way every call still waiting fails with the
// system's description of what happened, and later sends fail at once.
//
// The daemon serves the process it checked, not whoever holds the socket:
// the kernel names the sender of every message (SCM_CREDENTIALS), and a
// message is served only when that sender is the connecting process, still
// alive (its pidfd) and still running the executable examined before the
// delegate decided (same file, same content: its identity as the kernel
// holds it, never asked of the file's file system). The peer's program is
// opened, read and closed only by an examiner process (examiner.hpp), so
// no file of a peer's can hold a thread of the daemon. The daemon says "accepted"
// only after the delegate accepted and the executable was found unchanged;
// bytes that arrived before that were written by code nobody checked, and
// the connection is refused. Anything else ends the connection.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "platform/process_info/process_info.hpp"
#include "platform/xpc/examiner.hpp"
#include "platform/xpc/message.hpp"

namespace xpc {

// The folder of the services' sockets, fixed at build time (root-owned).
const std::string& service_directory();
// "<service_directory>/<name>.sock".
std::string service_socket_path(const std::string& mach_service_name);

// What a daemon exports on a connection: each call, by selector, with the
// reply block to answer it with (once, from any thread).
class ExportedObject {
 public:
  using ReplyBlock = std::function<void(Reply)>;
  virtual ~ExportedObject() = default;
  virtual void invoke(const std::string& selector, ReplyBlock reply) = 0;
};

class Connection {
 public:
  using Handler = std::function<void()>;
  using ReplyHandler = std::function<void(const Reply&)>;
  using ErrorHandler = std::function<void(const std::string& description)>;

  // The client's connection to a daemon's mach service, at `socket_path`.
  // Nothing happens before resume().
  static std::shared_ptr<Connection> to_service(std::string service_name, std::string socket_path);
  // Ends the connection without calling its handlers.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_invalidation_handler(Handler handler);
  void set_interruption_handler(Handler handler);
  // The client connects here; the daemon's side starts reading calls.
  void resume();

  // Client: sends one call. Exactly one of the handlers runs, unless the
  // connection is destroyed first: the reply, or the error with the
  // description of a failed connect or send, or of the daemon going away.
  void send(const std::string& selector, ReplyHandler reply, ErrorHandler error);

  // Daemon: the peer as taken at accept.
  pid_t process_identifier() const;
  const platform::process_info::AuditToken& audit_token() const;
  // A pidfd on the peer process, owned by the connection; -1 when none.
  int peer_pidfd() const;
  // What the listener's examiner found of the peer's program (the daemon's
  // check of it, run there), before the delegate was asked; every message
  // is compared with its identity. The daemon never holds the file itself.
  const Examination& examination() const;
  const platform::process_info::ExecutableIdentity& executable_identity() const;
  void set_exported_object(std::shared_ptr<ExportedObject> object);

  struct Core;

 private:
  friend class Listener;
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Listener {
 public:
  // Decides on a new connection, given its examination (a delegate that
  // serves only programs its check accepted refuses the rest with the
  // examination's `why`): to accept it, set it up, resume it and return
  // true. A refused connection is closed at once.
  using Delegate = std::function<bool(const std::shared_ptr<Connection>&)>;
  // Told of every peer or message refused by the listener's own checks
  // (the delegate reports its own refusals), with the peer's pid, its user
  // and why.
  using RefusalHandler = std::function<void(pid_t pid, uid_t uid, const std::string& why)>;
  // Told once when accepting stops for want of descriptors or memory, with
  // the errno, and once with 0 when it goes on; meanwhile it pauses between
  // tries (10 ms doubling to 1 s) instead of spinning.
  using AcceptHandler = std::function<void(int error)>;

  explicit Listener(std::string socket_path);
  // Stops accepting and waits for the checks under way (all but those
  // given up past their bound); connections already served go on.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void set_delegate(Delegate delegate);
  void set_refusal_handler(RefusalHandler handler);
  void set_accept_handler(AcceptHandler handler);
  // How long a peer's check may take before it is given up (10 seconds
  // unless set; a test that must outlast its own setup sets more).
  void set_check_bound(std::chrono::seconds bound);
  // The program the listener's examiners run (`Examiners`): a descriptor of
  // it (duplicated here; the daemon's own, opened at its start, which
  // serves them when its first argument is kExamineArgument), and the
  // arguments after that one. Required before resume().
  void set_examiner(int program, std::vector<std::string> arguments);
  // Starts the examiners, binds the socket (its folder made
  // root-only-writable when missing, a stale socket replaced), then accepts
  // on a thread of its own.
  common::Status resume();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace xpc
