#include "quillet-network-proxy/src/interception/mitm_serve.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log/log.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/http/hop_by_hop.hpp"
#include "quillet-network-proxy/src/http/message.hpp"
#include "quillet-network-proxy/src/http/server.hpp"
#include "quillet-network-proxy/src/transport/requests_in_work.hpp"
#include "quillet-network-proxy/src/upstream/tls_client.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kFirstPrefixRead = std::chrono::milliseconds(250);
// What a connection holds of its own output for a client that reads slowly,
// beside each answer's own piece: the HTTP/2 frames of one write, and the
// TLS records waiting for the write under way.
constexpr std::size_t kHeldOutput = 64 * 1024;

// The intercepted connections served at once in this process, whatever its
// descriptor limit. Each holds its TLS state (its leaf and key, the TLS
// layer's buffers) from its start, and its HTTP/2 session once served,
// before it asks for anything; no time limit ends one that never finishes
// its handshake or never asks (the system sets none), so without a figure
// of its own the number a client could open followed the raised descriptor
// limit, and with it what the process holds.
constexpr std::size_t kMostInterceptedConnections = 4096;

// One intercepted connection as that bound sees it.
struct InterceptedConnection {
  InterceptedConnection(asio::any_io_executor ex, ByteStream& s) : executor(std::move(ex)), stream(&s) {}
  asio::any_io_executor executor;
  ByteStream* stream;               // on `executor` only, until the connection ends
  bool open = true;                 // on `executor` only
  std::atomic<bool> proven{false};  // its TLS handshake is done
  std::atomic<int> busy{0};  // its requests in work or waiting for a place, but for those waiting on the client alone
  std::list<std::shared_ptr<InterceptedConnection>>::iterator at;  // under the registry's lock
  bool listed = false;                                             // under the registry's lock
};

// At the bound a new connection takes the place of the oldest one that has
// not finished its handshake, else of the oldest with nothing in work but
// what waits on its client alone (an answer it does not take, a body it
// does not send), which is closed: a client that opens connections and
// leaves them, or stops taking what they are sent, costs others only such
// connections, which they open again, and never a request in work that
// waits on anyone else (those are bounded far below this figure, so such a
// place is always found). The newest is refused only when every one is at
// work.
class InterceptedConnections {
 public:
  static std::shared_ptr<InterceptedConnection> enter(asio::any_io_executor ex, ByteStream& stream) {
    auto entry = std::make_shared<InterceptedConnection>(std::move(ex), stream);
    std::shared_ptr<InterceptedConnection> evicted;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      if (r.entries.size() >= kMostInterceptedConnections) {
        auto victim = std::find_if(r.entries.begin(), r.entries.end(), [](const auto& c) { return !c->proven; });
        if (victim == r.entries.end()) {
          victim = std::find_if(r.entries.begin(), r.entries.end(), [](const auto& c) { return c->busy == 0; });
        }
        if (victim == r.entries.end()) return nullptr;
        evicted = *victim;
        evicted->listed = false;
        r.entries.erase(victim);
      }
      entry->at = r.entries.insert(r.entries.end(), entry);
      entry->listed = true;
    }
    if (evicted) {
      asio::post(evicted->executor, [evicted] {
        if (evicted->open) evicted->stream->close();
      });
    }
    return entry;
  }

  // On the connection's executor, as it ends.
  static void leave(InterceptedConnection& entry) {
    entry.open = false;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (!entry.listed) return;
    entry.listed = false;
    r.entries.erase(entry.at);
  }

 private:
  struct Registry {
    std::mutex mu;
    std::list<std::shared_ptr<InterceptedConnection>> entries;
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }
};

// TLS over any byte stream, with memory buffers between OpenSSL and the
// stream so that the stream's own reads and writes stay asynchronous.
class TlsServerStream : public ByteStream {
 public:
  TlsServerStream(ByteStream& io, SSL_CTX* ctx) : io_(io), ssl_(SSL_new(ctx)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    // An idle connection keeps no record buffers.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
  ~TlsServerStream() override { SSL_free(ssl_); }

  // Empty on success, else the TLS layer's description.
  asio::awaitable<std::string> handshake() {
    while (true) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) {
        co_await flush();
        co_return write_error_ ? write_error_.message() : std::string();
      }
      int err = SSL_get_error(ssl_, rc);
      std::string description = err == SSL_ERROR_SSL ? openssl_error_text() : std::string();
      co_await flush();
      if (err != SSL_ERROR_WANT_READ) co_return description.empty() ? "TLS handshake failed" : description;
      auto filled = co_await fill();
      if (filled)
        co_return filled == asio::error::eof ? "client closed the connection during the TLS handshake"
                                             : filled.message();
    }
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{{}, 0};
    while (true) {
      ERR_clear_error();
      std::size_t n = 0;
      int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
      if (rc == 1) co_return IoResult{{}, n};
      int err = SSL_get_error(ssl_, rc);
      // A reader does not wait for another writer's turn: the peer may be
      // waiting for us to read before it reads what that writer sends
      // (unless the bound on what waits to be written is passed, below).
      co_await flush(/*wait_turn=*/false);
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
      if (err != SSL_ERROR_WANT_READ) co_return IoResult{asio::error::connection_aborted, 0};
      auto filled = co_await fill();
      if (filled) co_return IoResult{filled, 0};
    }
  }

  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    std::size_t written = 0;
    if (buffer.size() > 0 && SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written) != 1) {
      ERR_clear_error();
      co_return IoResult{asio::error::connection_aborted, 0};
    }
    co_await flush();
    co_return IoResult{write_error_, write_error_ ? 0 : written};
  }

  asio::awaitable<void> shutdown_send() override {
    SSL_shutdown(ssl_);
    co_await flush();
    co_await io_.shutdown_send();
  }
  void close() override { io_.close(); }

 private:
  asio::awaitable<boost::system::error_code> fill() {
    char buf[16384];
    auto [ec, n] = co_await io_.read_some(asio::buffer(buf));
    if (ec) co_return ec;
    BIO_write(rbio_, buf, static_cast<int>(n));
    co_return boost::system::error_code{};
  }

  // One writer at a time (HTTP/2 answers and reads both produce TLS
  // records). A flush that waits its turn returns once its bytes are on the
  // stream, whoever wrote them; one that does not leaves them to the writer
  // at work, as long as what waits for that writer is within the bound.
  // Past it the reader waits too: a client that never reads can still make
  // the TLS layer answer it (a KeyUpdate asking for one back is answered
  // with a record of its own), and is not read from again until it has
  // taken what it was sent.
  asio::awaitable<void> flush(bool wait_turn = true) {
    char* data = nullptr;
    long len = BIO_get_mem_data(wbio_, &data);
    if (len > 0) {
      pending_.append(data, static_cast<std::size_t>(len));
      (void)BIO_reset(wbio_);
    }
    if (flushing_ && !wait_turn && pending_.size() <= kHeldOutput) co_return;
    while (flushing_) {
      // Armed once, never re-armed: re-arming would wake the other waiters.
      if (!flushed_) {
        flushed_.emplace(co_await asio::this_coro::executor);
        flushed_->expires_at(asio::steady_timer::time_point::max());
      }
      boost::system::error_code woken;
      co_await flushed_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (pending_.empty() || write_error_) co_return;
    flushing_ = true;
    while (!pending_.empty() && !write_error_) {
      std::string out = std::move(pending_);
      pending_.clear();
      auto [ec, n] = co_await io_.write_all(asio::buffer(out));
      if (ec) write_error_ = ec;
    }
    flushing_ = false;
    if (flushed_) flushed_->cancel();
  }

  ByteStream& io_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string pending_;
  bool flushing_ = false;
  std::optional<asio::steady_timer> flushed_;  // wakes flushes waiting their turn
  boost::system::error_code write_error_;
};

