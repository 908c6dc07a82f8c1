#include "quillet-network-proxy/src/upstream/h2_client.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

#include "common/url/url.hpp"
#include "quillet-network-proxy/src/http/hop_by_hop.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Exchange {
  std::string body_out;  // taken from the request, or the source's current piece
  std::size_t body_sent = 0;
  RequestBodySource* source = nullptr;
  bool source_ended = false;
  bool deferred = false;  // the provider waits for the source's next piece
  std::int32_t stream_id = -1;
  Response response;
  bool informational = false;  // the header block being read is a 1xx one
  bool status_seen = false;
  bool head_ready = false;  // the final head is complete
  std::size_t head_bytes = 0;
  std::size_t head_fields = 0;
  bool head_too_large = false;
  std::string received;  // body bytes not yet passed on
  bool closed = false;
  std::uint32_t close_error = 0;
};

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (frame->hd.stream_id != ex->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
  // Trailers come after the head went out: there is no place for them.
  if (ex->head_ready) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // A few bytes of HPACK can stand for any number of fields: past the
  // bound the stream is reset and nothing more is kept.
  ex->head_bytes += namelen + valuelen + 32;
  if (++ex->head_fields > kMaxHeaderFields || ex->head_bytes > kMaxHeaderListBytes) {
    ex->head_too_large = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (n == ":status") {
    unsigned status = 0;
    for (char c : v) status = status * 10 + unsigned(c - '0');
    // Informational heads are skipped with their fields; the final one wins.
    ex->informational = status < 200;
    if (status >= 200) {
      ex->response.result(status);
      ex->status_seen = true;
    }
    return 0;
  }
  if (ex->informational || (!n.empty() && n.front() == ':')) return 0;
  ex->response.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
            void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (stream_id == ex->stream_id) ex->received.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (frame->hd.stream_id == ex->stream_id && frame->hd.type == NGHTTP2_HEADERS && ex->status_seen) {
    ex->head_ready = true;
  }
  return 0;
}

int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (stream_id == ex->stream_id) {
    ex->closed = true;
    ex->close_error = error_code;
  }
  return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source*, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = std::min(length, ex->body_out.size() - ex->body_sent);
  if (n == 0 && ex->source && !ex->source_ended) {
    ex->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, ex->body_out.data() + ex->body_sent, n);
  ex->body_sent += n;
  if (ex->body_sent == ex->body_out.size() && (!ex->source || ex->source_ended)) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Passes on what has arrived: the head once complete, then the body so far.
asio::awaitable<common::Status> forward_received(Exchange& ex, bool head_request, bool& head_sent, ResponseSink& sink) {
  if (!head_sent && ex.head_ready) {
    head_sent = true;
    const unsigned status = ex.response.result_int();
    const bool has_body = !head_request && status >= 200 && status != 204 && status != 304;
    std::optional<std::uint64_t> length;
    if (auto it = ex.response.find(http::field::content_length); it != ex.response.end()) {
      std::uint64_t value = 0;
      bool digits = !it->value().empty();
      for (char c : it->value()) {
        if (c < '0' || c > '9' || value > (std::uint64_t(1) << 60)) digits = false;
        value = value * 10 + unsigned(c - '0');
      }
      if (digits) length = value;
    }
    if (auto ec = co_await sink.head(ex.response.base(), length, has_body)) {
      co_return common::Error(ec.message()).context("forward response head");
    }
  }
  if (head_sent && !ex.received.empty()) {
    auto ec = co_await sink.body(asio::buffer(ex.received));
    ex.received.clear();
    if (ec) co_return common::Error(ec.message()).context("forward response body");
  }
  co_return common::Status{};
}

}  // namespace

