#include "quillet-network-proxy/src/frontends/attribution.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text/utf8.hpp"
#include "quillet-network-proxy/src/transport/read_deadline.hpp"
#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::array<unsigned char, 8> kMagic = {0x00, 'Q', 'L', 'T', 'P', 'X', 'Y', '1'};

IoError io_error(std::errc kind, std::string message, bool eof = false) {
  return IoError{kind, std::move(message), eof};
}

asio::awaitable<error_code> read_exact(tcp::socket& socket, asio::mutable_buffer buffer) {
  error_code ec;
  co_await asio::async_read(socket, buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Looks at the first byte without taking it: a frame starts with 0x00,
// anything else belongs to the front end's own protocol.
asio::awaitable<common::Result<unsigned char, IoError>> peek_first_byte(tcp::socket& socket,
                                                                        std::chrono::steady_clock::duration limit) {
  using Out = common::Result<unsigned char, IoError>;
  ReadDeadline deadline(socket, limit);
  unsigned char first = 0;
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expired()) co_return Out(io_error(std::errc::timed_out, "network proxy client sent nothing in time"));
    if (ec) co_return Out(io_error(std::errc::io_error, ec.message()));
    const std::size_t n = socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return Out(io_error(std::errc::io_error, "empty proxy connection", true));
    }
    if (ec) co_return Out(io_error(std::errc::io_error, ec.message()));
    co_return first;
  }
}

bool valid_token_length(std::size_t length) { return length != 0 && length <= kMaxAttributionTokenLength; }

}  // namespace

std::optional<DatagramFrame> datagram_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagic.size() + 2 || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
  const std::size_t len = (std::size_t(bytes[8]) << 8) | bytes[9];
  if (!valid_token_length(len) || bytes.size() < 10 + len) return std::nullopt;
  const std::string_view token(reinterpret_cast<const char*>(bytes.data() + 10), len);
  if (!utf8::valid(token)) return std::nullopt;
  return DatagramFrame{token, 10 + len};
}

asio::awaitable<common::Result<std::optional<std::string>, IoError>> read_attribution_frame(tcp::socket& socket,
                                                                                            ClientDeadlines deadlines) {
  using Out = common::Result<std::optional<std::string>, IoError>;
  auto first = co_await peek_first_byte(socket, deadlines.handshake);
  if (!first) co_return Out(std::move(first).error());
  if (*first != 0x00) co_return Out(std::optional<std::string>());

  ReadDeadline deadline(socket, deadlines.frame);
  auto failed = [&](error_code ec) -> IoError {
    if (deadline.expired()) return io_error(std::errc::timed_out, "network proxy attribution frame timed out");
    if (ec == asio::error::eof) return io_error(std::errc::io_error, "early eof", true);
    return io_error(std::errc::io_error, ec.message());
  };

  std::array<unsigned char, 8> head{};
  if (auto ec = co_await read_exact(socket, asio::buffer(head))) co_return Out(failed(ec));
  if (head != kMagic) {
    co_return Out(io_error(std::errc::invalid_argument, "invalid network proxy attribution frame"));
  }
  std::array<unsigned char, 2> len_bytes{};
  if (auto ec = co_await read_exact(socket, asio::buffer(len_bytes))) co_return Out(failed(ec));
  const std::size_t len = (std::size_t(len_bytes[0]) << 8) | len_bytes[1];
  if (!valid_token_length(len)) {
    co_return Out(io_error(std::errc::invalid_argument, "invalid network proxy attribution token length"));
  }
  std::string token(len, '\0');
  if (auto ec = co_await read_exact(socket, asio::buffer(token))) co_return Out(failed(ec));
  if (!utf8::valid(token)) {
    co_return Out(io_error(std::errc::invalid_argument, "network proxy attribution token is not UTF-8"));
  }
  co_return Out(std::optional<std::string>(std::move(token)));
}

asio::awaitable<common::Result<ConnectionContext, IoError>> attribute_connection(
    const NetworkProxyState& base, const std::optional<std::string>& listener_environment, tcp::socket& socket,
    ClientDeadlines deadlines) {
  using Out = common::Result<ConnectionContext, IoError>;
  auto frame = co_await read_attribution_frame(socket, deadlines);
  if (!frame) co_return Out(std::move(frame).error());
  NetworkProxyState chosen = base;
  if (frame->has_value()) {
    auto view = base.for_execution_token(**frame);
    if (!view) { co_return Out(io_error(std::errc::permission_denied, "unknown network proxy attribution token")); }
    chosen = std::move(*view);
  }
  if (listener_environment && chosen.execution_environment() &&
      *chosen.execution_environment() != *listener_environment) {
    co_return Out(io_error(std::errc::permission_denied, "network proxy attribution environment mismatch"));
  }
  ConnectionContext context;
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    context.peer = peer;
    // Its name lookups wait behind its own alone, and its requests in work
    // are its own (an IPv4 client of a dual-stack listener is the same
    // client as over IPv4).
    chosen = chosen.for_client(plain_address(peer.address()).to_string());
  }
  context.state = std::make_shared<const NetworkProxyState>(std::move(chosen));
  co_return Out(std::move(context));
}

std::shared_ptr<ExecutionScope> ExecutionScope::create(NetworkProxyState state, std::string environment_name,
                                                       std::string execution_id, std::string attribution_token) {
  state.register_execution_token(attribution_token, environment_name, execution_id);
  return std::shared_ptr<ExecutionScope>(new ExecutionScope(std::move(state), std::move(environment_name),
                                                            std::move(execution_id), std::move(attribution_token)));
}

ExecutionScope::ExecutionScope(NetworkProxyState state, std::string environment_name, std::string execution_id,
                               std::string attribution_token)
    : environment_name_(std::move(environment_name)),
      execution_id_(std::move(execution_id)),
      attribution_token_(std::move(attribution_token)),
      state_(std::move(state)) {}

ExecutionScope::~ExecutionScope() { state_.remove_execution_token(attribution_token_); }

}  // namespace quillet::network_proxy