// The per-request handling: the proxy's own answer, or nothing when the
// real server's went to the sink.
using RequestService =
    std::function<asio::awaitable<std::optional<Response>>(Request, ResponseSink&, RequestBodySource*)>;

bool response_has_no_body(bool head_request, const Response& response) {
  unsigned status = response.result_int();
  return head_request || status / 100 == 1 || status == 204 || status == 304;
}

// HTTP/1.1: one request after another on the decrypted stream, each body
// streamed both ways. A body left unread when the conversation ends is
// dropped from `wire`, the encrypted stream under it: nothing of it needs
// decrypting.
asio::awaitable<common::Status> serve_http1(ByteStream& stream, ByteStream& wire, std::string initial,
                                            const RequestService& service, const std::string& client,
                                            std::atomic<int>& busy) {
  beast::flat_buffer buffer;
  auto put = buffer.prepare(initial.size());
  std::memcpy(put.data(), initial.data(), initial.size());
  buffer.commit(initial.size());
  while (true) {
    // Between requests the connection is idle (see the bound on them).
    busy = 0;
    RequestParser parser;
    prepare_request_parser(parser);
    RequestHeadScan scan;
    // A head that cannot be read, or a body that cannot be framed, is
    // answered as the HTTP front end answers it, and ends the conversation.
    auto refuse = [&stream](Response refusal, std::string why) -> asio::awaitable<common::Status> {
      std::ostringstream out;
      out << refusal;
      const std::string bytes = out.str();
      auto [ec, n] = co_await stream.write_all(asio::buffer(bytes));
      if (!ec) co_await stream.shutdown_send();
      co_return common::Error(std::move(why));
    };
    while (!parser.is_header_done()) {
      if (auto ec = put_request_head(parser, buffer, scan)) {
        if (auto refusal = malformed_head_answer(ec)) co_return co_await refuse(std::move(*refusal), ec.message());
        co_return common::Error(ec.message());
      }
      if (parser.is_header_done()) break;
      auto [ec, n] = co_await stream.read_some(buffer.prepare(16384));
      if (ec == asio::error::eof) {
        if (!parser.got_some() && buffer.size() == 0) co_return common::Status{};
        boost::system::error_code eof_ec;
        parser.put_eof(eof_ec);
        co_return common::Error(eof_ec ? eof_ec.message() : std::string("partial message"));
      }
      if (ec) co_return common::Error(ec.message());
      buffer.commit(n);
    }
    if (auto refusal = unframeable_request_answer(parser)) {
      co_return co_await refuse(std::move(*refusal), "request body cannot be framed");
    }
    busy = 1;
    auto [request, expect_continue] = take_request_head(parser);
    ClientBodySource body(stream, buffer, parser, expect_continue);
    bool keep_alive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    // Watched through the tunnel's TCP socket: a client that leaves ends
    // its connection there, whatever is left in the TLS layer.
    ClientResponseSink sink(stream, head, keep_alive, request.version(), wire.underlying_tcp_socket());
    // One request at a time here: only the bounds across connections (in
    // all, and of its client) can refuse it.
    std::optional<Response> own;
    if (auto slot = RequestSlot::admit(client, /*first_of_connection=*/true)) {
      own = co_await service(std::move(request), sink, body.finished() ? nullptr : &body);
    } else {
      own = requests_in_work_answer();
    }
    // What is left (the answer written, a body skipped or drained) waits on
    // the client alone: the connection is as evictable as an idle one.
    busy = 0;
    if (!own) {
      // Broken off, or ended by the end of the stream, or a body left
      // unread: nothing more can follow on this stream.
      if (!sink.finished() || !sink.keep_alive() || !body.finished()) {
        co_await stream.shutdown_send();
        if (!body.finished()) co_await discard_until_closed(wire);
        co_return common::Status{};
      }
      continue;
    }
    if (keep_alive && !body.finished()) keep_alive = co_await skip_unread_body(body);
    Response& response = *own;
    response.version(11);
    if (!response_has_no_body(head, response)) response.prepare_payload();
    response.keep_alive(keep_alive);
    std::ostringstream out;
    out << response;
    std::string bytes = out.str();
    auto [ec, n] = co_await stream.write_all(asio::buffer(bytes));
    if (ec) co_return common::Error(ec.message());
    if (!keep_alive) {
      co_await stream.shutdown_send();
      if (!body.finished()) co_await discard_until_closed(wire);
      co_return common::Status{};
    }
  }
}

