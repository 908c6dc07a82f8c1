#include "quillet-network-proxy/src/upstream/upstream.hpp"

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "common/url/url.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/transport/requests_in_work.hpp"
#include "quillet-network-proxy/src/upstream/h2_client.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!utf8::valid(value)) return std::nullopt;
  return value;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<ProxyAddress> read_pair(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto value = env_text(name);
    if (!value) continue;
    const std::string_view trimmed = trim_ascii(*value);
    if (trimmed.empty()) continue;
    auto parsed = parse_proxy_address_text(trimmed);
    if (!parsed) {
      logging::logf(logging::Level::Warn, kUpstreamTarget, "ignoring {}: invalid proxy address ({})", name,
                    logging::escape(parsed.error().message()));
      continue;
    }
    if (parsed->scheme && *parsed->scheme != "http" && *parsed->scheme != "https") {
      logging::logf(logging::Level::Warn, kUpstreamTarget, "ignoring {}: non-http proxy protocol", name);
      continue;
    }
    return std::move(*parsed);
  }
  return std::nullopt;
}

bool is_localhost_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) return false;
  }
  return true;
}

// How the sending of a request's body ended.
struct BodySent {
  common::Status status;
  bool whole = false;        // every byte went out, framing and all
  bool from_client = false;  // it failed taking the body from the client
};

// Sends what `body` gives as it arrives, chunked when its length is unknown;
// it stops between pieces once the answer's head came. The upstream has the
// wait's deadline to take each piece: one that stops taking the body holds
// the exchange no longer than one that does not answer.
asio::awaitable<BodySent> send_body(ByteStream& stream, RequestBodySource& body, bool chunked, AnswerWait& wait) {
  BodySent out;
  auto failed = [&out](common::Error error) {
    out.status = std::move(error);
    return std::move(out);
  };
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      out.from_client = true;
      co_return failed(std::move(piece).error().context("read request body"));
    }
    if (wait.arrived()) co_return out;
    const std::string framing = !chunked            ? std::string()
                                : piece->size() > 0 ? fmt::format("{:x}\r\n", piece->size())
                                                    : "0\r\n\r\n";
    // A failed write leaves the deadline to whatever follows (the wait
    // for the head, or the wait's end).
    wait.sending();
    if (!framing.empty()) {
      if (auto [ec, n] = co_await stream.write_all(asio::buffer(framing)); ec) {
        co_return failed(common::Error(ec.message()).context("send request body"));
      }
    }
    if (piece->size() == 0) {
      wait.sent();
      out.whole = true;
      co_return out;
    }
    if (auto [ec, n] = co_await stream.write_all(*piece); ec) {
      co_return failed(common::Error(ec.message()).context("send request body"));
    }
    if (chunked) {
      if (auto [ec, n] = co_await stream.write_all(asio::buffer("\r\n", 2)); ec) {
        co_return failed(common::Error(ec.message()).context("send request body"));
      }
    }
    wait.sent();
  }
}

// The sending of a body beside the reading of its answer.
struct BodySending {
  explicit BodySending(asio::any_io_executor executor) : ended(std::move(executor)) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  bool done = false;
  BodySent sent;
  asio::steady_timer ended;  // cancelled when it is done
};

struct ReadOutcome {
  common::Status status;
  bool received = false;  // any byte of the answer arrived
  bool reusable = false;  // the answer ended by its own framing and the connection stays open
};

constexpr std::size_t kBodyPiece = 64 * 1024;
constexpr unsigned kMaxInterimAnswers = 16;

// What is left of a body framed by its length, 0 where none is announced.
// With the sanitizers GCC 12 takes the parser's own `return boost::none` for
// a read of uninitialised memory, inside the library, wherever it is inlined;
// the parser has no other way to tell, so the warning is off for this one call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::uint64_t length_left(const http::response_parser<http::buffer_body>& parser) {
  return parser.content_length_remaining().value_or(0);
}
#pragma GCC diagnostic pop

