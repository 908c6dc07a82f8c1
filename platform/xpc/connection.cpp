#include "platform/xpc/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file/unique_fd.hpp"
#include "common/net/accept.hpp"
#include "platform/dispatch/background.hpp"

namespace xpc {

namespace pi = platform::process_info;

const std::string& service_directory() {
  static const std::string folder = TAMSEL_XPC_SERVICE_DIR;
  return folder;
}

std::string service_socket_path(const std::string& mach_service_name) {
  return service_directory() + "/" + mach_service_name + ".sock";
}

namespace {

bool fill_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Why a peer in another pid or user namespace than the daemon's is not
// served; empty when it shares both. There, a process any user can make
// holds CAP_SYS_ADMIN over its own pid namespace and may name another
// process of it as the sender of its messages, so the credentials that tie
// a message to the checked process would be the sender's choice, not the
// kernel's; here only a sender as privileged as the daemon could choose them.
std::string foreign(const pi::AuditToken& token) {
  auto other = pi::foreign_namespace(token);
  if (!other) return "its namespaces cannot be read: " + common::chain_text(other.error());
  if (*other) return "it runs in another " + pi::namespace_name(**other) + " than the daemon's";
  return "";
}

}  // namespace

// The connections each peer user holds on a daemon, being checked or
// served. A slot is claimed at accept and given back when the connection's
// core goes, after its descriptors are closed, so the count is what the
// user holds of the daemon, not what it was last told.
class UserConnections : public std::enable_shared_from_this<UserConnections> {
 public:
  class Slot {
   public:
    Slot(std::shared_ptr<UserConnections> owner, uid_t user) : owner_(std::move(owner)), user_(user) {}
    ~Slot() { owner_->give_back(user_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<UserConnections> owner_;
    uid_t user_;
  };

  // Nothing when the user already holds kMaxConnectionsPerUser.
  std::shared_ptr<Slot> claim(uid_t user) {
    std::lock_guard lock(mutex_);
    std::size_t& held = held_[user];
    if (held >= kMaxConnectionsPerUser) return nullptr;
    ++held;
    return std::make_shared<Slot>(shared_from_this(), user);
  }

 private:
  void give_back(uid_t user) {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(user); it != held_.end() && --it->second == 0) held_.erase(it);
  }

  std::mutex mutex_;
  std::map<uid_t, std::size_t> held_;
};

// Ends peers' sockets. Descriptors a peer passed that nobody took in wait in
// the socket's queue until the socket's last reference goes, and whoever
// drops it releases them: a socket lingering on unsent bytes, a FUSE file
// whose server never writes a dirty page back, holds that close as long as
// the peer likes. Where sockets refuse descriptors (Linux 6.16) none is
// ever queued; elsewhere a socket whose queue holds some is closed on a
// thread of its own, never on the accept thread, a checking thread or a
// shared worker. A user has at most kClosingPerUser such threads; its
// further sockets wait, shut down, for one of them.
class Disposer : public std::enable_shared_from_this<Disposer> {
 public:
  static constexpr std::size_t kClosingPerUser = 8;

  // `keep` (the user's connection slot, or nothing) goes once `fd` is closed.
  void dispose(int fd, uid_t user, std::shared_ptr<void> keep) {
    // The peer can queue nothing more after this: what is seen below stays so.
    ::shutdown(fd, SHUT_RDWR);
    if (!pi::queues_descriptors(fd)) {
      ::close(fd);
      return;
    }
    std::lock_guard lock(mutex_);
    User& closing = users_[user];
    closing.waiting.push_back({fd, std::move(keep)});
    if (closing.threads >= kClosingPerUser) return;
    try {
      std::thread([self = shared_from_this(), user] { self->close_for(user); }).detach();
      ++closing.threads;
    } catch (const std::system_error&) {
      // No thread to be had: the socket waits for the user's next close.
    }
  }

 private:
  struct Waiting {
    int fd;
    std::shared_ptr<void> keep;
  };
  struct User {
    std::size_t threads = 0;
    std::deque<Waiting> waiting;
  };