asio::awaitable<common::Status> h2_exchange(ByteStream& stream, Request request, std::string scheme,
                                            std::string authority, bool head_request, ResponseSink& sink,
                                            RequestBodySource* body, std::chrono::milliseconds head_limit) {
  Exchange ex;
  ex.response.version(11);  // relayed to HTTP/1.1 clients
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &ex);
  nghttp2_session_callbacks_del(callbacks);
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> guard(session, nghttp2_session_del);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

  std::string path = std::string(request.target());
  if (auto parsed = url::parse(path)) {
    path = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) path += "?" + *parsed->query;
  }
  if (request.count(http::field::host)) authority = std::string(request[http::field::host]);
  if (body) {
    request.erase(http::field::content_length);
    if (auto length = body->length()) request.content_length(*length);
  }
  std::vector<std::pair<std::string, std::string>> pairs = {{":method", std::string(request.method_string())},
                                                            {":scheme", scheme},
                                                            {":path", path},
                                                            {":authority", authority}};
  for (const auto& field : request) {
    // Host went into :authority above.
    if (field.name() == http::field::host) continue;
    std::string name(field.name_string());
    if (is_http2_connection_specific(name)) continue;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pairs.emplace_back(std::move(name), std::string(field.value()));
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : pairs) nva.push_back(nv(n, v));
  if (body) {
    ex.source = body;
  } else {
    ex.body_out = std::move(request.body());
  }
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  const bool has_request_body = body ? body->length() != std::uint64_t(0) : !ex.body_out.empty();
  ex.stream_id =
      nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), has_request_body ? &provider : nullptr, nullptr);
  if (ex.stream_id < 0) co_return common::Error(nghttp2_strerror(ex.stream_id));

  bool head_sent = false;
  AnswerWait wait(stream, sink, head_limit, co_await asio::this_coro::executor);
  bool waiting = false;
  // Once the stream was closed under it, the exchange reports why.
  auto failed = [&](common::Error error) -> common::Status {
    if (auto cut = wait.cut_short()) return std::move(*cut);
    return error;
  };
  std::array<std::uint8_t, 16 * 1024> buffer;
  for (;;) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) co_return common::Error(nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      auto [wec, written] = co_await stream.write_all(asio::buffer(data, static_cast<std::size_t>(n)));
      if (wec) co_return common::Error(wec.message());
    }
    if (ex.closed) break;
    if (ex.deferred) {
      // The request body's next piece, before the server is read again: a
      // server may wait for the whole body before it answers. The server
      // took the last one; it has the deadline to take this one (its
      // window, its socket), none while the client sends it.
      wait.sent();
      auto piece = co_await ex.source->next();
      if (!piece) co_return std::move(piece).error().context("read request body");
      ex.body_out.assign(static_cast<const char*>(piece->data()), piece->size());
      ex.body_sent = 0;
      ex.source_ended = piece->size() == 0;
      ex.deferred = false;
      wait.sending();
      nghttp2_session_resume_data(session, ex.stream_id);
      continue;
    }
    if (!waiting && !head_sent && (!ex.source || ex.source_ended)) {
      waiting = true;
      wait.start();
    }
    auto [rec, n] = co_await stream.read_some(asio::buffer(buffer));
    if (n > 0) {
      const ssize_t used = nghttp2_session_mem_recv(session, buffer.data(), n);
      if (used < 0) co_return common::Error(nghttp2_strerror(static_cast<int>(used)));
    }
    auto forwarded = co_await forward_received(ex, head_request, head_sent, sink);
    if (!forwarded) co_return std::move(forwarded).error();
    if (head_sent) wait.head_arrived();
    if (ex.closed) break;
    if (rec) co_return failed(common::Error(rec.message()));
  }
  wait.answer_ended();
  if (ex.head_too_large) co_return common::Error("the upstream's answer head is too large");
  if (ex.close_error != 0 || !ex.status_seen) {
    co_return common::Error(fmt::format("HTTP/2 stream closed with error {}", nghttp2_http2_strerror(ex.close_error)));
  }
  ex.head_ready = true;
  auto forwarded = co_await forward_received(ex, head_request, head_sent, sink);
  if (!forwarded) co_return std::move(forwarded).error();
  if (auto ec = co_await sink.end()) co_return common::Error(ec.message()).context("forward response end");
  co_return common::Status{};
}

}  // namespace quillet::network_proxy