// Reads one response from `stream` with beast's parser fed by hand, handing
// the head and then each decoded body piece to `sink` as it comes, so no
// more than a piece of the body is ever held.
asio::awaitable<ReadOutcome> stream_response(ByteStream& stream, bool head_request, ResponseSink& sink,
                                             AnswerWait& wait) {
  ReadOutcome out;
  // Made afresh after an interim (1xx) answer: the final one follows it.
  std::optional<http::response_parser<http::buffer_body>> parsing;
  auto fresh_parser = [&] {
    parsing.emplace();
    parsing->body_limit(std::numeric_limits<std::uint64_t>::max());  // it streams through
    parsing->header_limit(kMaxHeaderListBytes);
    if (head_request) parsing->skip(true);
  };
  fresh_parser();
  unsigned interim = 0;
  std::string pending;  // received, not yet parsed (a head must be here whole)
  // Made once the head tells how much body comes, no larger than that, and
  // never zeroed: a small answer pays for neither a 64 KiB block nor its
  // clearing.
  std::unique_ptr<char[]> piece_bytes;
  asio::mutable_buffer piece;
  // Smaller reads keep the two sockets busy side by side on a bulk answer.
  std::array<char, 16 * 1024> read_bytes;
  const asio::mutable_buffer buffer(read_bytes.data(), read_bytes.size());
  bool head_sent = false;
  bool ended = false;
  bool relayed_whole = false;  // the body went around this process
  auto fail = [&](common::Error error) {
    out.status = std::move(error);
    return std::move(out);
  };
  for (;;) {
    boost::system::error_code ec;
    bool progress = false;
    if (!pending.empty() && !parsing->is_done()) {
      if (head_sent) {
        parsing->get().body().data = piece.data();
        parsing->get().body().size = piece.size();
      }
      const std::size_t used = parsing->put(asio::buffer(pending), ec);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) co_return fail(common::Error(ec.message()));
      pending.erase(0, used);
      progress = used > 0;
      if (head_sent) {
        const std::size_t produced = piece.size() - parsing->get().body().size;
        if (produced > 0) {
          if (auto sec = co_await sink.body(asio::buffer(piece.data(), produced))) {
            co_return fail(common::Error(sec.message()).context("forward response body"));
          }
        }
      }
    }
    if (parsing->is_header_done() && !head_sent) {
      const unsigned code = parsing->get().result_int();
      if (code >= 100 && code < 200 && code != 101) {
        // An interim answer (100, 102, 103 Early Hints) is dropped, never
        // taken for the final one: the client has the proxy's own 100
        // already, and the rest are hints it can do without. Only so many:
        // an origin that sends nothing else is not waited on for ever.
        if (++interim > kMaxInterimAnswers) co_return fail(common::Error("too many interim (1xx) answers"));
        fresh_parser();
        continue;
      }
      head_sent = true;
      wait.head_arrived();
      const auto length = parsing->content_length();
      const std::size_t piece_size = length ? std::clamp<std::uint64_t>(*length, 1, kBodyPiece) : kBodyPiece;
      piece_bytes = std::make_unique_for_overwrite<char[]>(piece_size);
      piece = asio::mutable_buffer(piece_bytes.get(), piece_size);
      const unsigned status = parsing->get().result_int();
      const bool has_body = !head_request && status >= 200 && status != 204 && status != 304;
      std::optional<std::uint64_t> announced;
      if (length) announced = *length;
      if (auto sec = co_await sink.head(parsing->get().base(), announced, has_body)) {
        co_return fail(common::Error(sec.message()).context("forward response head"));
      }
      continue;
    }
    if (parsing->is_done()) break;
    if (progress) continue;
    // The rest of a body framed by its length, from a plain TCP upstream:
    // the sink may have the kernel move it.
    if (head_sent && pending.empty() && !ended && !parsing->chunked()) {
      const std::uint64_t left = length_left(*parsing);
      std::string unread;
      auto* from = left > 0 ? stream.bare_tcp_socket(&unread) : nullptr;
      if (!unread.empty()) {
        pending = std::move(unread);
        continue;
      }
      if (from) {
        if (auto relayed = co_await sink.relay_body(*from, left)) {
          if (*relayed) co_return fail(common::Error(relayed->message()).context("forward response body"));
          relayed_whole = true;
          break;
        }
      }
    }
    if (ended) {
      // Nothing of an answer came (the parser would take that for a whole
      // answer without a head): the upstream failed before answering.
      if (!parsing->got_some()) co_return fail(common::Error("connection closed before an answer"));
      parsing->put_eof(ec);
      if (ec) co_return fail(common::Error(ec.message()));
      if (!parsing->is_done()) co_return fail(common::Error("connection closed before message completed"));
      break;
    }
    auto [rec, n] = co_await stream.read_some(buffer);
    if (n > 0) {
      pending.append(static_cast<const char*>(buffer.data()), n);
      out.received = true;
    }
    if (rec == asio::error::eof) {
      ended = true;
    } else if (rec) {
      co_return fail(common::Error(rec.message()));
    }
  }
  // All of the answer came: a client that leaves now costs the connection
  // its reuse (see client_left), not the answer.
  wait.answer_ended();
  if (auto sec = co_await sink.end()) co_return fail(common::Error(sec.message()).context("forward response end"));
  out.reusable = !ended && parsing->keep_alive() && !parsing->need_eof() && pending.empty() &&
                 parsing->get().result_int() != 101 && (parsing->is_done() || relayed_whole);
  co_return out;
}