  void close_for(uid_t user) {
    std::unique_lock lock(mutex_);
    for (;;) {
      User& closing = users_[user];
      if (closing.waiting.empty()) {
        if (--closing.threads == 0) users_.erase(user);
        return;
      }
      Waiting next = std::move(closing.waiting.front());
      closing.waiting.pop_front();
      lock.unlock();
      ::close(next.fd);
      next.keep.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::map<uid_t, User> users_;
};

struct Connection::Core : std::enable_shared_from_this<Core> {
  // Daemon: given back once the socket below is closed.
  std::shared_ptr<UserConnections::Slot> user_slot;
  // Daemon: where the socket goes at the end, and whose it is (SO_PEERCRED at accept).
  std::shared_ptr<Disposer> disposer;
  uid_t peer_user = static_cast<uid_t>(-1);
  bool client = false;
  std::string service;
  std::string path;
  int fd = -1;
  dispatch::SerialQueue queue{"xpc.connection"};

  std::mutex mutex;
  bool resumed = false;
  bool ended = false;
  bool abandoned = false;  // the owner let go: no handler runs any more
  std::string end_description;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::pair<ReplyHandler, ErrorHandler>> pending;
  Handler invalidation;
  Handler interruption;
  std::shared_ptr<ExportedObject> exported;
  std::shared_ptr<Connection> self;  // a daemon's connection lives while it is valid

  pi::AuditToken token;     // with its pidfd, once pinned
  Examination examination;  // of the peer's program, before the delegate decides
  Listener::RefusalHandler refused;
  std::mutex write_mutex;

  // Daemon: calls read but not yet answered, at most kMaxCallsInFlight (the
  // reader reads no further until one is), and the replies the peer has not
  // taken yet, at most kMaxUnreadReplyBytes beyond the one being added (a
  // peer past that is dropped). So a peer that sends without reading holds
  // neither a shared worker, which never waits to write, nor more of the
  // daemon's memory than that.
  std::size_t in_flight = 0;     // under mutex
  std::condition_variable room;  // with mutex
  std::string outbox;            // under write_mutex
  bool flushing = false;         // under write_mutex: a flusher thread writes the outbox
  bool dropping = false;         // under write_mutex: dropped, nothing more is written

  // Client: nothing is written before the daemon's "accepted".
  bool accepted = false;
  std::vector<std::string> unsent;
  // Daemon: the listener has said "accepted"; reading starts once resumed too.
  bool admitted = false;

  ~Core() {
    if (fd < 0) return;
    if (disposer) {
      disposer->dispose(fd, peer_user, std::move(user_slot));
    } else {
      ::close(fd);
    }
  }

  std::string described(const std::string& what) const {
    return "The connection to service named " + service + " was " + what + ".";
  }

  bool write_line(const std::string& line) {
    std::lock_guard lock(write_mutex);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Daemon: a call has been answered (or its reply block let go unanswered).
  void call_done() {
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    room.notify_one();
  }

  // A reply (daemon) or a call (client) goes out now as far as the socket
  // takes it without waiting; the rest waits in the outbox for a thread of
  // this connection's own, never a shared worker's or the caller's.
  void queue_line(std::string line) {
    std::string dropped;  // why the peer is dropped
    {
      std::lock_guard lock(write_mutex);
      if (dropping) return;
      if (!outbox.empty() && outbox.size() + line.size() > kMaxUnreadReplyBytes) {
        dropping = true;
        outbox.clear();
        dropped = (client ? "the service left more than " : "it left more than ") +
                  std::to_string(kMaxUnreadReplyBytes / 1024) + " KiB of " + (client ? "calls" : "replies") + " unread";
      } else {
        outbox += line;
        // A peer gone already: its reader sees the end.
        if (flushing || !send_waiting() || outbox.empty()) return;
        flushing = true;
        try {
          std::thread([core = shared_from_this()] { core->flush(); }).detach();
          return;
        } catch (const std::system_error& error) {
          flushing = false;
          dropping = true;
          dropped = std::string(client ? "no thread for its calls: " : "no thread for its replies: ") +
                    common::os_error(error.code().value()).message();
        }
      }
    }
    if (client) return end(described("interrupted: " + dropped));
    if (refused) refused(token.pid, token.euid, dropped);
    end(described("invalidated: " + dropped));
  }

  // Daemon, under write_mutex: as much of the outbox as the socket takes
  // now. False when the peer is gone (the outbox dropped).
  bool send_waiting() {
    while (!outbox.empty()) {
      ssize_t n = ::send(fd, outbox.data(), outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        outbox.clear();
        return false;
      }
      outbox.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Daemon: writes the outbox while the peer takes it, on its own thread.
  void flush() {
    std::unique_lock lock(write_mutex);
    while (!outbox.empty()) {
      std::string part = outbox;
      lock.unlock();
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      int cause = errno;
      lock.lock();
      if (n < 0 && cause == EINTR) continue;
      if (n <= 0) {
        // Gone, or ended: the reader sees the end.
        outbox.clear();
        break;
      }
      outbox.erase(0, static_cast<std::size_t>(n));
    }
    flushing = false;
  }

  // The reader thread holds the core until its loop has ended the
  // connection; the exported object and the connection itself are let go
  // on the connection's queue after what was queued for them (`release`),
  // so a call still running there keeps them, and the core goes with the
  // last of these. A thread that cannot be had ends the connection the same
  // way, as a peer gone, rather than the daemon.
  void start_reader() {
    try {
      std::thread([core = shared_from_this()] { core->read_loop(); }).detach();
    } catch (const std::system_error& error) {
      end(described("interrupted: " + common::os_error(error.code().value()).message()));
    }
  }

  // After the connection's handler: the exported object and the connection
  // go once what was queued for them has run.
  void release() {
    queue.post([core = shared_from_this()] {
      std::shared_ptr<ExportedObject> object;
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(core->mutex);
        object = std::move(core->exported);
        connection = std::move(core->self);
      }
    });
  }

  // Why a message from `sender` is not served; empty when it is the checked
  // peer, alive and running the executable it was checked with.
  std::string untied(pid_t sender) const {
    if (sender == 0) return "a message came without its sender's credentials";
    if (sender != token.pid) return "a message came from pid " + std::to_string(sender) + ", not the checked process";
    // The pid is the connector's and the connector is alive: the pid was
    // not reused, so the connector sent it.
    if (!token.pidfd || pi::has_exited(token.pidfd->get())) return "the checked process has exited";
    if (std::string why = foreign(token); !why.empty()) return why;
    // As the kernel holds it: a file system asked afresh (a FUSE server,
    // under an overlay too) could hold this reader for good.
    auto now = pi::executable_identity(token);
    if (!now) return "its executable cannot be read: " + common::chain_text(now.error());
    if (*now != examination.identity) return "it runs another executable than the one checked";
    return "";
  }

  // Client, on the reader thread: false when the connection ended instead.
  bool connect_now() {
    sockaddr_un address{};
    if (!fill_address(path, address)) {
      end(described("invalidated: the service's socket path is too long"), true);
      return false;
    }
    int result;
    while ((result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 && errno == EINTR) {}
    if (result != 0) {
      end(described("invalidated: failed at lookup: " + common::os_error(errno).message()), true);
      return false;
    }
    return true;
  }

  void read_loop() {
    if (client && !connect_now()) return;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t n = 0;
      if (client) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          end(got < 0 ? described("interrupted: " + common::os_error(errno).message()) : described("interrupted"));
          return;
        }
        n = static_cast<std::size_t>(got);
      } else {
        auto got = pi::receive_from_sender(fd, chunk, sizeof chunk);
        if (!got || got->bytes == 0) {
          end(!got ? described("interrupted: " + common::os_error(got.error()).message()) : described("interrupted"));
          return;
        }
        // One receive never joins two senders' bytes: each part is checked.
        if (std::string why = untied(got->sender); !why.empty()) {
          if (refused) refused(got->sender, got->sender_uid, why);
          end(described("invalidated: " + why));
          return;
        }
        n = got->bytes;
      }
      buffer.append(chunk, n);
      std::size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (!handle_line(line)) {
          end(described("invalidated: the peer sent a malformed message"));
          return;
        }
      }
      if (buffer.size() > kMaxMessageBytes) {
        end(described("invalidated: the peer sent an oversized message"));
        return;
      }
    }
  }

  bool handle_line(const std::string& line) {
    if (client) {
      if (!accepted_yet()) return line == kAcceptedLine && accept_now();
      auto message = decode_reply(line);
      if (!message) return false;
      ReplyHandler reply;
      {
        std::lock_guard lock(mutex);
        auto it = pending.find(message->id);
        if (it == pending.end()) return true;  // a reply to a call nobody waits for any more
        reply = std::move(it->second.first);
        pending.erase(it);
      }
      if (reply) reply(message->reply);
      return true;
    }
    auto request = decode_request(line);
    if (!request) return false;
    {
      // This reader thread, the connection's own, waits for room; nothing
      // more is read meanwhile, and the peer's writes wait in the kernel.
      std::unique_lock lock(mutex);
      room.wait(lock, [this] { return in_flight < kMaxCallsInFlight || ended; });
      if (ended) return true;
      ++in_flight;
    }
    auto call = std::make_shared<PendingCall>(shared_from_this());
    queue.post([call, request = std::move(*request)] {
      std::shared_ptr<ExportedObject> object;
      {
        std::lock_guard lock(call->core->mutex);
        object = call->core->exported;
      }
      if (!object) return;
      std::uint64_t id = request.id;
      object->invoke(request.selector, [call, id](Reply reply) {
        if (call->answered.exchange(true)) return;
        call->core->call_done();
        call->core->queue_line(encode(ReplyMessage{id, std::move(reply)}));
      });
    });
    return true;
  }

  // One call read and not yet answered: the first reply ends it, and so
  // does letting go of the reply block without one.
  struct PendingCall {
    explicit PendingCall(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~PendingCall() {
      if (!answered.exchange(true)) core->call_done();
    }
    std::shared_ptr<Core> core;
    std::atomic<bool> answered{false};
  };

  bool accepted_yet() {
    std::lock_guard lock(mutex);
    return accepted;
  }

  // The daemon said "accepted": what waited is written now.
  bool accept_now() {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex);
      accepted = true;
      lines.swap(unsent);
    }
    // Queued, never written here: this reader must go on taking the
    // daemon's replies while the daemon takes our calls.
    for (std::string& line : lines) queue_line(std::move(line));
    return true;
  }

