#include "quillet-network-proxy/src/http/target.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillet::network_proxy {
namespace {

// One reading of an intercepted request's target serves the host check, the
// hooks, the log lines and the path sent upstream.
TEST(RequestUri, EveryFormReadOnce) {
  struct Case {
    const char* target;
    const char* authority;
    const char* hook_path;
    std::optional<std::string> query;
    const char* log_path;
    const char* upstream_path;
  };
  const Case cases[] = {
      {"/a/b?x=1", "", "/a/b", "x=1", "/a/b", "/a/b?x=1"},
      {"/", "", "/", std::nullopt, "/", "/"},
      {"/a?", "", "/a", "", "/a", "/a?"},
      {"?x", "", "/", "x", "/", "/?x"},
      {"", "", "", std::nullopt, "", "/"},
      {"*", "", "*", std::nullopt, "*", "*"},
      {"https://h.example", "h.example", "/", std::nullopt, "/", "/"},
      {"https://h.example?x", "h.example", "/", "x", "/", "/?x"},
      {"https://h.example:8443/p/q?r=1#frag", "h.example:8443", "/p/q", "r=1", "/p/q", "/p/q?r=1"},
      {"https://[::1]/p", "[::1]", "/p", std::nullopt, "/p", "/p"},
      {"/p#frag", "", "/p", std::nullopt, "/p", "/p"},
      {"/p?u=https://x/y", "", "/p", "u=https://x/y", "/p", "/p?u=https://x/y"},
      {"h.example:443", "h.example:443", "", std::nullopt, "", "/"},
  };
  for (const auto& c : cases) {
    const RequestUri uri = parse_request_uri(c.target);
    EXPECT_EQ(uri.authority, c.authority) << c.target;
    EXPECT_EQ(uri.hook_path(), c.hook_path) << c.target;
    EXPECT_EQ(uri.query, c.query) << c.target;
    EXPECT_EQ(uri.log_path(), c.log_path) << c.target;
    EXPECT_EQ(uri.upstream_path(), c.upstream_path) << c.target;
  }
}

// The URL rules read a backslash before the query as a '/', which ends the
// host: such a target is refused rather than sent on with a path no origin
// reads the same way. In the query it is data.
TEST(RequestTarget, BackslashBeforeTheQueryIsRefused) {
  struct Case {
    std::string target;
    std::optional<std::string> origin_form;  // none: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080\\@127.0.0.2/headers", std::nullopt},
      {"http://h.example\\", std::nullopt},
      {"http://h.example/a\\b", std::nullopt},
      {"http://h.example/a?q=\\", "/a?q=\\"},
      {"http://h.example/a#\\", "/a"},
      {"http://h.example/a/b?q=1", "/a/b?q=1"},
  };
  for (const auto& c : cases) {
    Request request{boost::beast::http::verb::get, c.target, 11};
    auto target = parse_request_target(request);
    ASSERT_EQ(target.ok(), c.origin_form.has_value()) << c.target;
    if (c.origin_form) { EXPECT_EQ(target->origin_form, *c.origin_form) << c.target; }
  }
}

}  // namespace
}  // namespace quillet::network_proxy
