#include "quillet-network-proxy/src/upstream/h2_client.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/beast/core/string.hpp>

#include "common/url/url.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Exchange {
  std::string body_out;
  std::size_t body_sent = 0;
  std::int32_t stream_id = -1;
  Response response;
  bool status_seen = false;
  bool closed = false;
  std::uint32_t close_error = 0;
};

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (frame->hd.stream_id != ex->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    unsigned status = 0;
    for (char c : v) status = status * 10 + unsigned(c - '0');
    // Informational heads are skipped; the final one wins.
    if (status >= 200) {
      ex->response.result(status);
      ex->status_seen = true;
    }
    return 0;
  }
  if (!n.empty() && n.front() == ':') return 0;
  ex->response.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
            void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (stream_id == ex->stream_id) ex->response.body().append(reinterpret_cast<const char*>(data), len);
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
  std::memcpy(buf, ex->body_out.data() + ex->body_sent, n);
  ex->body_sent += n;
  if (ex->body_sent == ex->body_out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

bool is_connection_specific(std::string_view view) {
  const boost::beast::string_view name(view.data(), view.size());
  return boost::beast::iequals(name, "connection") || boost::beast::iequals(name, "keep-alive") ||
         boost::beast::iequals(name, "proxy-connection") || boost::beast::iequals(name, "transfer-encoding") ||
         boost::beast::iequals(name, "upgrade") || boost::beast::iequals(name, "host") ||
         boost::beast::iequals(name, "te");
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

asio::awaitable<common::Result<Response>> h2_exchange(ByteStream& stream, Request request, std::string scheme,
                                                      std::string authority) {
  Exchange ex;
  ex.response.version(11);  // relayed to HTTP/1.1 clients
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &ex);
  nghttp2_session_callbacks_del(callbacks);
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> guard(session, nghttp2_session_del);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::string path = std::string(request.target());
  if (auto parsed = url::parse(path)) {
    path = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) path += "?" + *parsed->query;
  }
  if (request.count(http::field::host)) authority = std::string(request[http::field::host]);
  std::vector<std::pair<std::string, std::string>> pairs = {{":method", std::string(request.method_string())},
                                                            {":scheme", scheme},
                                                            {":path", path},
                                                            {":authority", authority}};
  for (const auto& field : request) {
    std::string name(field.name_string());
    if (is_connection_specific(name)) continue;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pairs.emplace_back(std::move(name), std::string(field.value()));
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : pairs) nva.push_back(nv(n, v));
  ex.body_out = std::move(request.body());
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  ex.stream_id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                        ex.body_out.empty() ? nullptr : &provider, nullptr);
  if (ex.stream_id < 0) co_return common::Error(nghttp2_strerror(ex.stream_id));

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
    auto [rec, n] = co_await stream.read_some(asio::buffer(buffer));
    if (n > 0) {
      const ssize_t used = nghttp2_session_mem_recv(session, buffer.data(), n);
      if (used < 0) co_return common::Error(nghttp2_strerror(static_cast<int>(used)));
    }
    if (ex.closed) break;
    if (rec) co_return common::Error(rec.message());
  }
  if (ex.close_error != 0 || !ex.status_seen) {
    co_return common::Error(fmt::format("HTTP/2 stream closed with error {}", nghttp2_http2_strerror(ex.close_error)));
  }
  ex.response.prepare_payload();
  co_return std::move(ex.response);
}

}  // namespace quillet::network_proxy
