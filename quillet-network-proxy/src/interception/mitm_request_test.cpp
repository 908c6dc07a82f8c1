#include "quillet-network-proxy/src/interception/mitm_request.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

namespace http = boost::beast::http;
using testing::run_sync;

struct Sent {
  std::vector<Request> requests;
  std::optional<std::string> fail;
};

// A proxy state, an interception context for one target and an upstream
// that answers 200 "origin" and remembers what it was sent.
struct Tunnel {
  std::shared_ptr<testing::FakeResolver> resolver = std::make_shared<testing::FakeResolver>();
  std::shared_ptr<testing::RecordingObserver> observer = std::make_shared<testing::RecordingObserver>();
  std::shared_ptr<testing::FakeReloader> reloader = std::make_shared<testing::FakeReloader>();
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::shared_ptr<MitmConnectionContext> context = std::make_shared<MitmConnectionContext>();
  std::shared_ptr<MitmState> mitm = std::make_shared<MitmState>();

  explicit Tunnel(std::string host = "api.example.com", std::uint16_t port = 443, NetworkMode mode = NetworkMode::Full,
                  std::vector<MitmHookConfig> hooks = {}, bool inspect = false) {
    resolver->entries["api.example.com"] = {testing::FakeResolver::Behaviour::Answer, {testing::addr("93.184.216.34")}};
    mitm->inspect = inspect;
    context->proxy_state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
        config_state(std::move(hooks)), reloader, {}, observer, resolver);
    context->mitm_state = mitm;
    context->target_host = std::move(host);
    context->target_port = port;
    context->network_mode = mode;
    context->client = "127.0.0.1:5555";
    context->upstream_client = [sent = sent](Request r, RequestTarget, ResponseSink& sink,
                                             RequestBodySource*) -> boost::asio::awaitable<common::Status> {
      sent->requests.push_back(r);
      if (sent->fail) co_return common::Error(*sent->fail);
      Response res{http::status::ok, 11};
      res.set(http::field::connection, "x-drop");
      res.set("x-drop", "1");
      res.set("keep-alive", "timeout=5");
      res.body() = "origin";
      co_return co_await deliver_whole(std::move(res), r.method() == http::verb::head, sink);
    };
  }

  // The tunnel's configuration with `hooks`.
  ConfigState config_state(std::vector<MitmHookConfig> hooks) const {
    NetworkProxyConfig config = testing::config_with({"api.example.com"}, {"denied.example"});
    config.mitm = true;
    config.mitm_hooks = std::move(hooks);
    auto built = build_config_state(config, {}, [&](bool) -> common::Result<std::shared_ptr<const MitmState>> {
      return std::shared_ptr<const MitmState>(mitm);
    });
    if (!built.ok()) throw std::runtime_error(built.error().message());
    return std::move(*built);
  }

  Response send(Request request) { return run_sync(serve_mitm_request(std::move(request), context)); }
};

Request make_request(std::string method, std::string target, std::optional<std::string> host = std::nullopt) {
  Request r;
  r.method_string(method);
  r.target(target);
  r.version(11);
  if (host) r.set(http::field::host, *host);
  return r;
}

MitmHookConfig get_hook(std::string host, std::vector<std::string> methods, std::vector<std::string> paths) {
  MitmHookConfig hook;
  hook.host = std::move(host);
  hook.match.methods = std::move(methods);
  hook.match.path_prefixes = std::move(paths);
  return hook;
}