  // The connection's one end: calls still waiting fail, then its handler runs.
  void end(std::string description, bool never_connected = false) {
    std::map<std::uint64_t, std::pair<ReplyHandler, ErrorHandler>> failed;
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      end_description = description;
      failed.swap(pending);
      if (!abandoned) handler = client && !never_connected ? interruption : invalidation;
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    room.notify_all();
    for (auto& [id, call] : failed)
      if (call.second) call.second(description);
    if (handler) queue.post(handler);
    if (!client) release();
  }
};

std::shared_ptr<Connection> Connection::to_service(std::string service_name, std::string socket_path) {
  auto core = std::make_shared<Core>();
  core->client = true;
  core->service = std::move(service_name);
  core->path = std::move(socket_path);
  return std::shared_ptr<Connection>(new Connection(core));
}

Connection::~Connection() {
  {
    std::lock_guard lock(core_->mutex);
    core_->abandoned = true;
    core_->pending.clear();
  }
  if (core_->fd >= 0) ::shutdown(core_->fd, SHUT_RDWR);
}

void Connection::set_invalidation_handler(Handler handler) {
  std::lock_guard lock(core_->mutex);
  core_->invalidation = std::move(handler);
}

void Connection::set_interruption_handler(Handler handler) {
  std::lock_guard lock(core_->mutex);
  core_->interruption = std::move(handler);
}

void Connection::resume() {
  bool admitted;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->resumed) return;
    core_->resumed = true;
    admitted = core_->admitted;
  }
  // The daemon's side starts reading once the listener has said "accepted".
  if (!core_->client) {
    if (admitted) core_->start_reader();
    return;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    core_->end(core_->described("invalidated: " + common::os_error(errno).message()), true);
    return;
  }
  core_->fd = fd;
  // The connect waits while the daemon's backlog is full (a stalled daemon,
  // or another user's connections filling it): it is made on the
  // connection's own reader thread, never the caller's, and calls sent
  // meanwhile wait for "accepted" like any others.
  core_->start_reader();
}

