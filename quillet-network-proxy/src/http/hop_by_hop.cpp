#include "quillet-network-proxy/src/http/hop_by_hop.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace quillet::network_proxy {

namespace http = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 7> kRequestNames = {
    "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"};
constexpr std::array<std::string_view, 5> kResponseNames = {"keep-alive", "proxy-authenticate", "trailer",
                                                            "transfer-encoding", "upgrade"};
constexpr std::array<std::string_view, 10> kClientIdentityNames = {
    "x-forwarded-for",  "x-forwarded-host", "x-forwarded-proto", "forwarded", "via",
    "cf-connecting-ip", "x-real-ip",        "x-client-ip",       "client-ip", "true-client-ip"};
constexpr std::array<std::string_view, 6> kHttp2ConnectionSpecificNames = {
    "connection", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade"};

// The one reading of Connection: every field, its comma-separated names
// trimmed of spaces and tabs. A name that is no token names no field.
template <std::size_t N>
void remove_connection_headers(HeaderMap& headers, const std::array<std::string_view, N>& fixed) {
  std::vector<std::string> listed;
  for (auto it = headers.find(http::field::connection); it != headers.end() && it->name() == http::field::connection;
       ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      std::string_view name =
          value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) listed.emplace_back(name);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  headers.erase(http::field::connection);
  for (const auto& name : listed) headers.erase(bsv(name));
  for (std::string_view name : fixed) headers.erase(bsv(name));
}

}  // namespace

void remove_hop_by_hop_request_headers(HeaderMap& headers) { remove_connection_headers(headers, kRequestNames); }

void remove_hop_by_hop_response_headers(HeaderMap& headers) { remove_connection_headers(headers, kResponseNames); }

void remove_client_identity_headers(HeaderMap& headers) {
  for (std::string_view name : kClientIdentityNames) headers.erase(bsv(name));
}

bool is_http2_connection_specific(std::string_view name) {
  for (std::string_view specific : kHttp2ConnectionSpecificNames) {
    if (boost::beast::iequals(bsv(name), bsv(specific))) return true;
  }
  return false;
}

}  // namespace quillet::network_proxy