TEST(MitmPolicy, RefusalsAndAdmissions) {
  struct Case {
    std::string name;
    std::string target_host;
    NetworkMode mode;
    std::string method;
    std::string uri;
    std::optional<std::string> host_header;
    bool with_hook;
    unsigned status;
    std::string error_code;  // x-proxy-error, "" for none
    std::string recorded;    // blocked reason, "" for none
  };
  const auto limited = NetworkMode::Limited;
  const auto full = NetworkMode::Full;
  const Case cases[] = {
      {"connect", "api.example.com", full, "CONNECT", "api.example.com:443", "api.example.com", false, 405, "", ""},
      {"host in other case with port", "api.example.com", full, "GET", "/", "API.Example.COM.:8443", false, 200, "",
       ""},
      {"other host", "api.example.com", full, "GET", "/", "other.example", false, 400, "", ""},
      {"h2 authority matches", "api.example.com", full, "GET", "https://api.example.com/x", std::nullopt, false, 200,
       "", ""},
      {"h2 authority differs", "api.example.com", full, "GET", "https://other.example/x", std::nullopt, false, 400, "",
       ""},
      {"no host at all", "api.example.com", full, "GET", "/x", std::nullopt, false, 200, "", ""},
      {"non-ascii host falls back to authority", "api.example.com", full, "GET", "https://other.example/",
       "api.example.com\x80", false, 400, "", ""},
      {"local target", "127.0.0.1", full, "GET", "/", std::nullopt, false, 403, "blocked-by-allowlist",
       "not_allowed_local"},
      {"denied target passes inside the tunnel", "denied.example", full, "GET", "/", std::nullopt, false, 200, "", ""},
      {"limited GET", "api.example.com", limited, "GET", "/", std::nullopt, false, 200, "", ""},
      {"limited HEAD", "api.example.com", limited, "HEAD", "/", std::nullopt, false, 200, "", ""},
      {"limited OPTIONS", "api.example.com", limited, "OPTIONS", "/", std::nullopt, false, 200, "", ""},
      {"limited POST", "api.example.com", limited, "POST", "/", std::nullopt, false, 403, "blocked-by-method-policy",
       "method_not_allowed"},
      {"limited lowercase get", "api.example.com", limited, "get", "/", std::nullopt, false, 403,
       "blocked-by-method-policy", "method_not_allowed"},
      {"full POST", "api.example.com", full, "POST", "/", std::nullopt, false, 200, "", ""},
      {"hook matches", "api.example.com", full, "POST", "/allowed/x", std::nullopt, true, 200, "", ""},
      {"hook refuses, full", "api.example.com", full, "GET", "/other", std::nullopt, true, 403, "blocked-by-mitm-hook",
       "mitm_hook_denied"},
      {"hook refuses before the method check", "api.example.com", limited, "DELETE", "/other", std::nullopt, true, 403,
       "blocked-by-mitm-hook", "mitm_hook_denied"},
      {"matching hook does not lift limited mode", "api.example.com", limited, "POST", "/allowed", std::nullopt, true,
       403, "blocked-by-method-policy", "method_not_allowed"},
  };
  for (const auto& c : cases) {
    std::vector<MitmHookConfig> hooks;
    if (c.with_hook) hooks.push_back(get_hook("api.example.com", {"GET", "POST"}, {"/allowed"}));
    Tunnel t(c.target_host, 443, c.mode, hooks);
    Response res = t.send(make_request(c.method, c.uri, c.host_header));
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    auto code = res.find("x-proxy-error");
    EXPECT_EQ(code == res.end() ? std::string() : std::string(code->value()), c.error_code) << c.name;
    EXPECT_EQ(t.sent->requests.size(), c.status == 200 ? 1u : 0u) << c.name;
    if (c.recorded.empty()) {
      EXPECT_TRUE(t.observer->seen.empty()) << c.name;
    } else {
      ASSERT_EQ(t.observer->seen.size(), 1u) << c.name;
      const auto& r = t.observer->seen[0];
      EXPECT_EQ(r.reason, c.recorded);
      EXPECT_EQ(r.host, c.target_host);
      EXPECT_EQ(r.protocol, "https");
      EXPECT_EQ(r.method, std::optional<std::string>(c.method));
      EXPECT_EQ(r.mode, std::optional<NetworkMode>(c.mode));
      EXPECT_EQ(r.port, std::optional<std::uint16_t>(443));
      EXPECT_EQ(r.client, std::optional<std::string>("127.0.0.1:5555"));
      EXPECT_FALSE(r.decision);
      EXPECT_FALSE(r.source);
    }
  }
}

TEST(MitmPolicy, RefusalTextsAndLogLines) {
  logging::ScopedCapture capture;
  {
    Tunnel t;
    Response res = t.send(make_request("CONNECT", "x:1"));
    EXPECT_EQ(res.body(), "CONNECT not supported inside MITM");
    EXPECT_EQ(res[http::field::content_type], "text/plain");
  }
  {
    Tunnel t;
    EXPECT_EQ(t.send(make_request("GET", "/", "elsewhere")).body(), "host mismatch");
  }
  {
    Tunnel t("api.example.com", 443, NetworkMode::Limited);
    Response res = t.send(make_request("PUT", "/a/b?secret=1"));
    EXPECT_EQ(res.body(), "Method not allowed in limited mode.");
  }
  {
    Tunnel t("api.example.com", 443, NetworkMode::Full, {get_hook("API.example.com.", {"get"}, {"/ok"})});
    EXPECT_EQ(t.send(make_request("GET", "/no")).body(), "HTTPS request denied by MITM hook policy.");
  }
  {
    Tunnel t("127.0.0.1", 8443);
    EXPECT_EQ(t.send(make_request("GET", "/p?q=1")).body(), "Sandbox policy blocks local/private network addresses.");
  }
  EXPECT_EQ(capture.sink().messages("quillet_network_proxy::mitm"),
            (std::vector<std::string>{
                "MITM host mismatch (target=api.example.com, request_host=elsewhere)",
                "MITM blocked by method policy (host=api.example.com, method=PUT, path=/a/b, mode=Limited, "
                "allowed_methods=GET, HEAD, OPTIONS)",
                "MITM blocked by hook policy (host=api.example.com, method=GET, mode=Full)",
                "MITM blocked local/private target after CONNECT (host=127.0.0.1, port=8443, method=GET, path=/p)",
            }));
}