// Idle HTTP/1.1 connections kept for the next request to the same origin by
// the same route. Bounded per origin and in all, and each dropped after a
// while: an origin closes idle connections itself, and a connection it
// closed is only found out when the next request fails on it. One pool per
// I/O context, as a service of it, so that its sockets go before the context
// that serves them.
class IdlePool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IdlePool(asio::execution_context& context) : asio::execution_context::service(context) {}

  static IdlePool& of(const asio::any_io_executor& ex) {
    return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    expiry_.reset();
    idle_.clear();
    kept_in_all_ -= total_;
    total_ = 0;
  }

  std::unique_ptr<ByteStream> take(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      Idle entry = std::move(it->second.back());
      it->second.pop_back();
      --total_;
      --kept_in_all_;
      // A connection with something to read (an end of stream, stray bytes)
      // holds no clean next response.
      if (now < entry.expires && !entry.stream->readable_now()) {
        if (it->second.empty()) idle_.erase(it);
        return std::move(entry.stream);
      }
      entry.stream->close();
    }
    if (it != idle_.end()) idle_.erase(it);
    return nullptr;
  }

  void give(const std::string& key, std::unique_ptr<ByteStream> stream, std::chrono::milliseconds keep,
            const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    drop_expired(now);
    auto& list = idle_[key];
    // Whether the origin closed it meanwhile is looked at when it is taken,
    // not here as well: one system call a request less. Every pool's kept
    // connections together hold descriptors that clients need as well
    // (request_bounds).
    bool room = list.size() < kIdlePerOrigin && total_ < kIdleTotal;
    if (room && kept_in_all_.fetch_add(1) >= request_bounds().kept_idle) {
      --kept_in_all_;
      room = false;
    }
    if (!room) {
      stream->close();
      if (list.empty()) idle_.erase(key);
      return;
    }
    list.push_back(Idle{std::move(stream), now + keep});
    ++total_;
    // Expired connections go on a timer of their own: no later request may
    // come to drop them.
    if (!expiry_) expiry_.emplace(ex);
    if (!expiry_armed_ || now + keep < expiry_->expiry()) arm_expiry(now + keep);
  }

 private:
  static constexpr std::size_t kIdlePerOrigin = 32;
  static constexpr std::size_t kIdleTotal = 128;
  struct Idle {
    std::unique_ptr<ByteStream> stream;
    std::chrono::steady_clock::time_point expires;
  };

  void drop_expired(std::chrono::steady_clock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now >= list.front().expires) {
        list.front().stream->close();
        list.pop_front();
        --total_;
        --kept_in_all_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  // Under mu_.
  void arm_expiry(std::chrono::steady_clock::time_point at) {
    expiry_armed_ = true;
    expiry_->expires_at(at);
    expiry_->async_wait([this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      std::lock_guard lock(mu_);
      expiry_armed_ = false;
      if (!expiry_) return;
      const auto now = std::chrono::steady_clock::now();
      drop_expired(now);
      // The next to expire is at the front of its list.
      std::optional<std::chrono::steady_clock::time_point> next;
      for (const auto& [key, list] : idle_) {
        if (!list.empty() && (!next || list.front().expires < *next)) next = list.front().expires;
      }
      if (next) arm_expiry(*next);
    });
  }

  std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
  std::size_t total_ = 0;
  // The connections all pools keep, across the workers' contexts.
  static inline std::atomic<std::size_t> kept_in_all_{0};
  std::optional<asio::steady_timer> expiry_;
  bool expiry_armed_ = false;
};

// Methods whose request may be sent again when a kept connection turns out
// to have been closed before it answered.
bool idempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::trace: return true;
    default: return false;
  }
}