void Connection::send(const std::string& selector, ReplyHandler reply, ErrorHandler error) {
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ended || !core_->resumed) {
      std::string description = core_->ended ? core_->end_description : core_->described("not resumed");
      core_->queue.post([error = std::move(error), description] {
        if (error) error(description);
      });
      return;
    }
    id = core_->next_id++;
    core_->pending[id] = {std::move(reply), std::move(error)};
    if (!core_->accepted) {
      core_->unsent.push_back(encode(Request{id, selector}));
      return;
    }
  }
  core_->queue_line(encode(Request{id, selector}));
}

pid_t Connection::process_identifier() const { return core_->token.pid; }

const pi::AuditToken& Connection::audit_token() const { return core_->token; }

int Connection::peer_pidfd() const { return core_->token.pidfd ? core_->token.pidfd->get() : -1; }

const Examination& Connection::examination() const { return core_->examination; }

const pi::ExecutableIdentity& Connection::executable_identity() const { return core_->examination.identity; }

void Connection::set_exported_object(std::shared_ptr<ExportedObject> object) {
  std::lock_guard lock(core_->mutex);
  core_->exported = std::move(object);
}

namespace {

// Checks of new peers, each on a thread of its own, never on the accept
// thread or a shared worker: at most two at a time for each peer user, a
// bounded number waiting behind them, at most kLiveChecks at a time in all.
// A check waits for an examiner to read the peer's program, and an overlay
// over that user's FUSE mount opens it with the user's rights, so the
// examiner can wait on the user's server for good. A check not done within
// kCheckBound is written off: its peer is refused and its place given to
// the next check, while its thread stays until its examiner, killed, is let
// go by the kernel. It still counts against its user until it returns, so
// one user holds at most two such threads (and examiners), and at most
// kMaxWrittenOff are written off at once (past that a stuck check keeps its
// place). Waiting checks start by their users' turns, not in arrival order
// (see start_waiting), so however many checks of other users wait, and
// however long each takes within its bound, a user's first check starts at
// the next free place.
class PeerChecks : public std::enable_shared_from_this<PeerChecks> {
 public:
  static constexpr std::size_t kRunningPerUser = 2;
  static constexpr std::size_t kWaitingPerUser = 16;
  static constexpr std::size_t kLiveChecks = 8;
  static constexpr std::size_t kMaxWrittenOff = 32;
  static constexpr std::chrono::seconds kCheckBound{10};

