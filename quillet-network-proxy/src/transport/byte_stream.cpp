#include "quillet-network-proxy/src/transport/byte_stream.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quillet::network_proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Serves the prefix first; returns 0 once it is used up.
std::size_t take_prefix(std::string& prefix, std::size_t& used, asio::mutable_buffer buffer) {
  if (used >= prefix.size()) return 0;
  const std::size_t n = std::min(buffer.size(), prefix.size() - used);
  std::memcpy(buffer.data(), prefix.data() + used, n);
  used += n;
  return n;
}

bool ready_to_read(const asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  pollfd p{const_cast<asio::ip::tcp::socket&>(socket).native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

class TcpStream : public ByteStream {
 public:
  TcpStream(asio::ip::tcp::socket socket, std::string prefix) : socket_(std::move(socket)), prefix_(std::move(prefix)) {
    // Proxied conversations are many small writes answered by reads (TLS
    // flights, request heads): Nagle's wait for an ACK that the peer delays
    // costs 40 ms at each of them.
    error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (auto n = take_prefix(prefix_, used_, buffer)) co_return IoResult{{}, n};
    // The reactor stops reading speculatively after a read that found the
    // end of the stream and then waits for a readiness edge that never
    // comes: a second read past the end would hang, so the end is kept.
    if (ended_) co_return IoResult{asio::error::eof, 0};
    error_code ec;
    const std::size_t n = co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) ended_ = true;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    error_code ec;
    const std::size_t n = co_await asio::async_write(socket_, buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  asio::awaitable<void> shutdown_send() override {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    socket_.close(ec);
  }
  std::optional<asio::ip::tcp::socket> take_tcp_socket() override { return std::move(socket_); }
  bool readable_now() const override { return used_ < prefix_.size() || ready_to_read(socket_); }
  asio::ip::tcp::socket* bare_tcp_socket(std::string* unread) override {
    if (unread) {
      *unread = prefix_.substr(std::min(used_, prefix_.size()));
      used_ = prefix_.size();
    }
    return &socket_;
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string prefix_;
  std::size_t used_ = 0;
  bool ended_ = false;
};

class TlsStream : public ByteStream {
 public:
  TlsStream(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream, std::string prefix)
      : stream_(std::move(stream)), prefix_(std::move(prefix)) {
    // As for plain TCP: HTTP/2 window updates and small records must not
    // wait for a delayed ACK.
    error_code ignored;
    stream_->next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (auto n = take_prefix(prefix_, used_, buffer)) co_return IoResult{{}, n};
    error_code ec;
    const std::size_t n = co_await stream_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes without close_notify still ended the stream.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    error_code ec;
    const std::size_t n = co_await asio::async_write(*stream_, buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  asio::awaitable<void> shutdown_send() override {
    // TLS has no half close of its own: end the TCP sending side.
    error_code ec;
    auto& sock = stream_->next_layer();
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    stream_->next_layer().close(ec);
  }
  bool readable_now() const override { return used_ < prefix_.size() || ready_to_read(stream_->next_layer()); }

 private:
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  std::string prefix_;
  std::size_t used_ = 0;
};

constexpr int kSplicePipeSize = 256 * 1024;

// One side of a tunnel taking the bytes held for it: while it is waited
// on, the tunnel closes once it took none for the limit. A side takes
// bytes when a write to it took some, or when its socket's send queue
// shrank: the kernel says a socket is writable again only once much of
// a full send buffer has gone, which a peer that reads slowly but
// steadily may take longer than the limit to free. The timer is armed
// once per wait and looks again at its end, so a side that keeps taking
// costs one timer per limit, not one per write.
struct StallWatch {
  explicit StallWatch(asio::any_io_executor ex) : timer(std::move(ex)) {}
  bool waiting = false;
  bool armed = false;
  std::uint64_t takes = 0;
  // The side's TCP socket, if it has one: its send queue is looked at.
  asio::ip::tcp::socket* socket = nullptr;
  asio::steady_timer timer;

  // Bytes sent to the side and not yet acknowledged by it; -1 if unknown.
  int unacknowledged() const {
    if (!socket || !socket->is_open()) return -1;
    int queued = 0;
    if (::ioctl(socket->native_handle(), SIOCOUTQ, &queued) != 0) return -1;
    return queued;
  }
};

struct CopyState {
  CopyState(asio::any_io_executor ex, std::chrono::milliseconds stall_limit)
      : linger(ex), stall_limit(stall_limit), to_origin_stall(ex), to_client_stall(ex) {}
  int running = 2;
  error_code failure;
  // Bytes that reached the client from the origin, and the linger's
  // timer, running once the client's side has ended.
  std::uint64_t to_client = 0;
  asio::steady_timer linger;
  std::chrono::milliseconds stall_limit;
  StallWatch to_origin_stall;
  StallWatch to_client_stall;
  // Set by copy_bidirectional: what a stalled side closes.
  ByteStream* client = nullptr;
  ByteStream* origin = nullptr;
};

// The side `watch` is for is about to be waited on to take bytes.
void stall_wait_begins(StallWatch& watch, const std::shared_ptr<CopyState>& st) {
  watch.waiting = true;
  if (watch.armed) return;
  struct Check {
    StallWatch* watch;
    std::shared_ptr<CopyState> st;
    std::uint64_t seen;
    int queued;
    void operator()(error_code ec) {
      // Once the copy is over the streams may be gone: nothing is touched.
      if (ec || st->running == 0 || !watch->waiting) {
        watch->armed = false;
        return;
      }
      const int now_queued = watch->unacknowledged();
      if (watch->takes != seen || now_queued != queued) {
        seen = watch->takes;
        queued = now_queued;
        watch->timer.expires_after(st->stall_limit);
        watch->timer.async_wait(std::move(*this));
        return;
      }
      watch->armed = false;
      st->client->close();
      st->origin->close();
    }
  };
  watch.armed = true;
  watch.timer.expires_after(st->stall_limit);
  watch.timer.async_wait(Check{&watch, st, watch.takes, watch.unacknowledged()});
}

void stall_wait_ends(StallWatch& watch, bool took) {
  watch.waiting = false;
  if (took) ++watch.takes;
}

// The client's side ended: the origin has `kTunnelLinger` to say what it
// still has to say, and as long again after each of its bytes that still
// reaches the client; then both sides close. A client that has gone can
// take nothing, so a silent origin (or one whose bytes find nobody) holds
// the tunnel no longer than that; a client that only ended its sending
// side and still reads is served to the end.
void start_linger(ByteStream& client, ByteStream& origin, const std::shared_ptr<CopyState>& st) {
  struct Linger {
    ByteStream* client;
    ByteStream* origin;
    std::shared_ptr<CopyState> st;
    std::uint64_t seen;
    void operator()(error_code ec) {
      // Once the copy is over the streams may be gone: nothing is touched.
      if (ec || st->running == 0) return;
      if (st->to_client != seen) {
        seen = st->to_client;
        st->linger.expires_after(kTunnelLinger);
        st->linger.async_wait(std::move(*this));
        return;
      }
      client->close();
      origin->close();
    }
  };
  st->linger.expires_after(kTunnelLinger);
  st->linger.async_wait(Linger{&client, &origin, st, st->to_client});
}

void copy_direction_over(const std::shared_ptr<CopyState>& st, const std::shared_ptr<asio::steady_timer>& done) {
  if (--st->running > 0) return;
  st->linger.cancel();
  st->to_origin_stall.timer.cancel();
  st->to_client_stall.timer.cancel();
  done->cancel();
}

// `from_client`: this direction carries the client's bytes to the origin;
// else the origin's to the client.
asio::awaitable<void> copy_one_way(ByteStream& from, ByteStream& to, bool from_client, std::shared_ptr<CopyState> st,
                                   std::shared_ptr<asio::steady_timer> done) {
  std::array<char, 16 * 1024> buffer;
  bool to_gone = false;
  StallWatch& stall = from_client ? st->to_origin_stall : st->to_client_stall;
  for (;;) {
    auto [rec, n] = co_await from.read_some(asio::buffer(buffer));
    if (n > 0) {
      // The stream's write cannot tell a part taken from none: a side
      // must take a whole read's worth (16 KiB at most) within the limit.
      stall_wait_begins(stall, st);
      auto [wec, written] = co_await to.write_all(asio::buffer(buffer.data(), n));
      stall_wait_ends(stall, written > 0);
      if (wec) {
        if (!st->failure) st->failure = wec;
        to_gone = true;
        break;
      }
      if (!from_client) st->to_client += written;
    }
    if (rec == asio::error::eof) {
      co_await to.shutdown_send();
      if (from_client) start_linger(from, to, st);
      break;
    }
    if (rec) {
      if (!st->failure) st->failure = rec;
      break;
    }
  }
  // The first error ends the copy; the other direction is woken by the
  // close. A peer that can no longer be written to may still have sent
  // something before it went (an answer that came before the rest of its
  // request, then a reset): the other direction reads that out, and ends
  // by itself, since what it reads has ended.
  if (st->failure && !to_gone) {
    from.close();
    to.close();
  }
  copy_direction_over(st, done);
}

// splice into a socket takes no MSG_NOSIGNAL: a peer that has gone makes
// the kernel send SIGPIPE to the writing thread, which ends a program that
// did not ignore it (asio's own writes all pass MSG_NOSIGNAL). The signal is
// held back on this thread for the call and taken if the call raised it, so
// the writer gets EPIPE alone and a SIGPIPE meant for anyone else is left.
ssize_t splice_to_socket(int from, int socket, std::size_t length) {
  sigset_t sigpipe, before;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &before);
  bool already_pending = false;
  if (sigismember(&before, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    already_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  const ssize_t n = ::splice(from, nullptr, socket, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return n;
}

struct SpliceOutcome {
  error_code failure;
  bool ended = false;       // `in` reached its end of stream
  bool out_failed = false;  // the failure was `out`'s
};

// Moves bytes from `in` to `out` through a pipe, the kernel copying them
// (splice): none of them passes through this process. Stops at `limit`
// bytes, at the end of `in` or at the first error. With `moved`, what
// reached `out` is added to it as it goes; with `stall`, the waits for
// `out` to take bytes are watched (the state is the watch's).
asio::awaitable<SpliceOutcome> splice_through(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out,
                                              std::uint64_t limit, std::uint64_t* moved = nullptr,
                                              StallWatch* stall = nullptr,
                                              const std::shared_ptr<CopyState>* st = nullptr) {
  SpliceOutcome r;
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    r.failure = error_code(errno, boost::system::system_category());
    co_return r;
  }
  // A larger pipe moves more per call; the default is used when refused.
  (void)::fcntl(pipe[1], F_SETPIPE_SZ, kSplicePipeSize);
  in.native_non_blocking(true, r.failure);
  if (!r.failure) out.native_non_blocking(true, r.failure);
  std::size_t in_pipe = 0;
  std::uint64_t left = limit;
  while (!r.failure && !((r.ended || left == 0) && in_pipe == 0)) {
    if (!r.ended && left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSplicePipeSize));
      const ssize_t n =
          ::splice(in.native_handle(), nullptr, pipe[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<std::size_t>(n);
        left -= static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        r.ended = true;
      } else if (errno == EAGAIN && in_pipe == 0) {
        co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, r.failure));
        continue;
      } else if (errno != EAGAIN && errno != EINTR) {
        r.failure = error_code(errno, boost::system::system_category());
        break;
      }
    }
    while (in_pipe > 0 && !r.failure) {
      const ssize_t n = splice_to_socket(pipe[0], out.native_handle(), in_pipe);
      if (n > 0) {
        in_pipe -= static_cast<std::size_t>(n);
        if (moved) *moved += static_cast<std::uint64_t>(n);
        if (stall) stall_wait_ends(*stall, true);
      } else if (n < 0 && errno == EAGAIN) {
        if (stall) stall_wait_begins(*stall, *st);
        co_await out.async_wait(asio::ip::tcp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, r.failure));
        if (stall) stall->waiting = false;
        r.out_failed = bool(r.failure);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        r.failure = n < 0 ? error_code(errno, boost::system::system_category()) : error_code(asio::error::broken_pipe);
        r.out_failed = true;
      }
    }
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
  co_return r;
}

// One direction of a tunnel between two plain TCP sockets, to its end.
asio::awaitable<void> splice_one_way(ByteStream& from, ByteStream& to, bool from_client, asio::ip::tcp::socket& in,
                                     asio::ip::tcp::socket& out, std::string unread, std::shared_ptr<CopyState> st,
                                     std::shared_ptr<asio::steady_timer> done) {
  error_code failure;
  bool to_gone = false;
  if (!unread.empty()) {
    StallWatch& stall = from_client ? st->to_origin_stall : st->to_client_stall;
    stall_wait_begins(stall, st);
    auto [wec, written] = co_await to.write_all(asio::buffer(unread));
    stall_wait_ends(stall, written > 0);
    failure = wec;
    to_gone = bool(wec);
    if (!wec && !from_client) st->to_client += written;
  }
  if (!failure) {
    const SpliceOutcome r = co_await splice_through(in, out, std::numeric_limits<std::uint64_t>::max(),
                                                    from_client ? nullptr : &st->to_client,
                                                    from_client ? &st->to_origin_stall : &st->to_client_stall, &st);
    failure = r.failure;
    to_gone = r.out_failed;
  }
  // As in copy_one_way: what a peer that can no longer be written to sent
  // before it went still reaches the other side.
  if (failure && to_gone) {
    if (!st->failure) st->failure = failure;
  } else if (failure) {
    if (!st->failure) st->failure = failure;
    from.close();
    to.close();
  } else {
    co_await to.shutdown_send();
    if (from_client) start_linger(from, to, st);
  }
  copy_direction_over(st, done);
}

}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket, std::string prefix) {
  return std::make_unique<TcpStream>(std::move(socket), std::move(prefix));
}

std::unique_ptr<ByteStream> make_tls_stream(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream,
                                            std::string prefix) {
  return std::make_unique<TlsStream>(std::move(stream), std::move(prefix));
}

asio::awaitable<error_code> splice_exactly(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out,
                                           std::uint64_t length) {
  const SpliceOutcome r = co_await splice_through(in, out, length);
  if (r.failure) co_return r.failure;
  // Ended before all of it came: the message is cut short.
  if (r.ended) co_return error_code(asio::error::eof);
  co_return error_code{};
}

asio::awaitable<void> discard_until_closed(ByteStream& stream) {
  // The timer runs on this coroutine's executor, so its close never races
  // a read; once the reading is over it touches nothing.
  auto reading = std::make_shared<bool>(true);
  asio::steady_timer limit(co_await asio::this_coro::executor, kLingerTime);
  limit.async_wait([reading, &stream](error_code ec) {
    if (!ec && *reading) stream.close();
  });
  auto dropped = std::make_unique_for_overwrite<char[]>(16 * 1024);
  for (std::uint64_t taken = 0; taken < kLingerBytes;) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(dropped.get(), 16 * 1024));
    if (ec) break;
    taken += n;
  }
  *reading = false;
  limit.cancel();
}