// A reload that lands while a request is being checked (here during the
// target's lookup) leaves that request's decision alone; the next request
// in the tunnel decides from the new configuration.
TEST(MitmPolicy, ReloadDuringARequestAppliesFromTheNextOne) {
  Tunnel t;
  bool reloaded = false;
  t.resolver->on_lookup = [&] {
    if (reloaded) return;
    reloaded = true;
    t.reloader->pending = t.config_state({get_hook("api.example.com", {"GET"}, {"/only"})});
  };
  EXPECT_EQ(t.send(make_request("GET", "/elsewhere")).result_int(), 200);
  EXPECT_TRUE(reloaded);
  Response refused = t.send(make_request("GET", "/elsewhere"));
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused["x-proxy-error"], "blocked-by-mitm-hook");
  EXPECT_EQ(t.sent->requests.size(), 1u);
}

TEST(MitmForwarding, RewritesTheRequestForTheTunnelTarget) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string uri;
    std::string expected_target;
    std::string expected_host;
  };
  const Case cases[] = {
      {"api.example.com", 443, "/a?b=1", "https://api.example.com/a?b=1", "api.example.com"},
      {"api.example.com", 8443, "/a", "https://api.example.com:8443/a", "api.example.com:8443"},
      {"api.example.com", 443, "https://api.example.com", "https://api.example.com/", "api.example.com"},
      {"api.example.com", 443, "https://api.example.com?x=1", "https://api.example.com/?x=1", "api.example.com"},
      {"2606:2800:220:1::1", 443, "/v6", "https://[2606:2800:220:1::1]/v6", "[2606:2800:220:1::1]"},
      {"2606:2800:220:1::1", 8443, "/v6", "https://[2606:2800:220:1::1]:8443/v6", "[2606:2800:220:1::1]:8443"},
  };
  for (const auto& c : cases) {
    Tunnel t(c.host, c.port);
    Request r = make_request("GET", c.uri,
                             c.host.find(':') == std::string::npos ? std::optional<std::string>(c.host) : std::nullopt);
    r.set(http::field::proxy_authorization, "Basic dG9rZW46");
    r.set("x-forwarded-for", "10.0.0.1");
    r.set(http::field::connection, "x-hop, keep-alive");
    r.set("x-hop", "1");
    r.set("x-kept", "yes");
    Response res = t.send(std::move(r));
    ASSERT_EQ(res.result_int(), 200u) << c.uri;
    EXPECT_EQ(res.body(), "origin");
    // Hop-by-hop response headers are gone too.
    EXPECT_EQ(res.find("x-drop"), res.end());
    EXPECT_EQ(res.find("keep-alive"), res.end());
    ASSERT_EQ(t.sent->requests.size(), 1u);
    const Request& sent = t.sent->requests[0];
    EXPECT_EQ(sent.target(), c.expected_target);
    EXPECT_EQ(sent[http::field::host], c.expected_host);
    for (auto gone : {"proxy-authorization", "x-forwarded-for", "connection", "x-hop"}) {
      EXPECT_EQ(sent.find(gone), sent.end()) << gone;
    }
    EXPECT_EQ(sent["x-kept"], "yes");
  }
}

