#include "quillet-network-proxy/src/http/message.hpp"

#include <boost/asio/buffer.hpp>

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

template <typename Writer>
std::string joined(const Writer& writer) {
  const auto buffers = writer.get();
  std::string out(asio::buffer_size(buffers), '\0');
  asio::buffer_copy(asio::buffer(out), buffers);
  return out;
}

}  // namespace

std::string wire_head(const http::request_header<>& head) {
  return joined(http::fields::writer(head, head.version(), head.method()));
}

std::string wire_head(const http::response_header<>& head) {
  return joined(http::fields::writer(head, head.version(), head.result_int()));
}

}  // namespace quillet::network_proxy