  // For checks posted from now on.
  void set_bound(std::chrono::seconds bound) {
    std::lock_guard lock(mutex_);
    bound_ = bound;
  }

  // A check's side of its bound: the check calls `finish` before it serves
  // its peer, and must not serve it when the bound came first.
  class Turn {
   public:
    bool finish() { return settle(kFinished); }
    // When the check is given up, and its bound.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    std::chrono::seconds bound() const { return bound_; }

   private:
    friend class PeerChecks;
    static constexpr int kRunning = 0, kFinished = 1, kWrittenOff = 2;
    bool settle(int to) {
      int running = kRunning;
      return state_.compare_exchange_strong(running, to);
    }
    std::atomic<int> state_{kRunning};
    // Set when the check starts, before its thread is given it.
    std::chrono::steady_clock::time_point deadline_{};
    std::chrono::seconds bound_{};
  };
  using Check = std::function<void(Turn&)>;
  // Told why the check was given up: past its bound, or no thread for it.
  using Overdue = std::function<void(const std::string& why)>;

  // No check starts after this: those waiting are let go, and this returns
  // once those running have returned, all but the ones written off.
  void stop() {
    std::map<uid_t, Queue> dropped;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    finished_.wait(lock, [this] { return live_ == 0; });
  }

  // False when the user already has as many checks waiting as allowed.
  bool post(uid_t user, Check check, Overdue overdue) {
    auto job = std::make_shared<Job>();
    job->user = user;
    job->check = std::move(check);
    job->overdue = std::move(overdue);
    std::vector<std::shared_ptr<Job>> unstarted;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return true;  // let go unchecked
      if (running_[user] >= kRunningPerUser || live_ >= kLiveChecks) {
        if (running_[user] == 0) running_.erase(user);
        Queue& queue = waiting_[user];
        if (queue.jobs.size() >= kWaitingPerUser) return false;
        if (queue.jobs.empty()) queue.since = ++turns_;
        queue.jobs.push_back(std::move(job));
        return true;
      }
      if (!start(job)) unstarted.push_back(std::move(job));
    }
    for (auto& given_up : unstarted) given_up->overdue("no thread for its check");
    return true;
  }

 private:
  struct Job {
    uid_t user = 0;
    Check check;
    Overdue overdue;
    Turn turn;
    bool written_off = false;  // counted in written_off_ rather than live_
  };

  // Under mutex_: runs the job on an idle thread of its own, or a new one;
  // false when none can be had.
  bool start(const std::shared_ptr<Job>& job) {
    job->turn.deadline_ = std::chrono::steady_clock::now() + bound_;
    job->turn.bound_ = bound_;
    if (idle_ > 0) {
      handed_.push_back(job);
      --idle_;
      handed_ready_.notify_one();
    } else {
      try {
        // Moved in: a thread that stays idle keeps nothing of its first check.
        std::thread([self = shared_from_this(), first = job]() mutable { self->work(std::move(first)); }).detach();
      } catch (const std::system_error&) { return false; }
    }
    ++live_;
    ++running_[job->user];
    deadlines_.emplace(job->turn.deadline_, job);
    if (!bound_thread_) {
      try {
        std::thread([self = shared_from_this()] { self->bound_loop(); }).detach();
        bound_thread_ = true;
      } catch (const std::system_error&) {
        // Tried again at the next start; the checks still end when they return.
      }
    }
    bound_changed_.notify_all();
    return true;
  }