// HTTP/2 over the decrypted stream, served with nghttp2. Requests run side
// by side on the connection's strand, each from its head on: a request body
// is handed on as it arrives, the client's window opened only as far as it
// has been passed on, and the answer goes out as it comes, no more than a
// piece of it held for a client that reads slowly.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(ByteStream& stream, RequestService service, asio::any_io_executor ex, std::string client,
               std::shared_ptr<InterceptedConnection> place)
      : stream_executor_(ex),
        wake_(ex),
        pumped_(ex),
        stream_(stream),
        service_(std::move(service)),
        client_(std::move(client)),
        place_(std::move(place)) {}
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<common::Status> run(std::string initial) {
    auto status = co_await converse(std::move(initial));
    // Requests still running when the conversation ends find the connection
    // closed and drop their answers; the stream they would write to goes
    // once the write a request's task has under way is done.
    closed_ = true;
    wake_.cancel();
    for (auto& [id, state] : streams_) wake(*state);
    for (auto& [id, state] : responses_) wake(*state);
    // Requests still waiting on their upstream are not waited for any more.
    // What they still wait on (a dial, an upstream) is closed under them.
    for (auto* map : {&streams_, &responses_}) {
      std::vector<std::shared_ptr<StreamState>> waiting;
      for (auto& [id, state] : *map) waiting.push_back(state);
      for (auto& state : waiting) {
        tell_gone(*state);
        state->cancel.cancel();
      }
    }
    while (pumping_) {
      pumped_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await pumped_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return status;
  }

 private:
  static constexpr std::uint32_t kMaxConcurrentStreams = 100;
  // The requests of one connection in work at once, whatever became of
  // their streams: a reset stream's request counts until its task has
  // ended (at once, its work being closed under it), so one connection
  // never has more dials, upstream connections and bodies than this under
  // way. A little above the stream limit, since a task ends just after
  // its answer's last frame and the client may open the next stream
  // first; a stream past it is refused (REFUSED_STREAM, which a client may
  // retry).
  static constexpr int kMaxRequestsInWork = 128;
  // Rapid reset: a client may reset requests still in work (a user leaving
  // a page does), so many at once and so many a second after; one that
  // resets more is sent GOAWAY (ENHANCE_YOUR_CALM) and its connection ends,
  // as HTTP/2 servers answer such a flood.
  static constexpr double kResetBurst = 200;
  // How far past the bound a head is still read through to answer it 431.
  static constexpr std::size_t kGivenUpHeadFields = 4 * kMaxHeaderFields;
  static constexpr std::size_t kGivenUpHeadBytes = 4 * kMaxHeaderListBytes;
  static constexpr double kResetsPerSecond = 20;
  // How long a stream past the bound on requests in work waits for a place
  // before it is refused after all, counted on the proxy's clock from the
  // last of its connection's requests in work to finish: a busy client's
  // streams ahead of it may take long on a loaded machine, and do not make
  // it refused as long as they finish. A byte of window now and then, or
  // of body, is no such work: the client paces it. What does count beside
  // a request finishing is a whole piece of work passed on meanwhile
  // (bodies, kPlaceWaitMoved in all): on a loaded machine 200 uploads of
  // 1 MiB under way on one connection all finish late and together, and
  // the streams waiting behind them were refused. Answers sent never
  // count: the window the client opens decides them, and a client that
  // read an endless answer kept its waiting streams for good.
  static constexpr auto kPlaceWait = std::chrono::seconds(30);
  static constexpr std::uint64_t kPlaceWaitMoved = 1 << 20;
  // What a stream's answer holds for its client beside the piece in hand,
  // past which the origin is not read from.
  static constexpr std::size_t kHeldAnswer = 64 * 1024;

  asio::awaitable<common::Status> converse(std::string initial) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Connection::on_frame_send);
    // The window opens as far as request bodies have been passed on, not as
    // far as they have been received.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // What one connection may hold: so many requests at once (nghttp2
    // refuses the streams past it), each head within the bound.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);

    if (auto st = receive(initial); !st.ok()) co_return st;
    char buf[16384];
    while (true) {
      co_await pump();
      if (write_failed_) co_return common::Error(write_failed_.message());
      // Nothing more to hear or say: a session ended for the client's error
      // (its GOAWAY out) is dropped at once, as the protocol wants, and the
      // work of its requests with it (run gives that up); otherwise no
      // stream is open, so no request in work has anyone to answer.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      if (!nghttp2_session_want_read(session_)) {
        // Only our answers are outstanding: wait until one is ready.
        wake_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      auto [ec, n] = co_await stream_.read_some(asio::buffer(buf));
      if (ec == asio::error::eof) break;
      if (ec) co_return common::Error(ec.message());
      if (auto st = receive(std::string_view(buf, n)); !st.ok()) {
        co_await pump();
        co_return st;
      }
      if (calmed_) {
        // The GOAWAY goes out; what the client still had in work is given up.
        co_await pump();
        co_return common::Error("the client reset too many requests in work (GOAWAY sent)");
      }
    }
    co_return common::Status{};
  }

  struct StreamState {
    std::int32_t id = 0;
    Request request;
    std::string method, path, authority, scheme;
    // The request body received and not yet passed on; whether it ended;
    // whether anyone will still take it.
    std::string in;
    bool in_ended = false;
    bool reading = true;
    // Of `in`, the bytes already given back to the connection's window: a
    // stream that waits for a place keeps its body without taking the
    // window its connection's running streams need (its own window stays
    // closed until it is passed on).
    std::size_t in_given = 0;
    // In the waiting room: it holds no place yet.
    bool waiting = false;
    // The answer's body not yet taken by nghttp2 (from `out_sent` on).
    std::string out;
    std::size_t out_sent = 0;
    bool out_ended = false;
    bool out_deferred = false;
    bool closed = false;
    // The answer's last frame has been sent; the client's body, when the
    // answer came before its end, is dropped as it arrives (how much so
    // far), and the stream reset once that is over, or as soon as the
    // answer is out when it is over first.
    bool out_sent_whole = false;
    std::uint64_t dropped = 0;
    bool reset_when_out = false;
    // The request's task is at work (from its head until its handling
    // returned), and what gives that work up when the stream goes first.
    bool working = false;
    // Its task waits on the client alone (see OnClient).
    bool on_client = false;
    CancelSignal cancel;
    // Its place among the process's requests in work, held until its task
    // has ended; while it waits for one, its place in the waiting room.
    RequestSlot slot;
    PlaceWait place_wait;
    // The request's own task waiting for body bytes or for room.
    std::optional<asio::steady_timer> waiter;
    // The head as received so far, and whether it went past the bound (its
    // fields are then no longer kept).
    std::size_t head_bytes = 0;
    std::size_t head_fields = 0;
    bool head_too_large = false;
    bool head_charged = false;  // its refusal taken from the connection's allowance
    // Told when the client resets the stream or leaves the connection while
    // the request waits on the upstream.
    std::function<void()> on_gone;
  };

  static void tell_gone(StreamState& s) {
    if (auto gone = std::move(s.on_gone)) {
      s.on_gone = nullptr;
      gone();
    }
  }

  // The body of one stream's request, as the client sends it.
  class BodySource : public RequestBodySource {
   public:
    BodySource(H2Connection& connection, std::shared_ptr<StreamState> state)
        : connection_(connection), state_(std::move(state)) {}
    std::optional<std::uint64_t> length() const override {
      auto it = state_->request.find(http::field::content_length);
      if (it == state_->request.end()) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : it->value()) {
        if (c < '0' || c > '9' || value > (std::uint64_t(1) << 60)) return std::nullopt;
        value = value * 10 + unsigned(c - '0');
      }
      return value;
    }
    asio::awaitable<common::Result<asio::const_buffer>> next() override {
      using Out = common::Result<asio::const_buffer>;
      StreamState& s = *state_;
      if (s.in.empty() && !s.in_ended && !s.closed && !connection_.closed_) {
        OnClient on_client(connection_, s);
        while (s.in.empty() && !s.in_ended && !s.closed && !connection_.closed_) co_await connection_.wait(s);
      }
      if (s.in.empty() && !s.in_ended) co_return Out(common::Error("the client reset its request"));
      piece_.swap(s.in);
      s.in.clear();
      if (!piece_.empty() && !connection_.closed_) {
        connection_.moved_ += piece_.size();
        connection_.give_back(s, piece_.size());
        co_await connection_.pump();
      }
      co_return asio::const_buffer(asio::buffer(piece_));
    }

   private:
    H2Connection& connection_;
    std::shared_ptr<StreamState> state_;
    std::string piece_;
  };

  // The real server's answer on one stream, sent as it arrives.
  class AnswerSink : public ResponseSink {
   public:
    AnswerSink(H2Connection& connection, std::shared_ptr<StreamState> state)
        : connection_(connection), state_(std::move(state)) {}
    asio::awaitable<boost::system::error_code> head(http::response_header<>& head, std::optional<std::uint64_t>,
                                                    bool has_body) override {
      // As the HTTP/1.1 sink does; the proxy's own answers come filtered
      // by the handling and go out through respond(), not here.
      remove_hop_by_hop_response_headers(head);
      has_body_ = has_body;
      if (!connection_.submit_response(state_, head, has_body)) co_return asio::error::connection_aborted;
      started_ = true;
      co_await connection_.pump();
      co_return boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> body(asio::const_buffer piece) override {
      StreamState& s = *state_;
      if (!has_body_ || piece.size() == 0) co_return boost::system::error_code{};
      if (s.out_sent > 0) {
        s.out.erase(0, s.out_sent);
        s.out_sent = 0;
      }
      s.out.append(static_cast<const char*>(piece.data()), piece.size());
      connection_.resume(s);
      co_await connection_.pump();
      // Nothing more is read from the origin while the client takes
      // nothing of what is held (its window shut), or past the bound.
      if (connection_.held_for_client(s)) {
        OnClient on_client(connection_, s);
        while (connection_.held_for_client(s)) co_await connection_.wait(s);
      }
      if (s.closed || connection_.closed_) co_return asio::error::connection_aborted;
      co_return boost::system::error_code{};
    }
    void watch_client(std::function<void()> gone) override {
      if (state_->closed || connection_.closed_) {
        gone();
        return;
      }
      state_->on_gone = std::move(gone);
    }
    void stop_watching() override { state_->on_gone = nullptr; }
    CancelSignal* cancel_signal() override { return &state_->cancel; }
    asio::awaitable<boost::system::error_code> end() override {
      state_->out_ended = true;
      connection_.resume(*state_);
      co_await connection_.pump();
      finished_ = true;
      co_return boost::system::error_code{};
    }
    bool finished() const { return finished_; }

   private:
    H2Connection& connection_;
    std::shared_ptr<StreamState> state_;
    bool has_body_ = false;
    bool started_ = false;
    bool finished_ = false;
  };

  common::Status receive(std::string_view bytes) {
    if (bytes.empty()) return {};
    auto rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rc < 0) return common::Error(nghttp2_strerror(static_cast<int>(rc)));
    return {};
  }

  asio::awaitable<void> pump() {
    if (pumping_ || closed_) co_return;
    pumping_ = true;
    while (!write_failed_ && !closed_ && nghttp2_session_want_write(session_)) {
      std::string out;
      while (out.size() < kHeldOutput) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out.empty()) break;
      auto [ec, written] = co_await stream_.write_all(asio::buffer(out));
      if (ec) write_failed_ = ec;
    }
    pumping_ = false;
    pumped_.cancel();
  }

  asio::awaitable<void> wait(StreamState& s) {
    if (!s.waiter) s.waiter.emplace(stream_executor_);
    s.waiter->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await s.waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void wake(StreamState& s) {
    if (s.waiter) s.waiter->cancel();
  }
  void resume(StreamState& s) {
    if (!s.out_deferred || closed_) return;
    s.out_deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }

  static H2Connection* self(void* p) { return static_cast<H2Connection*>(p); }

  // Whether a stream's answer waits on its client alone: more of it held
  // than the bound, or any of it with the client's window shut.
  bool held_for_client(const StreamState& s) const {
    if (s.closed || closed_) return false;
    const std::size_t unsent = s.out.size() - s.out_sent;
    if (unsent > kHeldAnswer) return true;
    return unsent > 0 && (nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
                          nghttp2_session_get_remote_window_size(session_) <= 0);
  }

  // A request's task waiting on its client alone (its body, room for its
  // answer, the answer taken): such work leaves the connection as
  // evictable as an idle one.
  struct OnClient {
    OnClient(H2Connection& c, StreamState& s) : c(c), s(s) {
      if (s.on_client) return;
      s.on_client = owned = true;
      ++c.on_client_;
      c.note_busy();
    }
    ~OnClient() {
      if (!owned) return;
      s.on_client = false;
      --c.on_client_;
      c.note_busy();
    }
    OnClient(const OnClient&) = delete;
    OnClient& operator=(const OnClient&) = delete;
    H2Connection& c;
    StreamState& s;
    bool owned = false;
  };

  // `n` bytes of a stream's received body passed on or dropped: the client
  // may send as much again. What the connection's window already had back
  // (received while the stream waited) reopens the stream's window alone.
  void give_back(StreamState& s, std::size_t n) {
    if (closed_ || n == 0) return;
    const std::size_t given = std::min(n, s.in_given);
    s.in_given -= given;
    if (n > given) nghttp2_session_consume_connection(session_, n - given);
    nghttp2_session_consume_stream(session_, s.id, n);
  }

  // A stream's received body that nobody will take: its bytes go back to
  // the windows as they go.
  void drop_received(StreamState& s) {
    give_back(s, s.in.size());
    s.in.clear();
    s.in.shrink_to_fit();
    s.in_given = 0;
  }

  // Said once per connection: a client that goes on asking is refused as
  // often as it asks.
  void note_refused() {
    if (refusal_logged_) return;
    refusal_logged_ = true;
    const auto& bounds = request_bounds();
    logging::logf(logging::Level::Warn, kMitmTarget,
                  "intercepted HTTP/2 streams refused: requests in work at a bound ({} on the connection, {} in all, "
                  "{} from one address)",
                  kMaxRequestsInWork, bounds.total, bounds.per_address);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto state = std::make_shared<StreamState>();
      state->id = frame->hd.stream_id;
      self(user)->streams_[frame->hd.stream_id] = std::move(state);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    const bool request_head = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    auto& s = *it->second;
    // HPACK lets one byte stand for a field of any size, as often as the
    // client likes, and nghttp2 checks every field it hands over. Past the
    // bound (the head and any trailers together) nothing more of a head is
    // kept, and the request is answered 431 once its head is in; a head
    // that goes on far past the bound, or trailers past it, are no longer
    // looked at at all (nghttp2 then only keeps its table in step, without
    // checking or handing over the rest), and the stream is reset.
    s.head_bytes += namelen + valuelen + 32;
    ++s.head_fields;
    if (s.head_fields > kMaxHeaderFields || s.head_bytes > kMaxHeaderListBytes) {
      // A head refused for its size costs what a reset request does: each
      // one still makes nghttp2 walk its block, however far past the bound
      // its references point, so many short ones cost what one large one
      // used to. (Trailers past the bound reset a request in work, which
      // its stream's close counts.)
      if (request_head && !s.head_charged) {
        s.head_charged = true;
        self(user)->on_reset_in_work();
      }
      if (!request_head || s.head_fields > kGivenUpHeadFields || s.head_bytes > kGivenUpHeadBytes) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      s.head_too_large = true;
    }
    // Trailers have no place in what goes upstream.
    if (!request_head || s.head_too_large) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s.method = v;
    else if (n == ":path")
      s.path = v;
    else if (n == ":authority")
      s.authority = v;
    else if (n == ":scheme")
      s.scheme = v;
    else if (n == "cookie")
      add_cookie(s.request, v);
    else if (!n.starts_with(':'))
      s.request.insert(beast::string_view(n.data(), n.size()), beast::string_view(v.data(), v.size()));
    return 0;
  }

  // A browser sends each cookie as a field of its own (HTTP/2 lets it, for
  // the header table's sake); an HTTP/1.1 origin reads one Cookie line, so
  // the crumbs are joined back into one as they come.
  static void add_cookie(Request& request, std::string_view crumb) {
    auto it = request.find(http::field::cookie);
    if (it == request.end()) {
      request.insert(http::field::cookie, beast::string_view(crumb.data(), crumb.size()));
      return;
    }
    std::string joined(sv(it->value()));
    joined += "; ";
    joined += crumb;
    request.set(http::field::cookie, joined);
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto it = self(user)->streams_.find(stream_id);
    if (it != self(user)->streams_.end() && it->second->reading) {
      auto& s = *it->second;
      s.in.append(reinterpret_cast<const char*>(data), len);
      if (s.waiting) {
        // Held, its stream's window left closed, until the stream has a place.
        nghttp2_session_consume_connection(session, len);
        s.in_given += len;
      }
      self(user)->wake(s);
    } else {
      // Nobody takes these bytes: the window must not shrink for them.
      nghttp2_session_consume(session, stream_id, len);
      if (it != self(user)->streams_.end()) {
        auto& s = *it->second;
        s.dropped += len;
        if (s.dropped >= kLingerBytes) self(user)->wake(s);
      }
    }
    return 0;
  }

  // A request still in work lost its stream, which the client reset or made
  // the proxy reset (a stream error of its making, as a flow-control
  // overflow is), or a head was refused for its size: each takes one of the
  // resets the connection is allowed.
  void on_reset_in_work() {
    if (calmed_ || closed_) return;
    const auto now = std::chrono::steady_clock::now();
    reset_allowance_ =
        std::min(kResetBurst, reset_allowance_ +
                                  std::chrono::duration<double>(now - allowance_refilled_).count() * kResetsPerSecond);
    allowance_refilled_ = now;
    if (reset_allowance_ >= 1) {
      reset_allowance_ -= 1;
      return;
    }
    calmed_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // A reset is counted as its stream closes (on_stream_close).
    if (frame->hd.type == NGHTTP2_RST_STREAM) return 0;
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    auto state = it->second;
    const bool ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                       (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      state->in_ended = ended;
      if (self(user)->calmed_) {
        // Past the GOAWAY: nothing more of this client is taken on.
        self(user)->streams_.erase(it);
        return 0;
      }
      if (state->head_too_large) {
        // The proxy's own answer: it takes no place among the requests in work.
        state->reading = false;
        static const std::string_view kStatus = ":status";
        static const std::string_view kTooLarge = "431";
        nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(kTooLarge.data())), kStatus.size(),
                      kTooLarge.size(), NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_response(session, frame->hd.stream_id, &nv, 1, nullptr);
        self(user)->streams_.erase(it);
        return 0;
      }
      // Past this connection's bound: refused, and the client may ask again
      // later. Past the process's (across its connections, and for this
      // client's address): it waits for a place, while the waiting room has
      // room, else it is refused too.
      const bool room_on_connection = self(user)->active_ < kMaxRequestsInWork;
      std::optional<RequestSlot> slot;
      if (room_on_connection) slot = RequestSlot::admit(self(user)->client_, self(user)->first_of_connection());
      if (!slot) {
        if (room_on_connection && self(user)->wait_for_place(state)) return 0;
        self(user)->refuse(frame->hd.stream_id);
        return 0;
      }
      state->slot = std::move(*slot);
      self(user)->begin(state, ended);
    } else if (ended) {
      state->in_ended = true;
      self(user)->wake(*state);
    }
    return 0;
  }

  // An answer's last frame is out: a stream whose dropping of the rest of
  // its request's body ended before that is reset now (drop_rest).
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto it = self(user)->responses_.find(frame->hd.stream_id);
    if (it == self(user)->responses_.end()) return 0;
    it->second->out_sent_whole = true;
    self(user)->wake(*it->second);
    if (it->second->reset_when_out && !it->second->in_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // An answer whole before its request's body. Resetting the stream at
  // once (HTTP/2 allows it, without an error) can reach a client before the
  // answer's frames, and curl then throws the answer away. So the stream is
  // left to the client to end: what it still sends is dropped as it comes
  // and its window given back, within the bounds of an HTTP/1.1 lingering
  // close, past which the stream is reset without an error once the answer
  // is out. The request keeps its place among those in work meanwhile (its
  // task waits here), so dropping holds no more than an upload does.
  asio::awaitable<void> drop_rest(const std::shared_ptr<StreamState>& state) {
    StreamState& s = *state;
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    if (!s.waiter) s.waiter.emplace(stream_executor_);
    OnClient on_client(*this, s);
    while (!s.in_ended && !s.closed && !closed_ && s.dropped < kLingerBytes &&
           std::chrono::steady_clock::now() < deadline) {
      s.waiter->expires_at(deadline);
      boost::system::error_code ignored;
      co_await s.waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (s.in_ended || s.closed || closed_) co_return;
    if (s.out_sent_whole) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
      co_await pump();
    } else {
      s.reset_when_out = true;
    }
  }

  void refuse(std::int32_t stream_id) {
    note_refused();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    if (auto it = streams_.find(stream_id); it != streams_.end()) {
      // What it sent while it waited will never be taken.
      drop_received(*it->second);
      streams_.erase(it);
    }
  }

  // A connection has one first request: a stream is it only while no other
  // stream of its connection is in work or waiting for a place.
  bool first_of_connection() const { return active_ == 0 && waiting_ == 0; }

  // Whether anything of the connection is under way that does not wait on
  // its client alone: a request in work or waiting for a place. An answer
  // the client does not take, a body it does not send, are no such work.
  void note_busy() { place_->busy = active_ + waiting_ - on_client_; }

  // Waits for a place among the requests in work, for kPlaceWait at most
  // once the connection's requests in work stop moving:
  // false when the waiting room is full.
  bool wait_for_place(const std::shared_ptr<StreamState>& state) {
    std::weak_ptr<StreamState> weak = state;
    auto granted = [weak, ex = stream_executor_](RequestSlot place) {
      asio::post(ex, [weak, place = std::move(place)]() mutable {
        auto s = weak.lock();
        // Gone meanwhile: the place goes back (to the next waiting) as it is dropped.
        if (!s || s->closed || s->slot) return;
        s->slot = std::move(place);
        if (s->waiter) s->waiter->cancel();
      });
    };
    auto wait = PlaceWait::enter(client_, first_of_connection(), std::move(granted));
    if (!wait) return false;
    state->place_wait = std::move(*wait);
    state->waiting = true;
    ++waiting_;
    note_busy();
    asio::co_spawn(
        stream_executor_,
        [self = shared_from_this(), state]() -> asio::awaitable<void> {
          auto deadline = std::chrono::steady_clock::now() + kPlaceWait;
          auto seen = self->progress_;
          auto seen_moved = self->moved_;
          if (!state->waiter) state->waiter.emplace(self->stream_executor_);
          // Woken by the place, by body bytes (which wait for it), by the
          // stream's or the connection's end. The wait is not given up
          // while the connection's requests in work finish: on a slow
          // machine a busy client's streams wait longer, they are not
          // refused for it.
          while (!state->slot && !state->closed && !self->closed_ && !self->calmed_) {
            if (std::chrono::steady_clock::now() >= deadline) {
              if (self->progress_ == seen && self->moved_ - seen_moved < kPlaceWaitMoved) break;
              seen = self->progress_;
              seen_moved = self->moved_;
              deadline = std::chrono::steady_clock::now() + kPlaceWait;
            }
            state->waiter->expires_at(deadline);
            boost::system::error_code ignored;
            co_await state->waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          }
          state->place_wait.withdraw();
          state->waiting = false;
          --self->waiting_;
          self->note_busy();
          if (state->closed || self->closed_ || self->calmed_) {
            state->slot = RequestSlot();
            co_return;
          }
          if (!state->slot) {
            self->refuse(state->id);
          } else {
            self->begin(state, state->in_ended);
          }
          co_await self->pump();
        },
        asio::detached);
    return true;
  }

  // The request of a stream that holds its place: under way from its head.
  void begin(const std::shared_ptr<StreamState>& state, bool ended) {
    if (!ended && expects_continue(state->request)) {
      // A client waiting for 100-continue holds its body back until it hears.
      static const std::string_view kStatus = ":status";
      static const std::string_view kContinueStatus = "100";
      nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(kContinueStatus.data())), kStatus.size(),
                    kContinueStatus.size(), NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, state->id, nullptr, &nv, 1, nullptr);
    }
    start_request(state);
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    // A stream whose answer is under way is in both maps: it closes once.
    std::shared_ptr<StreamState> state;
    for (auto* map : {&self(user)->streams_, &self(user)->responses_}) {
      auto it = map->find(stream_id);
      if (it == map->end()) continue;
      state = it->second;
      map->erase(it);
    }
    if (!state) return 0;
    self(user)->note_busy();
    state->closed = true;
    self(user)->wake(*state);
    tell_gone(*state);
    // Gone before its answer was whole: nobody will take the rest, so the
    // request's work ends now, and what it held with it.
    if (!state->out_ended) {
      // A stream that waits for a place was asked for as one in work was:
      // resetting it costs as much of the allowance, else a flood of such
      // pairs costs nothing while the process is at its bound.
      if (state->working || state->place_wait) self(user)->on_reset_in_work();
      state->cancel.cancel();
      // Received and never to be passed on: the connection's window has
      // it back, or a few cancelled uploads would close it for good.
      self(user)->drop_received(*state);
      state->out.clear();
      state->out.shrink_to_fit();
      state->out_sent = 0;
    }
    return 0;
  }

  void start_request(const std::shared_ptr<StreamState>& state) {
    Request& r = state->request;
    r.version(20);
    r.method_string(state->method);
    // Answered here (above), never passed on.
    r.erase(http::field::expect);
    // The authority travels in the URI, where the per-request handling
    // looks for the host of an HTTP/2 request.
    r.target(state->authority.empty()
                 ? state->path
                 : (state->scheme.empty() ? "https" : state->scheme) + "://" + state->authority + state->path);
    ++active_;
    note_busy();
    state->working = true;
    asio::co_spawn(
        stream_executor_,
        [self = shared_from_this(), state]() -> asio::awaitable<void> {
          BodySource body(*self, state);
          AnswerSink sink(*self, state);
          const bool has_body = !(state->in_ended && state->in.empty());
          std::optional<Response> own;
          // A stream reset before its task ran (the reset came with its
          // head) costs no work at all.
          if (!state->cancel.cancelled() && !self->closed_) {
            own = co_await self->service_(std::move(state->request), sink, has_body ? &body : nullptr);
          }
          state->working = false;
          // The conversation lasts until this task's answer is out; its
          // place among the requests in work goes back with its task.
          struct Done {
            H2Connection& c;
            StreamState& s;
            ~Done() {
              --c.active_;
              ++c.progress_;
              c.note_busy();
              s.slot = RequestSlot();
              c.wake_.cancel();
            }
          } done{*self, *state};
          // What the handling left of the body is not wanted any more.
          state->reading = false;
          self->drop_received(*state);
          if (self->closed_) co_return;
          if (own) {
            self->respond(state, std::move(*own));
          } else if (!sink.finished() && !state->closed) {
            // Broken off after its head: only a reset tells the client.
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, state->id, NGHTTP2_INTERNAL_ERROR);
          }
          co_await self->pump();
          // The answer is the request's until the client has taken it (its
          // last frame out): what a client that takes nothing leaves held is
          // charged to the place this task holds, and so bounded with the
          // requests in work, on the connection and in all.
          if (own || sink.finished()) {
            OnClient on_client(*self, *state);
            while (!state->out_sent_whole && !state->closed && !self->closed_) co_await self->wait(*state);
          }
          if ((own || sink.finished()) && !state->in_ended) co_await self->drop_rest(state);
        },
        asio::detached);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void* user) {
    auto* state = static_cast<StreamState*>(source->ptr);
    const std::size_t available = state->out.size() - state->out_sent;
    if (available == 0 && !state->out_ended) {
      state->out_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, available);
    std::memcpy(buf, state->out.data() + state->out_sent, n);
    state->out_sent += n;
    if (state->out_sent == state->out.size()) {
      state->out.clear();
      state->out_sent = 0;
      if (state->out_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // There is room again for the answer's next piece.
    self(user)->wake(*state);
    return static_cast<ssize_t>(n);
  }

  // Submits the head; the body follows from `state->out` as it is filled.
  bool submit_response(const std::shared_ptr<StreamState>& state, const http::response_header<>& head, bool has_body) {
    if (closed_ || state->closed) return false;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(head.result_int()));
    for (const auto& f : head) {
      std::string name(sv(f.name_string()));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (is_http2_connection_specific(name)) continue;
      fields.emplace_back(std::move(name), std::string(sv(f.value())));
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = state.get();
    provider.read_callback = &H2Connection::read_body;
    // A head without a body ends the stream: the answer is whole with it.
    if (!has_body) state->out_ended = true;
    // A stream the client has reset meanwhile takes no answer.
    if (nghttp2_submit_response(session_, state->id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0) {
      return false;
    }
    responses_[state->id] = state;  // keeps the body alive while it is sent
    note_busy();
    return true;
  }

  void respond(const std::shared_ptr<StreamState>& state, Response response) {
    state->out = std::move(response.body());
    state->out_sent = 0;
    state->out_ended = true;
    const bool body = !state->out.empty() && state->method != "HEAD";
    submit_response(state, response.base(), body);
  }

  asio::any_io_executor stream_executor_;
  asio::steady_timer wake_;
  asio::steady_timer pumped_;  // wakes the end of the conversation once no write is under way
  ByteStream& stream_;
  RequestService service_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::map<std::int32_t, std::shared_ptr<StreamState>> responses_;
  int active_ = 0;
  int waiting_ = 0;    // streams waiting for a place
  int on_client_ = 0;  // requests in work whose tasks wait on the client alone
  // Bumped as the connection's requests in work finish, each giving a place
  // back. A waiting stream's wait goes on while it changes; what the client
  // paces (its body pieces, the window it opens for answers) never moves it.
  std::uint64_t progress_ = 0;
  // Bytes of the connection's requests' bodies passed on.
  std::uint64_t moved_ = 0;
  double reset_allowance_ = kResetBurst;
  std::chrono::steady_clock::time_point allowance_refilled_ = std::chrono::steady_clock::now();
  std::string client_;  // whom its requests in work are charged to
  // Its place among the intercepted connections (kept by its requests'
  // tasks, which may end after the connection).
  std::shared_ptr<InterceptedConnection> place_;
  bool refusal_logged_ = false;
  bool calmed_ = false;  // GOAWAY sent for rapid reset
  bool pumping_ = false;
  bool closed_ = false;
  boost::system::error_code write_failed_;
};

// Decides the protocol by the first bytes: the HTTP/2 connection preface,
// or anything else for HTTP/1.1.
asio::awaitable<common::Status> serve_decrypted(ByteStream& stream, ByteStream& wire, RequestService service,
                                                std::string client, std::shared_ptr<InterceptedConnection> place) {
  std::string initial;
  char buf[64];
  while (initial.size() < kH2Preface.size() && kH2Preface.starts_with(initial)) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(buf, kH2Preface.size() - initial.size()));
    if (ec == asio::error::eof) break;
    if (ec) co_return common::Error(ec.message());
    initial.append(buf, n);
  }
  if (initial == kH2Preface) {
    auto h2 = std::make_shared<H2Connection>(stream, std::move(service), co_await asio::this_coro::executor,
                                             std::move(client), place);
    co_return co_await h2->run(std::move(initial));
  }
  if (initial.empty()) co_return common::Status{};
  co_return co_await serve_http1(stream, wire, std::move(initial), service, client, place->busy);
}

