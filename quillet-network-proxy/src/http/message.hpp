#pragma once
// An HTTP message as every layer of the running proxy holds it (Beast's
// request, response and header map), the most of a head it holds, the
// bytes a head goes out as, and the header map's adapters to the policy
// core's view of request headers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quillet-network-proxy/src/core/header_fields.hpp"

namespace quillet::network_proxy {

using HeaderMap = boost::beast::http::fields;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Beast's own string view and the standard one, each made from the other.
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The most of a message head the proxy holds, either way and over either
// HTTP version: its bytes (an HTTP/2 field counting its name, its value and
// 32, as HTTP/2 counts them) and, for HTTP/2, where compression lets a few
// bytes stand for many fields, their number. Past it, the message is refused.
inline constexpr std::size_t kMaxHeaderListBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 512;

// A message head as it goes on the wire: the bytes Beast's serializer
// writes, taken straight from its field writer, without a stream and its
// locale for each message.
std::string wire_head(const boost::beast::http::request_header<>& head);
std::string wire_head(const boost::beast::http::response_header<>& head);

inline std::vector<std::string_view> header_values(const HeaderMap& fields, std::string_view name) {
  std::vector<std::string_view> out;
  auto range = fields.equal_range(bsv(name));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

class BeastHeaderView final : public RequestHeaderView {
 public:
  explicit BeastHeaderView(const HeaderMap& fields) : fields_(fields) {}
  std::vector<std::string_view> values(std::string_view name) const override { return header_values(fields_, name); }

 private:
  const HeaderMap& fields_;
};

class BeastHeaderFields final : public RequestHeaderFields {
 public:
  explicit BeastHeaderFields(HeaderMap& fields) : fields_(fields) {}
  std::vector<std::string_view> values(std::string_view name) const override { return header_values(fields_, name); }
  void set(std::string_view name, std::string_view value) override { fields_.set(bsv(name), bsv(value)); }

 private:
  HeaderMap& fields_;
};

}  // namespace quillet::network_proxy