  // A checking thread: its first job, then those handed to it while idle.
  // A thread whose check was written off and returns stays only while
  // fewer than kLiveChecks others wait idle.
  void work(std::shared_ptr<Job> job) {
    for (;;) {
      job->check(job->turn);
      // What the check held (its connection's core among it) goes here, on
      // this thread of the peer's user, before the checks' lock is taken.
      job->check = nullptr;
      std::vector<std::shared_ptr<Job>> unstarted;
      std::unique_lock lock(mutex_);
      if (job->written_off) {
        --written_off_;
      } else {
        --live_;
        std::erase_if(deadlines_, [&](const auto& entry) { return entry.second == job; });
      }
      if (--running_[job->user] == 0) running_.erase(job->user);
      job.reset();
      start_waiting(unstarted);
      finished_.notify_all();
      if (!unstarted.empty()) {
        lock.unlock();
        for (auto& given_up : unstarted) given_up->overdue("no thread for its check");
        lock.lock();
      }
      if (idle_ >= kLiveChecks) return;
      ++idle_;
      handed_ready_.wait(lock, [this] { return !handed_.empty(); });
      job = std::move(handed_.front());
      handed_.pop_front();
    }
  }

  // Under mutex_: waiting checks while there is room, users taken in turn:
  // first the user with the fewest checks running, among equals the one
  // that has waited longest for a start. So a user whose first check comes
  // behind any number of another's starts at the next free place, however
  // long those others' checks take.
  void start_waiting(std::vector<std::shared_ptr<Job>>& unstarted) {
    if (stopping_) return;
    while (live_ < kLiveChecks) {
      auto next = waiting_.end();
      std::pair<std::size_t, std::uint64_t> best{};
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        auto running = running_.find(it->first);
        std::size_t count = running == running_.end() ? 0 : running->second;
        if (count >= kRunningPerUser) continue;
        std::pair<std::size_t, std::uint64_t> rank{count, it->second.since};
        if (next == waiting_.end() || rank < best) {
          next = it;
          best = rank;
        }
      }
      if (next == waiting_.end()) return;
      auto job = std::move(next->second.jobs.front());
      next->second.jobs.pop_front();
      // Its next check waits behind those of the users now waiting.
      if (next->second.jobs.empty()) {
        waiting_.erase(next);
      } else {
        next->second.since = ++turns_;
      }
      if (!start(job)) unstarted.push_back(std::move(job));
    }
  }

  void bound_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (deadlines_.empty()) {
        bound_changed_.wait(lock);
        continue;
      }
      auto first = deadlines_.begin();
      // A copy: the entry may go while this waits.
      auto when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        bound_changed_.wait_until(lock, when);
        continue;
      }
      auto job = std::move(first->second);
      deadlines_.erase(first);
      if (!job->turn.settle(Turn::kWrittenOff)) continue;  // it is serving its peer
      // Its place goes to the next check, within the cap of threads written off.
      std::vector<std::shared_ptr<Job>> unstarted;
      if (written_off_ < kMaxWrittenOff) {
        job->written_off = true;
        ++written_off_;
        --live_;
        start_waiting(unstarted);
        finished_.notify_all();
      }
      lock.unlock();
      job->overdue("its check took more than " + std::to_string(bound_.count()) + " seconds");
      for (auto& given_up : unstarted) given_up->overdue("no thread for its check");
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::chrono::seconds bound_ = kCheckBound;
  std::condition_variable bound_changed_;
  std::condition_variable finished_;
  bool stopping_ = false;
  std::map<uid_t, std::size_t> running_;  // until each check's thread returns
  // A user's checks waiting to start, and when its turn began.
  struct Queue {
    std::deque<std::shared_ptr<Job>> jobs;
    std::uint64_t since = 0;
  };
  std::map<uid_t, Queue> waiting_;
  std::uint64_t turns_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Job>> deadlines_;
  std::size_t live_ = 0;
  std::size_t written_off_ = 0;
  std::size_t idle_ = 0;                     // threads waiting for a job
  std::deque<std::shared_ptr<Job>> handed_;  // jobs started on idle threads
  std::condition_variable handed_ready_;
  bool bound_thread_ = false;
};

// The connecting process and its user; user -1 when the kernel says nothing.
ucred peer_credentials(int fd) {
  ucred credentials{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) credentials.uid = static_cast<uid_t>(-1);
  return credentials;
}

}  // namespace

struct Listener::State {
  std::string path;
  int fd = -1;
  std::mutex mutex;
  Delegate delegate;
  RefusalHandler refused;
  AcceptHandler accepting;
  // The examiners' program and arguments until resume() starts them.
  file::UniqueFd examiner_program;
  std::vector<std::string> examiner_arguments;
  std::shared_ptr<Examiners> examiners;  // set before accepting starts
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::condition_variable stopped;