class UnixSocketStream : public ByteStream {
 public:
  explicit UnixSocketStream(asio::local::stream_protocol::socket s) : socket_(std::move(s)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    auto n = co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    boost::system::error_code ec;
    auto n = co_await asio::async_write(socket_, buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  asio::awaitable<void> shutdown_send() override {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    co_return;
  }
  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

// The client TLS context of one dialer, looked up on its first secure
// connection in a process-wide list (a few root stores at most: the public
// one and the interception's): reading a whole root store takes far longer
// than a handshake, and each intercepted connection has a dialer of its own.
// The same store object is found by address; an equal copy by its text.
class ClientContextCache {
 public:
  explicit ClientContextCache(std::shared_ptr<const TlsRootStore> roots) : roots_(std::move(roots)) {}
  const TlsRootStore& roots() const { return *roots_; }
  common::Result<std::shared_ptr<asio::ssl::context>> get() {
    std::lock_guard lock(mu_);
    if (!ctx_) {
      static constexpr std::size_t kKept = 4;
      static std::mutex shared_mu;
      static std::vector<std::pair<std::shared_ptr<const TlsRootStore>, std::shared_ptr<asio::ssl::context>>> shared;
      std::lock_guard shared_lock(shared_mu);
      for (const auto& [store, ctx] : shared) {
        if (store.get() == roots_.get()) ctx_ = ctx;
      }
      for (const auto& [store, ctx] : shared) {
        if (!ctx_ && store->pem == roots_->pem) ctx_ = ctx;
      }
      if (!ctx_) {
        auto made = make_client_tls_context(*roots_);
        if (!made) return std::move(made).error();
        ctx_ = std::move(*made);
        if (shared.size() == kKept) shared.erase(shared.begin());
        shared.emplace_back(roots_, ctx_);
      }
    }
    return ctx_;
  }

 private:
  std::shared_ptr<const TlsRootStore> roots_;
  std::mutex mu_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

asio::awaitable<common::Result<UpstreamConnection>> secure_connection(tcp::socket socket, std::string host,
                                                                      ClientContextCache& contexts,
                                                                      CancelSignal* cancel) {
  auto ctx = contexts.get();
  if (!ctx) co_return std::move(ctx).error();
  auto tls = co_await tls_connect(*ctx, std::move(socket), host, cancel);
  if (!tls) co_return std::move(tls).error();
  UpstreamConnection conn;
  conn.h2 = negotiated_alpn(**tls) == "h2";
  conn.stream = make_tls_stream(std::move(*tls));
  co_return conn;
}

UpstreamDialer policy_dialer(NetworkProxyState state, std::shared_ptr<const TlsRootStore> roots) {
  auto contexts = std::make_shared<ClientContextCache>(std::move(roots));
  return [state, contexts](std::string host, std::uint16_t port, bool secure, std::optional<ProxyAddress> route,
                           CancelSignal* cancel) -> asio::awaitable<common::Result<UpstreamConnection>> {
    UpstreamConnection conn;
    if (route) {
      if (!secure) {
        auto to_proxy = co_await connect_to_upstream_proxy(*route, contexts->roots(), cancel);
        if (!to_proxy) co_return std::move(to_proxy).error();
        conn.stream = std::move(*to_proxy);
        conn.absolute_form = true;
        co_return conn;
      }
      // TLS to the target inside a tunnel: asio's TLS layer needs the TCP
      // socket itself, so such a tunnel is only opened through a plain proxy.
      if (route->scheme == "https") {
        co_return common::Error("TLS to a target through an https upstream proxy is not supported");
      }
      auto to_proxy = co_await connect_unchecked(route->host, route->port, UpstreamDeadlines{}.connect, cancel);
      if (!to_proxy) co_return std::move(to_proxy).error();
      auto tunnel = make_tcp_stream(std::move(*to_proxy));
      common::Result<std::string> opened = common::Error("not opened");
      {
        auto hook = CancelSignal::on_cancel(cancel, [&tunnel] { tunnel->close(); });
        opened = co_await http_connect_handshake(*tunnel, host, port);
      }
      if (given_up(cancel)) co_return common::Error("the tunnel was given up");
      if (!opened) co_return std::move(opened).error();
      if (!opened->empty()) co_return common::Error("upstream proxy sent data before the TLS handshake");
      auto socket = tunnel->take_tcp_socket();
      if (!socket) co_return common::Error("upstream proxy tunnel lost its socket");
      co_return co_await secure_connection(std::move(*socket), host, *contexts, cancel);
    }
    auto socket = co_await connect_with_policy(state, host, port, std::nullopt, cancel);
    if (!socket) co_return std::move(socket).error().error;
    if (!secure) {
      conn.stream = make_tcp_stream(std::move(*socket));
      co_return conn;
    }
    co_return co_await secure_connection(std::move(*socket), host, *contexts, cancel);
  };
}

}  // namespace

common::Result<ProxyAddress> parse_proxy_address_text(std::string_view text) {
  ProxyAddress out;
  std::string_view rest = text;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    std::string scheme(rest.substr(0, pos));
    if (scheme.empty()) return common::Error("empty scheme");
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.scheme = scheme;
    rest.remove_prefix(pos + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return common::Error("proxy address must not have a path");
    rest = rest.substr(0, slash);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return common::Error("invalid IPv6 host");
    host = rest.substr(1, close - 1);
    if (!parse_ipv6_literal(host)) return common::Error("invalid IPv6 host");
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("invalid port");
      port_text = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return common::Error("empty host");
  for (char c : host) {
    if (c == ' ' || c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x21) {
      return common::Error("invalid host");
    }
  }
  out.host = std::string(host);
  if (port_text) {
    if (port_text->empty() || port_text->size() > 5) return common::Error("invalid port");
    unsigned value = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return common::Error("invalid port");
      value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return common::Error("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  return out;
}

ProxyConfig ProxyConfig::from_env() {
  ProxyConfig c;
  c.http_upstream = read_pair("HTTP_PROXY", "http_proxy");
  c.https_upstream = read_pair("HTTPS_PROXY", "https_proxy");
  c.all_upstream = read_pair("ALL_PROXY", "all_proxy");
  return c;
}

std::optional<ProxyAddress> ProxyConfig::proxy_for_protocol(bool secure) const {
  if (secure) {
    if (https_upstream) return https_upstream;
    if (http_upstream) return http_upstream;
    return all_upstream;
  }
  if (http_upstream) return http_upstream;
  return all_upstream;
}

std::optional<ProxyAddress> ProxyConfig::proxy_for_target(std::string_view host, bool secure) const {
  // Any spelling of an address counts as that address. Four decimal parts
  // are their address's one spelling already: only other texts need the
  // whole normalisation.
  std::optional<ip::address> ip;
  if (auto v4 = parse_ipv4_literal(strip_brackets(host))) {
    ip = *v4;
  } else {
    ip = parse_ip_literal(zone_stripped(normalize_host(host)));
  }
  if (ip) {
    if (is_non_public_ip(*ip)) return std::nullopt;
  } else if (is_localhost_name(host)) {
    return std::nullopt;
  }
  return proxy_for_protocol(secure);
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

AnswerWait::AnswerWait(ByteStream& stream, ResponseSink& sink, std::chrono::milliseconds limit,
                       asio::any_io_executor executor)
    : stream_(stream), sink_(sink), limit_(limit), clock_(sink.answer_clock()) {
  if (!clock_) clock_ = &own_clock_.emplace(std::move(executor));
}

AnswerWait::~AnswerWait() {
  disarm();
  answer_ended();
}

void AnswerWait::arm() {
  flags_->armed = true;
  flags_->stream = &stream_;
  // The handler may run after this wait is gone (queued when it was
  // ended): it touches the stream only while its flag is still up. It
  // holds the flags alone, which a std::function keeps without an
  // allocation of its own.
  clock_->start(std::chrono::steady_clock::now() + limit_, [flags = flags_] {
    if (!flags->armed) return;
    flags->armed = false;
    flags->expired = true;
    flags->expired_sending = flags->sending;
    flags->stream->close();
  });
}

void AnswerWait::disarm() {
  if (!flags_->armed) return;
  flags_->armed = false;
  clock_->stop();
}

void AnswerWait::sending() {
  if (flags_->arrived || flags_->expired) return;
  flags_->sending = true;
  arm();
}

void AnswerWait::sent() {
  if (!flags_->sending) return;
  flags_->sending = false;
  disarm();
}

void AnswerWait::start() {
  if (flags_->arrived || flags_->expired) return;
  flags_->sending = false;
  arm();
  watch();
}

void AnswerWait::watch() {
  if (flags_->watching || flags_->ended) return;
  flags_->watching = true;
  flags_->stream = &stream_;
  sink_.watch_client([flags = flags_] {
    if (!flags->watching) return;
    flags->watching = false;
    flags->gone = true;
    flags->gone_answered = flags->arrived;
    flags->stream->close();
  });
}

void AnswerWait::head_arrived() {
  flags_->arrived = true;
  flags_->sending = false;
  disarm();
  // An origin that sends no more of the answer, nor takes more of the
  // body, holds the exchange no longer than its client stays.
  watch();
}

void AnswerWait::answer_ended() {
  flags_->ended = true;
  if (flags_->watching) {
    flags_->watching = false;
    sink_.stop_watching();
  }
}

std::optional<common::Error> AnswerWait::cut_short() const {
  if (flags_->gone && flags_->gone_answered) return common::Error("the client went away during the answer");
  if (flags_->gone) return common::Error("the client went away before the upstream answered");
  if (flags_->expired_sending) {
    return common::Error(fmt::format("the upstream took no more of the request body within {} ms", limit_.count()));
  }
  if (flags_->expired) {
    return common::Error(fmt::format("no answer head from the upstream within {} ms", limit_.count()));
  }
  return std::nullopt;
}

UpstreamClient build_upstream_http_client(ProxyConfig config, NetworkProxyState state,
                                          std::shared_ptr<const TlsRootStore> roots) {
  UpstreamClient client;
  client.config_ = std::move(config);
  client.answer_head_limit_ = state.upstream_deadlines().answer_head;
  client.kept_idle_ = state.upstream_deadlines().kept_idle;
  client.dialer_ = policy_dialer(std::move(state), std::move(roots));
  client.pooled_ = true;
  return client;
}

UpstreamClient UpstreamClient::direct(NetworkProxyState state) {
  return build_upstream_http_client({}, std::move(state), shared_default_root_store());
}

UpstreamClient UpstreamClient::from_env_proxy(NetworkProxyState state) {
  return build_upstream_http_client(ProxyConfig::from_env(), std::move(state), shared_default_root_store());
}

UpstreamClient UpstreamClient::from_env_proxy_with_tls_root_store(NetworkProxyState state, TlsRootStore roots) {
  return build_upstream_http_client(ProxyConfig::from_env(), std::move(state),
                                    std::make_shared<const TlsRootStore>(std::move(roots)));
}

UpstreamClient UpstreamClient::unix_socket(std::string path) {
  UpstreamClient client;
  auto shared_path = std::make_shared<const std::string>(std::move(path));
  client.dialer_ = [shared_path](std::string, std::uint16_t, bool, std::optional<ProxyAddress>,
                                 CancelSignal* cancel) -> asio::awaitable<common::Result<UpstreamConnection>> {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    {
      auto hook = CancelSignal::on_cancel(cancel, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
      });
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(*shared_path),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    if (given_up(cancel)) co_return common::Error("the dial was given up");
    if (ec) {
      co_return common::Error(ec.message())
          .context(fmt::format("failed to connect to unix socket {}", logging::escape(*shared_path)));
    }
    UpstreamConnection conn;
    conn.stream = std::make_unique<UnixSocketStream>(std::move(socket));
    co_return conn;
  };
  return client;
}

asio::awaitable<common::Result<Response>> UpstreamClient::serve(Request request, std::optional<RequestTarget> target,
                                                                RequestBodySource* body) const {
  CollectingSink collected;
  auto served = co_await serve_to(std::move(request), std::move(target), collected, body);
  if (!served) co_return std::move(served).error();
  co_return std::move(collected.response);
}

asio::awaitable<common::Status> UpstreamClient::serve_to(Request request, std::optional<RequestTarget> given,
                                                         ResponseSink& sink, RequestBodySource* body) const {
  // Whoever takes the answer may give the exchange up at any point: each
  // step below is then closed under it.
  CancelSignal* const cancel = sink.cancel_signal();
  if (given_up(cancel)) co_return common::Error("the request was given up");
  std::optional<RequestTarget> target = std::move(given);
  if (!target) {
    if (auto parsed = parse_request_target(request)) target = std::move(*parsed);
  }
  std::string shown = "<unknown>";
  std::optional<ProxyAddress> route;
  if (target) {
    shown = target_text(target->host, target->port);
    route = config_.proxy_for_target(target->host, target->secure());
  } else {
    route = config_.http_upstream ? config_.http_upstream : config_.all_upstream;
  }
  if (route) {
    logging::logf(logging::Level::Info, kUpstreamTarget,
                  "HTTP upstream route selected (target={}, route=upstream_proxy, proxy={})", logging::escape(shown),
                  route->authority());
  } else {
    logging::logf(logging::Level::Info, kUpstreamTarget, "HTTP upstream route selected (target={}, route=direct)",
                  logging::escape(shown));
  }

  auto start = std::chrono::steady_clock::now();
  std::string host = target ? target->host : std::string();
  std::uint16_t port = target ? target->port : 80;
  const bool secure = target && target->secure();
  if (!target && request.count(http::field::host)) { host = std::string(request[http::field::host]); }
  const bool head = request.method() == http::verb::head;
  const std::string uri(request.target());
  const std::string pool_key =
      fmt::format("{}|{}|{}", route ? route->authority() : std::string(), secure ? "s" : "p", target_text(host, port));
  const bool may_reuse = pooled_ && target && idempotent(request.method()) && body == nullptr;
  IdlePool& pool = IdlePool::of(co_await asio::this_coro::executor);

  std::optional<std::string> wire;  // the HTTP/1.1 form, made once, sent again on a retry
  common::Status response = common::Error("no response");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A kept connection first; when it turns out closed before a byte of the
    // answer came, once more on a fresh one.
    std::unique_ptr<ByteStream> kept = may_reuse && attempt == 0 ? pool.take(pool_key) : nullptr;
    const bool reused = kept != nullptr;
    common::Result<UpstreamConnection> conn = common::Error("not dialled");
    if (reused) {
      conn = UpstreamConnection{std::move(kept), false, route.has_value() && !secure};
    } else {
      conn = co_await dialer_(host, port, secure, route, cancel);
    }
    if (conn && given_up(cancel)) conn->stream->close();
    if (given_up(cancel)) co_return common::Error("the request was given up");
    if (!conn) {
      logging::logf(logging::Level::Warn, kUpstreamTarget, "HTTP upstream connection failed (target={}, elapsed_ms={})",
                    logging::escape(shown), elapsed_ms(start));
      co_return std::move(conn).error();
    }
    logging::logf(logging::Level::Info, kUpstreamTarget,
                  "HTTP upstream connection established (target={}, elapsed_ms={})", logging::escape(shown),
                  elapsed_ms(start));

    start = std::chrono::steady_clock::now();
    // Released before the connection may go to the pool.
    auto hook = CancelSignal::on_cancel(cancel, [stream = conn->stream.get()] { stream->close(); });
    if (conn->h2) {
      // Named first: GCC 12 destroys a conditional's temporary argument of a
      // coroutine twice.
      std::string scheme = target ? target->scheme : std::string("https");
      std::string authority = target ? target_text(target->host, target->port) : host;
      response = co_await h2_exchange(*conn->stream, std::move(request), std::move(scheme), std::move(authority), head,
                                      sink, body, answer_head_limit_);
      conn->stream->close();
      break;
    }
    if (!wire) {
      // A request that arrived over HTTP/2 (inside an intercepted tunnel)
      // still goes out as HTTP/1.1 on this connection.
      request.version(11);
      if (!conn->absolute_form && target && target->absolute_form) request.target(target->origin_form);
      if (!request.count(http::field::host) && target) {
        request.set(http::field::host,
                    target->port == default_port_for_scheme(target->scheme)
                        ? (target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host)
                        : target_text(target->host, target->port));
      }
      if (body) {
        request.erase(http::field::content_length);
        request.erase(http::field::transfer_encoding);
        request.body().clear();
        if (auto length = body->length()) {
          request.content_length(*length);
        } else {
          request.set(http::field::transfer_encoding, "chunked");
        }
        wire = wire_head(request);
      } else {
        // Framed by its length now, so the body follows the head as it is.
        request.prepare_payload();
        wire = wire_head(request);
        *wire += request.body();
      }
    }
    ReadOutcome outcome;
    std::optional<common::Error> cut;
    auto [wec, written] = co_await conn->stream->write_all(asio::buffer(*wire));
    if (wec) {
      outcome.status = common::Error(wec.message());
    } else if (!body) {
      AnswerWait wait(*conn->stream, sink, answer_head_limit_, co_await asio::this_coro::executor);
      wait.start();
      outcome = co_await stream_response(*conn->stream, head, sink, wait);
      if (wait.client_left()) outcome.reusable = false;
      cut = wait.cut_short();
    } else {
      // The answer is read while the body goes out: an origin may answer
      // (a refusal, a redirect) before it has read the body, and then
      // may read no more of it. Its answer goes to the client; the rest of
      // the body does not go out, and the connection is not kept. The
      // upstream has the deadline to take each piece of the body, and
      // then to answer once the whole body is out.
      const auto executor = co_await asio::this_coro::executor;
      AnswerWait wait(*conn->stream, sink, answer_head_limit_, executor);
      auto sending = std::make_shared<BodySending>(executor);
      ByteStream& upstream = *conn->stream;
      const bool chunked = !body->length();
      asio::co_spawn(
          executor,
          [sending, &upstream, body, &wait, chunked]() -> asio::awaitable<void> {
            sending->sent = co_await send_body(upstream, *body, chunked, wait);
            sending->done = true;
            if (sending->sent.from_client) {
              // Nothing more can be sent: the answer is not waited for.
              upstream.close();
            } else {
              wait.start();
            }
            sending->ended.cancel();
          },
          asio::detached);
      outcome = co_await stream_response(upstream, head, sink, wait);
      if (!sending->done) {
        // Answered before the body was out: the body's sending ends with
        // the connection, whatever it waits on upstream.
        upstream.close();
        outcome.reusable = false;
        while (!sending->done) {
          boost::system::error_code ignored;
          co_await sending->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
      }
      if (!sending->sent.whole || wait.client_left()) outcome.reusable = false;
      if (!outcome.status && !sending->sent.status && (sending->sent.from_client || !outcome.received)) {
        outcome.status = std::move(sending->sent.status);
      }
      cut = wait.cut_short();
    }
    hook = CancelSignal::Hook();
    if (given_up(cancel)) {
      conn->stream->close();
      response = common::Error("the request was given up");
      break;
    }
    if (cut && !outcome.status) {
      conn->stream->close();
      response = std::move(*cut);
      break;
    }
    if (!outcome.status && reused && !outcome.received) {
      conn->stream->close();
      continue;
    }
    response = std::move(outcome.status);
    if (response && outcome.reusable && pooled_ && target) {
      pool.give(pool_key, std::move(conn->stream), kept_idle_, co_await asio::this_coro::executor);
    } else {
      conn->stream->close();
    }
    break;
  }
  if (!response) {
    logging::logf(logging::Level::Warn, kUpstreamTarget,
                  "HTTP upstream response headers failed (target={}, elapsed_ms={})", logging::escape(shown),
                  elapsed_ms(start));
    co_return std::move(response).error().context(
        fmt::format("http request failure for uri: {}", logging::redact_url(uri)));
  }
  logging::logf(logging::Level::Info, kUpstreamTarget,
                "HTTP upstream response headers received (target={}, elapsed_ms={})", logging::escape(shown),
                elapsed_ms(start));
  co_return common::Status{};
}

asio::awaitable<common::Result<std::string>> http_connect_handshake(ByteStream& stream, std::string_view host,
                                                                    std::uint16_t port) {
  const std::string authority = target_text(host, port);
  const std::string wire = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
  auto [wec, written] = co_await stream.write_all(asio::buffer(wire));
  if (wec) co_return common::Error(wec.message()).context("send CONNECT to upstream proxy");
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  std::string pending;
  std::array<char, 4096> buffer;
  while (!parser.is_header_done()) {
    auto [rec, n] = co_await stream.read_some(asio::buffer(buffer));
    if (n > 0) pending.append(buffer.data(), n);
    if (rec) co_return common::Error(rec.message()).context("read CONNECT answer from upstream proxy");
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(pending), ec);
    if (ec && ec != http::error::need_more) {
      co_return common::Error(ec.message()).context("read CONNECT answer from upstream proxy");
    }
    pending.erase(0, used);
  }
  const unsigned status = parser.get().result_int();
  if (status != 200) { co_return common::Error(fmt::format("upstream proxy answered CONNECT with status {}", status)); }
  co_return pending;
}

asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> connect_to_upstream_proxy(const ProxyAddress& proxy,
                                                                                       const TlsRootStore& roots,
                                                                                       CancelSignal* cancel) {
  auto socket = co_await connect_unchecked(proxy.host, proxy.port, UpstreamDeadlines{}.connect, cancel);
  if (!socket) co_return std::move(socket).error();
  if (proxy.scheme != "https") co_return make_tcp_stream(std::move(*socket));
  // Our CONNECT and forwarding speak HTTP/1.1 to the proxy.
  auto ctx = make_client_tls_context(roots, AlpnOffer::Http11Only);
  if (!ctx) co_return std::move(ctx).error();
  auto tls = co_await tls_connect(*ctx, std::move(*socket), proxy.host, cancel);
  if (!tls) co_return std::move(tls).error();
  co_return make_tls_stream(std::move(*tls));
}

}  // namespace quillet::network_proxy
