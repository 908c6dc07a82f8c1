#include "quillet-network-proxy/src/http/hop_by_hop.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::network_proxy {
namespace {

std::vector<std::string> names(const HeaderMap& headers) {
  std::vector<std::string> out;
  for (const auto& field : headers) out.emplace_back(field.name_string());
  return out;
}

// Every Connection field counts, however its names are spaced, for requests
// and answers alike; the fixed names go whether listed or not.
TEST(HopByHop, EveryConnectionFieldOneReading) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    bool request;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"two Connection fields",
       {{"Connection", "x-a"}, {"Connection", "x-b ,\tx-c"}, {"x-a", "1"}, {"x-b", "1"}, {"x-c", "1"}, {"x-d", "1"}},
       true,
       {"x-d"}},
      {"empty names between commas", {{"Connection", ", ,x-a,"}, {"x-a", "1"}, {"x-d", "1"}}, true, {"x-d"}},
      {"a listed name that is no field", {{"Connection", "close"}, {"Host", "h.test"}}, true, {"Host"}},
      {"request's fixed names",
       {{"Keep-Alive", "1"},
        {"Proxy-Connection", "1"},
        {"Proxy-Authorization", "1"},
        {"TE", "1"},
        {"Upgrade", "1"},
        {"Via", "1"}},
       true,
       {"Via"}},
      {"answer's fields",
       {{"Connection", "x-a"},
        {"Connection", "x-b"},
        {"x-a", "1"},
        {"x-b", "1"},
        {"Proxy-Authenticate", "1"},
        {"Keep-Alive", "1"},
        {"Server", "s"}},
       false,
       {"Server"}},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    for (const auto& [name, value] : c.fields) headers.insert(name, value);
    if (c.request) {
      remove_hop_by_hop_request_headers(headers);
    } else {
      remove_hop_by_hop_response_headers(headers);
    }
    EXPECT_EQ(names(headers), c.left) << c.what;
  }
}

TEST(HopByHop, ClientIdentityHeaders) {
  HeaderMap headers;
  for (const char* name : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded", "Via",
                           "CF-Connecting-IP", "X-Real-IP", "X-Client-IP", "Client-IP", "True-Client-IP", "Accept"}) {
    headers.insert(name, "1");
  }
  remove_client_identity_headers(headers);
  EXPECT_EQ(names(headers), std::vector<std::string>{"Accept"});
}

// The fields neither HTTP/2 side sends, named in any case; Host is not
// among them (a request's goes into :authority), nor are the other
// hop-by-hop names, which the filters above remove.
TEST(HopByHop, Http2ConnectionSpecificFields) {
  const std::pair<const char*, bool> cases[] = {
      {"connection", true},
      {"Keep-Alive", true},
      {"PROXY-CONNECTION", true},
      {"te", true},
      {"Transfer-Encoding", true},
      {"upgrade", true},
      {"host", false},
      {"trailer", false},
      {"proxy-authorization", false},
      {"tea", false},
      {"t", false},
      {"", false},
      {"x-ordinary", false},
  };
  for (const auto& [name, specific] : cases) EXPECT_EQ(is_http2_connection_specific(name), specific) << name;
}

}  // namespace
}  // namespace quillet::network_proxy