  void tell(int error) {
    AcceptHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = accepting;
    }
    if (handler) handler(error);
  }

  void accept_loop(const std::shared_ptr<State>& self) {
    // Out of descriptors or memory, accept fails at once while the peer
    // waits: pause between tries instead of spinning, until they return.
    net::Acceptor acceptor(fd, {[this](int error) { tell(error); }, [this] { tell(0); },
                                [this](std::chrono::milliseconds pause) {
                                  std::unique_lock lock(mutex);
                                  return !stopped.wait_for(lock, pause, [this] { return stopping.load(); });
                                }});
    while (auto accepted = acceptor.next()) {
      int client = *accepted;
      ucred peer = peer_credentials(client);
      if (stopping) {
        disposer->dispose(client, peer.uid, nullptr);
        return;
      }
      auto slot = held->claim(peer.uid);
      if (!slot) {
        report(peer.pid, peer.uid, "its user already holds " + std::to_string(kMaxConnectionsPerUser) + " connections");
        disposer->dispose(client, peer.uid, nullptr);
        continue;
      }
      auto core = std::make_shared<Connection::Core>();
      core->user_slot = std::move(slot);
      core->disposer = disposer;
      core->peer_user = peer.uid;
      core->fd = client;
      core->service = path;
      {
        std::lock_guard lock(mutex);
        core->refused = refused;
      }
      // Past its bound the peer is refused at once; the check, when it
      // returns, serves nobody. Only the check itself keeps the core
      // alive, so it goes with what the check leaves, not at the bound.
      auto overdue = [self, weak = std::weak_ptr<Connection::Core>(core), peer](const std::string& why) {
        self->report(peer.pid, peer.uid, why);
        // Its socket is the core's while the core lives (it is closed when the core goes).
        if (auto alive = weak.lock()) ::shutdown(alive->fd, SHUT_RDWR);
      };
      if (!checks->post(
              peer.uid, [self, core](PeerChecks::Turn& turn) { self->decide(core, turn); }, overdue)) {
        report(peer.pid, peer.uid, "too many connections of its user wait to be checked");
      }
    }
  }

  void report(pid_t pid, uid_t uid, const std::string& why) {
    RefusalHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = refused;
    }
    if (handler) handler(pid, uid, why);
  }

  // A connection that is not served ends in the same order as one that was:
  // no handler runs (it never started), and the exported object the
  // delegate may have set goes on the connection's queue.
  void refuse(const std::shared_ptr<Connection::Core>& core, const std::string& why) {
    {
      std::lock_guard lock(core->mutex);
      core->abandoned = true;
      core->ended = true;
    }
    if (!why.empty() && core->refused) core->refused(core->token.pid, core->token.euid, why);
    ::shutdown(core->fd, SHUT_RDWR);
    core->release();
  }

  // Pins the peer (its token, a pidfd), has its program examined, asks the
  // delegate, and serves the connection only if the peer still runs that
  // program, has said nothing yet, and its check was done within its bound.
  void decide(const std::shared_ptr<Connection::Core>& core, PeerChecks::Turn& turn) {
    Delegate ask;
    {
      std::lock_guard lock(mutex);
      ask = delegate;
    }
    // On kernels before 6.16 the accepted socket does not inherit it in time.
    (void)pi::enable_sender_credentials(core->fd);
    (void)pi::refuse_passed_descriptors(core->fd);
    std::string why = pin(*core);
    if (why.empty()) why = examine(*core, turn);
    bool served = false;
    if (why.empty()) {
      std::shared_ptr<Connection> connection(new Connection(core));
      {
        std::lock_guard lock(core->mutex);
        core->self = connection;
      }
      served = ask && ask(connection);
    }
    if (served) why = still_untouched(*core);
    // Past its bound the peer was refused, and told so, already.
    if (!turn.finish()) return refuse(core, "");
    if (!served || !why.empty()) return refuse(core, why);
    if (!core->write_line(std::string(kAcceptedLine) + "\n")) return refuse(core, "");
    bool resumed;
    {
      std::lock_guard lock(core->mutex);
      core->admitted = true;
      resumed = core->resumed;
    }
    if (resumed) core->start_reader();
  }

  static std::string pin(Connection::Core& core) {
    auto token = pi::peer_audit_token(core.fd);
    if (!token) return "its process cannot be identified: " + common::chain_text(token.error());
    core.token = *token;
    // The kernel took the connector at connect (SO_PEERCRED): before anything
    // else, it must be of the daemon's own namespaces.
    if (std::string why = foreign(*token); !why.empty()) return why;
    if (!core.token.pidfd) {
      auto pidfd = pi::peer_pidfd(core.fd, *token);
      if (!pidfd) return "its process cannot be pinned: " + common::chain_text(pidfd.error());
      core.token.pidfd = std::make_shared<const file::UniqueFd>(*pidfd);
    }
    return "";
  }

  // The peer's program, opened, checked and closed by an examiner within the
  // check's bound. An examiner that has not answered by then is written off,
  // and this thread, which counts against the peer's user, waits until the
  // kernel lets it go: past the bound the peer is refused meanwhile, and the
  // check's place given to the next.
  std::string examine(Connection::Core& core, const PeerChecks::Turn& turn) {
    auto found = examiners->examine(core.token.pid, core.token.pidfd->get(), turn.deadline());
    if (!found) {
      if (found.error().overdue) return "its check took more than " + std::to_string(turn.bound().count()) + " seconds";
      return found.error().why;
    }
    core.examination = std::move(*found);
    return "";
  }

  // After the delegate: the peer is the process pinned, runs the same
  // executable, and has written nothing, so all it will send comes from code
  // that was checked.
  static std::string still_untouched(Connection::Core& core) {
    if (std::string why = core.untied(core.token.pid); !why.empty()) return why;
    char byte;
    ssize_t n = ::recv(core.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return "it spoke before it was accepted";
    return "";
  }

  std::shared_ptr<UserConnections> held = std::make_shared<UserConnections>();
  std::shared_ptr<Disposer> disposer = std::make_shared<Disposer>();
  // Its checks hold the state until they return.
  std::shared_ptr<PeerChecks> checks = std::make_shared<PeerChecks>();
};