// The upstream roots of an interception state as the upstream client takes
// them, made once for every connection of the state: the store is the whole
// trust bundle (a few hundred KiB), and a copy for each connection let a
// client that opens tunnels and never finishes their handshakes make the
// process hold one each.
std::shared_ptr<const TlsRootStore> upstream_root_store(const std::shared_ptr<const UpstreamRoots>& roots) {
  static const auto none = std::make_shared<const TlsRootStore>();
  if (!roots) return none;
  static std::mutex mu;
  // A few states at most: the configuration's, and one kept by connections
  // of a configuration since reloaded.
  static std::vector<std::pair<std::weak_ptr<const UpstreamRoots>, std::shared_ptr<const TlsRootStore>>> made;
  std::lock_guard lock(mu);
  std::erase_if(made, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [from, store] : made) {
    if (from.lock() == roots) return store;
  }
  auto store = std::make_shared<const TlsRootStore>(TlsRootStore{roots->pem});
  made.emplace_back(roots, store);
  return store;
}

// The connection's upstream client, made when its first request comes: a
// connection that never gets as far holds none.
UpstreamSend default_upstream(const NetworkProxyState& state, const MitmState& mitm) {
  struct Lazy {
    NetworkProxyState state;
    std::shared_ptr<const TlsRootStore> roots;
    bool through_proxy = false;
    std::shared_ptr<UpstreamClient> client;
  };
  // Every request of a connection runs on the connection's own thread.
  auto lazy =
      std::make_shared<Lazy>(Lazy{state, upstream_root_store(mitm.upstream_roots), mitm.allow_upstream_proxy, nullptr});
  return [lazy](Request request, RequestTarget target, ResponseSink& sink, RequestBodySource* body) {
    if (!lazy->client) {
      lazy->client = std::make_shared<UpstreamClient>(build_upstream_http_client(
          lazy->through_proxy ? ProxyConfig::from_env() : ProxyConfig{}, lazy->state, lazy->roots));
    }
    return lazy->client->serve_to(std::move(request), std::move(target), sink, body);
  };
}

}  // namespace