TEST(MitmForwarding, HookStripsThenInjects) {
  setenv("MITM_TEST_SECRET", "s3cret", 1);
  MitmHookConfig hook = get_hook("api.example.com", {"GET"}, {"/"});
  hook.actions.strip_request_headers = {"x-remove", "authorization"};
  hook.actions.inject_request_headers = {
      InjectedHeaderConfig{.name = "authorization", .secret_env_var = "MITM_TEST_SECRET", .prefix = "Bearer "}};
  Tunnel t("api.example.com", 443, NetworkMode::Full, {hook});
  Request r = make_request("GET", "/x");
  r.insert(http::field::authorization, "Bearer client-one");
  r.insert(http::field::authorization, "Bearer client-two");
  r.set("x-remove", "gone");
  ASSERT_EQ(t.send(std::move(r)).result_int(), 200u);
  const Request& sent = t.sent->requests.at(0);
  EXPECT_EQ(sent.count(http::field::authorization), 1u);
  EXPECT_EQ(sent[http::field::authorization], "Bearer s3cret");
  EXPECT_EQ(sent.find("x-remove"), sent.end());
  unsetenv("MITM_TEST_SECRET");
}

TEST(MitmForwarding, UpstreamFailureAnswers502AndRecordsNothing) {
  logging::ScopedCapture capture;
  Tunnel t;
  t.sent->fail = "connection refused";
  Response res = t.send(make_request("GET", "/"));
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_EQ(res.body(), "mitm upstream error");
  EXPECT_TRUE(t.observer->seen.empty());
  EXPECT_EQ(capture.sink().messages("quillet_network_proxy::mitm"),
            std::vector<std::string>{"MITM request handling failed: connection refused"});
}

TEST(MitmHelpers, HostPathAndAuthority) {
  struct HostCase {
    std::optional<std::string> header;
    std::string target;
    std::optional<std::string> expected;
  };
  const HostCase hosts[] = {
      {"Example.com:8443", "/", "Example.com:8443"},
      {"", "https://a.example/", ""},
      {std::nullopt, "https://a.example/x", "a.example"},
      {std::nullopt, "/x", std::nullopt},
      {"bad\x7f", "/x", std::nullopt},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(extract_request_host(make_request("GET", c.target, c.header), parse_request_uri(c.target)), c.expected)
        << c.target;
  }
  EXPECT_EQ(parse_request_uri("/a?b=1").log_path(), "/a");
  EXPECT_EQ(parse_request_uri("https://h").log_path(), "/");
  EXPECT_EQ(parse_request_uri("https://h?x").log_path(), "/");
  EXPECT_EQ(parse_request_uri("h:443").log_path(), "");
  EXPECT_EQ(authority_header_value("h", 443), "h");
  EXPECT_EQ(authority_header_value("h", 80), "h:80");
  EXPECT_EQ(authority_header_value("::1", 443), "[::1]");
  EXPECT_FALSE(build_https_uri("h", "/a b").ok());
}

TEST(BodyInspection, CountsAndTheTruncatedFlag) {
  struct Case {
    std::uint64_t max;
    std::vector<std::uint64_t> frames;
    std::string expected;
  };
  const Case cases[] = {
      {4096, {}, "body_len=0, truncated=false"},
      {0, {}, "body_len=0, truncated=false"},
      {4096, {4000, 96}, "body_len=4096, truncated=false"},
      {4096, {4097}, "body_len=4097, truncated=true"},
      {0, {1}, "body_len=1, truncated=true"},
      {4096, {UINT64_MAX, 5}, "body_len=18446744073709551615, truncated=true"},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    LoggingBody body(RequestLogContext{"h", "POST", "/p"}, c.max);
    for (auto f : c.frames) body.on_data(f);
    body.on_end();
    body.on_end();
    auto lines = capture.sink().messages("quillet_network_proxy::mitm");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "MITM inspected request body (host=h, method=POST, path=/p, " + c.expected + ")");
  }
  logging::ScopedCapture capture;
  {
    LoggingBody failed(RequestLogContext{"h", "GET", "/"}, 10);
    failed.on_data(3);  // and then the body fails: no end, no line
  }
  EXPECT_TRUE(capture.sink().messages().empty());
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(BodyInspection, OnlyWhenInspectIsOn) {
  for (bool inspect : {false, true}) {
    logging::ScopedCapture capture;
    Tunnel t("api.example.com", 8443, NetworkMode::Full, {}, inspect);
    Request r = make_request("POST", "/upload?x=1");
    r.body() = "12345";
    ASSERT_EQ(t.send(std::move(r)).result_int(), 200u);
    auto lines = capture.sink().messages("quillet_network_proxy::mitm");
    if (!inspect) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MITM inspected request body (host=api.example.com:8443, method=POST, path=/upload, "
                         "body_len=5, truncated=false)",
                         "MITM inspected response body (host=api.example.com:8443, method=POST, path=/upload, "
                         "status=200 OK, body_len=6, truncated=false)",
                     }));
  }
}

}  // namespace
}  // namespace quillet::network_proxy