Listener::Listener(std::string socket_path) : state_(std::make_shared<State>()) {
  state_->path = std::move(socket_path);
}

Listener::~Listener() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  if (state_->thread.joinable()) state_->thread.join();
  // Checks under way end first (all but those past their bound): they call the delegate.
  state_->checks->stop();
  if (state_->examiners) state_->examiners->stop();
  if (state_->fd >= 0) {
    ::close(state_->fd);
    ::unlink(state_->path.c_str());
  }
}

void Listener::set_check_bound(std::chrono::seconds bound) { state_->checks->set_bound(bound); }

void Listener::set_examiner(int program, std::vector<std::string> arguments) {
  std::lock_guard lock(state_->mutex);
  state_->examiner_program.reset(::fcntl(program, F_DUPFD_CLOEXEC, 0));
  state_->examiner_arguments = std::move(arguments);
}

void Listener::set_delegate(Delegate delegate) {
  std::lock_guard lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

void Listener::set_accept_handler(AcceptHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->accepting = std::move(handler);
}

void Listener::set_refusal_handler(RefusalHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->refused = std::move(handler);
}

common::Status Listener::resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->examiner_program) return common::Error("no examiner program for the peers' checks");
    auto examiners = Examiners::start(state_->examiner_program.get(), state_->examiner_arguments);
    if (!examiners) return std::move(examiners).error();
    state_->examiners = std::move(*examiners);
    state_->examiner_program.reset();  // the examiners hold their own
  }
  std::filesystem::path folder = std::filesystem::path(state_->path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::Error(ec.message()).context("making the folder of " + state_->path);
    ::chmod(folder.c_str(), 0755);
  }
  sockaddr_un address{};
  if (!fill_address(state_->path, address)) return common::Error("socket path too long: " + state_->path);
  struct stat st {};
  // A socket left by an earlier run is replaced; any other file is not ours to remove.
  if (::lstat(state_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(state_->path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::os_error(errno).context("creating the listening socket");
  if (auto credentials = pi::enable_sender_credentials(fd); !credentials) {
    ::close(fd);
    return std::move(credentials).error();
  }
  // No message of ours carries descriptors: a peer's sends of them fail
  // (Linux 6.16; before it, the reader's receives drop them untaken).
  (void)pi::refuse_passed_descriptors(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int cause = errno;
    ::close(fd);
    return common::os_error(cause).context("binding " + state_->path);
  }
  // Any local process may connect; the delegate decides whom to serve.
  ::chmod(state_->path.c_str(), 0666);
  if (::listen(fd, 64) != 0) {
    int cause = errno;
    ::close(fd);
    return common::os_error(cause).context("listening on " + state_->path);
  }
  state_->fd = fd;
  state_->thread = std::thread([state = state_] { state->accept_loop(state); });
  return {};
}

}  // namespace xpc