common::Error mitm_serve_error(const common::Error& error) {
  return common::Error(fmt::format("MITM serve error: {}", error.message()));
}

asio::awaitable<common::Status> mitm_connection_handler(MitmConnection connection) {
  struct Closer {
    ByteStream* stream;
    ~Closer() {
      if (stream) stream->close();
    }
  } closer{connection.stream.get()};
  if (!connection.mitm_state) co_return common::Error("missing MITM state");
  if (!connection.proxy_state) co_return common::Error("missing app state");
  if (!connection.target) co_return common::Error("missing proxy target");
  const std::string target_host = normalize_host(connection.target->host);
  auto place = InterceptedConnections::enter(co_await asio::this_coro::executor, *connection.stream);
  if (!place) {
    co_return common::Error(
        fmt::format("too many intercepted connections at work at once (at most {})", kMostInterceptedConnections));
  }
  struct Leave {
    InterceptedConnection& entry;
    ~Leave() { InterceptedConnections::leave(entry); }
  } leave{*place};
  auto tls = MitmState::tls_acceptor_data_for_host(connection.mitm_state, target_host);
  if (!tls.ok()) co_return tls.error();

  auto context = std::make_shared<MitmConnectionContext>();
  context->upstream_client = connection.make_upstream
                                 ? connection.make_upstream(*connection.proxy_state, *connection.mitm_state)
                                 : default_upstream(*connection.proxy_state, *connection.mitm_state);
  context->target_host = target_host;
  context->target_port = connection.target->port;
  context->network_mode = connection.mode.value_or(NetworkMode::Full);
  context->proxy_state = *connection.proxy_state;
  context->mitm_state = connection.mitm_state;
  context->client = connection.client;
  RequestService service = [context](Request request, ResponseSink& sink, RequestBodySource* body) {
    return serve_mitm_request(std::move(request), context, sink, body);
  };

  TlsServerStream decrypted(*connection.stream, tls->get());
  if (auto failure = co_await decrypted.handshake(); !failure.empty()) {
    co_return mitm_serve_error(common::Error(failure));
  }
  place->proven = true;
  auto served =
      co_await serve_decrypted(decrypted, *connection.stream, std::move(service),
                               place_client(connection.proxy_state->lookup_client(), connection.client_address), place);
  if (!served.ok()) co_return mitm_serve_error(served.error());
  co_return common::Status{};
}

