#include "quillet-network-proxy/src/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "quillet-network-proxy/src/http/hop_by_hop.hpp"
#include "quillet-network-proxy/src/http/responses.hpp"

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

boost::system::error_code RequestHeadScan::scan(std::string_view bytes) {
  for (std::size_t i = scanned_; i < bytes.size() && !ended_; ++i) {
    if (bytes[i] != '\n') continue;
    if (i == 0 || bytes[i - 1] != '\r') return http::error::bad_line_ending;
    const std::string_view line = bytes.substr(line_start_, i - 1 - line_start_);
    line_start_ = i + 1;
    if (!request_line_seen_) {
      // Empty lines before the request line are passed over, as the parser does.
      if (line.empty()) continue;
      request_line_seen_ = true;
      // "METHOD SP target SP HTTP/x.y": HTTP/0.9 has no version.
      const auto first = line.find(' ');
      const auto last = line.rfind(' ');
      const std::string_view version = last == std::string_view::npos ? line : line.substr(last + 1);
      if (first == std::string_view::npos || first == last || first == 0 || last == first + 1 || version.size() != 8 ||
          !version.starts_with("HTTP/")) {
        return http::error::bad_version;
      }
    } else if (line.empty()) {
      ended_ = true;
    }
  }
  scanned_ = bytes.size();
  return {};
}

boost::system::error_code put_request_head(RequestParser& parser, beast::flat_buffer& buffer, RequestHeadScan& scan) {
  if (buffer.size() == 0) return {};
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (auto ec = scan.scan(bytes)) return ec;
  boost::system::error_code ec;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) ec = {};
  return ec;
}

std::optional<Response> malformed_head_answer(const boost::system::error_code& ec) {
  static const auto& parse_errors = boost::system::error_code(http::error::bad_method).category();
  if (ec.category() != parse_errors || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  Response answer = ec == http::error::header_limit ? text_response(431, "request header fields too large")
                                                    : text_response(400, "malformed request");
  answer.keep_alive(false);
  answer.prepare_payload();
  return answer;
}

std::optional<Response> unframeable_request_answer(const RequestParser& parser) {
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
  // Every field's list as one, each coding as written: `chunked;x` is no
  // `chunked` (the parser would not take it for one either).
  std::vector<std::string_view> codings;
  const auto fields = head.equal_range(http::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  std::size_t chunked = 0;
  auto is_chunked = [](std::string_view coding) { return beast::iequals(bsv(coding), "chunked"); };
  for (auto coding : codings) chunked += is_chunked(coding) ? 1 : 0;
  const bool ends_chunked = !codings.empty() && is_chunked(codings.back());
  unsigned status = 0;
  if (head.version() < 11 || head.find(http::field::content_length) != head.end() || !ends_chunked || chunked != 1 ||
      !parser.chunked()) {
    status = 400;
  } else if (codings.size() > 1) {
    status = 501;
  }
  if (status == 0) return std::nullopt;
  Response answer = text_response(status, status == 400 ? "malformed request" : "transfer coding not implemented");
  answer.keep_alive(false);
  answer.prepare_payload();
  return answer;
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

void ClientResponseSink::watch_client(std::function<void()> gone) {
  watch_.stop();
  if (!watched_ || !watched_->is_open()) return;
  watch_.start(*watched_, std::move(gone));
}

void ClientResponseSink::stop_watching() { watch_.stop(); }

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
