#include "quillet-network-proxy/src/http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "quillet-network-proxy/src/http/hop_by_hop.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void prepare_request_parser(RequestParser& parser) {
  parser.header_limit(kMaxHeaderListBytes);
  // No limit of ours (not boost::none, which this Beast version takes as
  // smaller than any length).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool expects_continue(const Request& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

RequestHead take_request_head(RequestParser& parser) {
  RequestHead head{Request(std::move(parser.get().base()))};
  head.expect_continue = expects_continue(head.request);
  head.request.erase(http::field::expect);
  return head;
}

asio::awaitable<boost::system::error_code> ClientResponseSink::head(http::response_header<>& head,
                                                                    std::optional<std::uint64_t> length,
                                                                    bool has_body) {
  remove_hop_by_hop_response_headers(head);
  if (has_body) {
    if (length) {
      head.set(http::field::content_length, std::to_string(*length));
    } else if (version_ >= 11) {
      head.set(http::field::transfer_encoding, "chunked");
      chunked_ = true;
    } else {
      keep_alive_ = false;  // the end of the connection ends the body
    }
  }
  http::response<http::empty_body> message(std::move(head));
  message.keep_alive(keep_alive_);
  // Kept until the first piece of the body (or the end), so that a small
  // answer leaves in one segment instead of waiting on Nagle's algorithm.
  pending_head_ = wire_head(message.base());
  started_ = true;
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> ClientResponseSink::write(asio::const_buffer piece, bool last) {
  std::string framing;
  if (chunked_ && piece.size() > 0) framing = fmt::format("{:x}\r\n", piece.size());
  const std::string_view trailer = !chunked_ ? "" : last ? (piece.size() > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n") : "\r\n";
  const std::array<asio::const_buffer, 4> parts{asio::buffer(pending_head_), asio::buffer(framing), piece,
                                                asio::buffer(trailer.data(), trailer.size())};
  boost::system::error_code ec;
  if (socket_) {
    co_await asio::async_write(*socket_, parts, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    joined_.clear();
    for (const auto& part : parts) joined_.append(static_cast<const char*>(part.data()), part.size());
    ec = (co_await stream_->write_all(asio::buffer(joined_))).first;
  }
  pending_head_.clear();
  if (ec) failed_ = true;
  co_return ec;
}

asio::awaitable<boost::system::error_code> ClientResponseSink::body(asio::const_buffer piece) {
  if (head_request_ || piece.size() == 0) co_return boost::system::error_code{};
  co_return co_await write(piece, false);
}

asio::awaitable<std::optional<boost::system::error_code>> ClientResponseSink::relay_body(tcp::socket& from,
                                                                                         std::uint64_t length) {
  if (!socket_ || chunked_ || head_request_) co_return std::nullopt;
  // The head first, then the bytes around this process.
  auto ec = co_await write({}, false);
  if (!ec) ec = co_await splice_exactly(from, *socket_, length);
  if (ec) failed_ = true;
  co_return ec;
}

asio::awaitable<boost::system::error_code> ClientResponseSink::end() {
  auto ec = co_await write({}, true);
  finished_ = !ec;
  co_return ec;
}

namespace {

// Peeks, never reads: what the client sends next belongs to its next request.
void await_client_gone(tcp::socket& socket, std::shared_ptr<ClientResponseSink::Watch> watch) {
  socket.async_wait(tcp::socket::wait_read, [&socket, watch](boost::system::error_code ec) {
    // After a stop, or with the socket closed, the socket is not touched.
    if (ec || !watch->active) return;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      await_client_gone(socket, std::move(watch));
      return;
    }
    watch->active = false;
    auto gone = std::move(watch->gone);
    if (gone) gone();
  });
}

}  // namespace

void ClientResponseSink::watch_client(std::function<void()> gone) {
  if (!socket_) return;
  stop_watching();
  watch_ = std::make_shared<Watch>();
  watch_->gone = std::move(gone);
  await_client_gone(*socket_, watch_);
}

void ClientResponseSink::stop_watching() {
  if (!watch_) return;
  // A wait still pending ends by itself at the next byte or the close.
  watch_->active = false;
  watch_->gone = nullptr;
  watch_.reset();
}

std::optional<std::uint64_t> ClientBodySource::length() const {
  if (auto length = parser_.content_length()) return *length;
  return std::nullopt;
}

asio::awaitable<IoResult> ClientBodySource::read_some(asio::mutable_buffer buffer) {
  if (stream_) co_return co_await stream_->read_some(buffer);
  boost::system::error_code ec;
  const std::size_t n = co_await socket_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> ClientBodySource::write_all(asio::const_buffer buffer) {
  if (stream_) co_return co_await stream_->write_all(buffer);
  boost::system::error_code ec;
  const std::size_t n = co_await asio::async_write(*socket_, buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_return IoResult{ec, n};
}

asio::awaitable<common::Result<asio::const_buffer>> ClientBodySource::next() {
  using Out = common::Result<asio::const_buffer>;
  constexpr std::size_t kPiece = 64 * 1024;
  if (!invited() && !parser_.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    continued_ = true;
    if (auto [ec, n] = co_await write_all(asio::buffer(kContinue)); ec) {
      co_return Out(common::Error(ec.message()).context("send 100 Continue"));
    }
  }
  // Never zeroed: the parser writes every byte that is read back.
  if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kPiece);
  while (!parser_.is_done()) {
    if (buffer_.size() > 0) {
      parser_.get().body().data = piece_.get();
      parser_.get().body().size = kPiece;
      boost::system::error_code ec;
      const std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) co_return Out(common::Error(ec.message()).context("read request body"));
      const std::size_t produced = kPiece - parser_.get().body().size;
      if (produced > 0) co_return Out(asio::const_buffer(piece_.get(), produced));
      if (parser_.is_done()) break;
      if (used > 0) continue;
    }
    auto [ec, n] = co_await read_some(buffer_.prepare(kPiece));
    if (ec == asio::error::eof) co_return Out(common::Error("the client ended its request body early"));
    if (ec) co_return Out(common::Error(ec.message()).context("read request body"));
    buffer_.commit(n);
  }
  co_return Out(asio::const_buffer());
}

asio::awaitable<bool> skip_unread_body(ClientBodySource& body) {
  constexpr std::uint64_t kSkippable = 1 << 20;
  if (!body.invited()) co_return false;
  if (auto length = body.length(); length && *length > kSkippable) co_return false;
  std::uint64_t skipped = 0;
  while (!body.finished()) {
    auto piece = co_await body.next();
    if (!piece) co_return false;
    skipped += piece->size();
    if (skipped > kSkippable) co_return false;
  }
  co_return true;
}

}  // namespace quillet::network_proxy