struct PendingFirstRead {
  explicit PendingFirstRead(asio::strand<asio::any_io_executor> s) : strand(s), signal(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer signal;  // cancelled when the read completes
  std::array<unsigned char, 5> bytes{};
  std::size_t n = 0;
  boost::system::error_code ec;
  bool done = false;
};

namespace {

// Runs on the pending read's strand, like the read itself.
asio::awaitable<void> wait_for_first_read(std::shared_ptr<PendingFirstRead> pending) {
  if (pending->done) co_return;
  pending->signal.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  co_await pending->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> first_read(std::shared_ptr<PendingFirstRead> pending, std::shared_ptr<ByteStream> stream) {
  auto [ec, n] = co_await stream->read_some(asio::buffer(pending->bytes));
  pending->ec = ec;
  pending->n = ec ? 0 : n;
  pending->done = true;
  pending->signal.cancel();
}

asio::awaitable<void> first_read_or_deadline(std::shared_ptr<PendingFirstRead> pending,
                                             std::shared_ptr<ByteStream> stream) {
  pending->signal.expires_after(kFirstPrefixRead);
  asio::co_spawn(pending->strand, first_read(pending, std::move(stream)), asio::detached);
  boost::system::error_code ignored;
  co_await pending->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

PrefixReplayStream::PrefixReplayStream(std::shared_ptr<ByteStream> inner, const std::array<unsigned char, 5>& consumed,
                                       std::size_t n, std::shared_ptr<PendingFirstRead> pending)
    : inner_(std::move(inner)), pending_(std::move(pending)) {
  n = std::min<std::size_t>(n, 5);
  std::copy(consumed.begin(), consumed.begin() + static_cast<long>(n),
            prefix_bytes_.begin() + static_cast<long>(5 - n));
  position_ = 5 - n;
}

asio::awaitable<IoResult> PrefixReplayStream::read_some(asio::mutable_buffer buffer) {
  if (!done_ && position_ < 5) {
    if (buffer.size() == 0) co_return IoResult{{}, 0};
    std::size_t n = std::min(buffer.size(), 5 - position_);
    std::memcpy(buffer.data(), prefix_bytes_.data() + position_, n);
    position_ += n;
    co_return IoResult{{}, n};
  }
  done_ = true;
  if (pending_) {
    // The detection's first read is still the stream's: its bytes come first.
    auto pending = std::move(pending_);
    pending_.reset();
    co_await asio::co_spawn(pending->strand, wait_for_first_read(pending), asio::use_awaitable);
    if (pending->ec) co_return IoResult{pending->ec, 0};
    std::size_t n = std::min(buffer.size(), pending->n);
    std::memcpy(buffer.data(), pending->bytes.data(), n);
    if (n < pending->n) {
      std::size_t rest = pending->n - n;
      std::copy(pending->bytes.begin() + static_cast<long>(n), pending->bytes.begin() + static_cast<long>(pending->n),
                prefix_bytes_.begin() + static_cast<long>(5 - rest));
      position_ = 5 - rest;
      done_ = false;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->read_some(buffer);
}

asio::awaitable<common::Result<TlsPrefixDetection>> detect_tls_prefix(std::unique_ptr<ByteStream> owned) {
  using Out = common::Result<TlsPrefixDetection>;
  std::shared_ptr<ByteStream> stream(std::move(owned));
  auto fail = [&](boost::system::error_code ec) {
    stream->close();
    return Out(common::Error(ec.message()).context("read TLS prefix"));
  };
  auto pending = std::make_shared<PendingFirstRead>(asio::make_strand(co_await asio::this_coro::executor));
  co_await asio::co_spawn(pending->strand, first_read_or_deadline(pending, stream), asio::use_awaitable);
  // Named before the co_await (GCC 12 destroys closures made inside one twice).
  auto read_done = [pending]() -> asio::awaitable<bool> { co_return pending->done; };
  bool finished = co_await asio::co_spawn(pending->strand, std::move(read_done), asio::use_awaitable);
  TlsPrefixDetection out;
  if (!finished) {
    // Silent so far: not TLS. The read goes on and belongs to the stream.
    out.stream = std::make_unique<PrefixReplayStream>(stream, std::array<unsigned char, 5>{}, 0, pending);
    co_return Out(std::move(out));
  }
  if (pending->ec && pending->ec != asio::error::eof) co_return fail(pending->ec);
  std::array<unsigned char, 5> bytes = pending->bytes;
  std::size_t n = pending->n;
  auto consistent = [&] {
    if (n >= 1 && bytes[0] != 0x16) return false;
    if (n >= 2 && bytes[1] != 0x03) return false;
    if (n >= 3 && bytes[2] > 0x04) return false;
    return true;
  };
  while (n >= 1 && n <= 4 && consistent()) {
    auto [ec, got] = co_await stream->read_some(asio::buffer(bytes.data() + n, 5 - n));
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(ec);
    n += got;
  }
  out.tls = n == 5 && consistent();
  out.stream = std::make_unique<PrefixReplayStream>(stream, bytes, n);
  co_return Out(std::move(out));
}

}  // namespace quillet::network_proxy