bool is_peer_gone(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected || ec == asio::error::broken_pipe ||
         ec == asio::error::interrupted || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<error_code> copy_bidirectional(ByteStream& client, ByteStream& origin,
                                               std::chrono::milliseconds stall_limit) {
  // Both directions run on this coroutine's executor (a strand per
  // connection), so the shared state needs no lock.
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<CopyState>(ex, stall_limit);
  st->client = &client;
  st->origin = &origin;
  st->to_client_stall.socket = client.underlying_tcp_socket();
  st->to_origin_stall.socket = origin.underlying_tcp_socket();
  auto done = std::make_shared<asio::steady_timer>(ex);
  done->expires_at(asio::steady_timer::time_point::max());
  if (client.bare_tcp_socket() && origin.bare_tcp_socket()) {
    std::string client_unread, origin_unread;
    auto* client_socket = client.bare_tcp_socket(&client_unread);
    auto* origin_socket = origin.bare_tcp_socket(&origin_unread);
    asio::co_spawn(
        ex, splice_one_way(client, origin, true, *client_socket, *origin_socket, std::move(client_unread), st, done),
        asio::detached);
    asio::co_spawn(
        ex, splice_one_way(origin, client, false, *origin_socket, *client_socket, std::move(origin_unread), st, done),
        asio::detached);
  } else {
    asio::co_spawn(ex, copy_one_way(client, origin, true, st, done), asio::detached);
    asio::co_spawn(ex, copy_one_way(origin, client, false, st, done), asio::detached);
  }
  error_code ec;
  while (st->running > 0) { co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec)); }
  co_return st->failure;
}

}  // namespace quillet::network_proxy
