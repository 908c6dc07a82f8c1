#include "quillet-network-proxy/src/core/mitm_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "quillet-network-proxy/src/http/target.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

MitmHookConfig hook(std::string host = "api.example.com") {
  MitmHookConfig h;
  h.host = std::move(host);
  h.match.methods = {"GET"};
  h.match.path_prefixes = {"/"};
  return h;
}

std::vector<std::string> chain_of(const std::vector<MitmHookConfig>& hooks) {
  auto r = compile_mitm_hooks(hooks, true);
  if (r.ok()) return {};
  return r.error().chain();
}

TEST(MitmHooks, EmptyListBuildsWhateverInterceptionSays) {
  EXPECT_TRUE(compile_mitm_hooks({}, false).ok());
  MitmHookConfig malformed;  // no methods, no paths
  auto r = compile_mitm_hooks({malformed}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "network.mitm_hooks requires network.mitm = true");
}

TEST(MitmHooks, ValidationErrorsNameTheHookAndField) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(MitmHookConfig&)> edit;
    V chain;
  };
  std::vector<Case> cases = {
      {"blank host", [](auto& h) { h.host = " "; }, V{"invalid network.mitm_hooks[1].host", "host must not be empty"}},
      {"wildcard host", [](auto& h) { h.host = "*.example.com"; },
       V{"invalid network.mitm_hooks[1].host", "MITM hook hosts must be exact hosts and cannot contain wildcards"}},
      {"blank method",
       [](auto& h) {
         h.match.methods = {"GET", "  "};
       },
       V{"invalid network.mitm_hooks[1].match.methods", "methods must not contain empty entries"}},
      {"no methods", [](auto& h) { h.match.methods = {}; }, V{"network.mitm_hooks[1].match.methods must not be empty"}},
      {"no paths", [](auto& h) { h.match.path_prefixes = {}; },
       V{"network.mitm_hooks[1].match.path_prefixes must not be empty"}},
      {"empty literal path", [](auto& h) { h.match.path_prefixes = {"literal:"}; },
       V{"invalid network.mitm_hooks[1].match.path_prefixes", "path_prefixes must not contain empty entries"}},
      {"empty glob", [](auto& h) { h.match.path_prefixes = {"pattern:"}; },
       V{"invalid network.mitm_hooks[1].match.path_prefixes", "glob pattern must not be empty"}},
      {"bad glob", [](auto& h) { h.match.path_prefixes = {"pattern:/a["}; },
       V{"invalid network.mitm_hooks[1].match.path_prefixes",
         "invalid glob pattern /a[: unclosed character class; missing ']'"}},
      {"body", [](auto& h) { h.match.body = json::Value::make_null(); },
       V{"network.mitm_hooks[1].match.body is reserved for a future release and is not yet "
         "supported"}},
      {"empty query key",
       [](auto& h) {
         h.match.query = {{"", {"1"}}};
       },
       V{"invalid network.mitm_hooks[1].match.query", "query keys must not be empty"}},
      {"query without values",
       [](auto& h) {
         h.match.query = {{"a", {}}};
       },
       V{"invalid network.mitm_hooks[1].match.query", "query key a must list at least one allowed value"}},
      {"bad query glob",
       [](auto& h) {
         h.match.query = {{"a", {"pattern:{"}}};
       },
       V{"invalid network.mitm_hooks[1].match.query", "invalid matcher for query key a",
         "invalid glob pattern {: unclosed alternate group; missing '}'"}},
      {"bad header name",
       [](auto& h) {
         h.match.headers = {{"bad name", {}}};
       },
       V{"invalid network.mitm_hooks[1].match.headers", "invalid header name bad name: invalid HTTP header name"}},
      {"bad header glob",
       [](auto& h) {
         h.match.headers = {{"x-a", {"pattern:"}}};
       },
       V{"invalid network.mitm_hooks[1].match.headers", "invalid matcher for header x-a",
         "glob pattern must not be empty"}},
      {"bad strip name", [](auto& h) { h.actions.strip_request_headers = {"a:b"}; },
       V{"invalid network.mitm_hooks[1].actions.strip_request_headers",
         "invalid header name a:b: invalid HTTP header name"}},
      {"inject both sources",
       [](auto& h) {
         h.actions.inject_request_headers = {{"x-k", "VAR", "/f", std::nullopt}};
       },
       V{"invalid network.mitm_hooks[1].actions.inject_request_headers",
         "expected exactly one of secret_env_var or secret_file"}},
      {"inject blank var",
       [](auto& h) {
         h.actions.inject_request_headers = {{"x-k", " ", std::nullopt, std::nullopt}};
       },
       V{"invalid network.mitm_hooks[1].actions.inject_request_headers", "secret_env_var must not be empty"}},
      {"inject relative file",
       [](auto& h) {
         h.actions.inject_request_headers = {{"x-k", std::nullopt, "rel/f", std::nullopt}};
       },
       V{"invalid network.mitm_hooks[1].actions.inject_request_headers",
         "secret_file must be an absolute path: rel/f"}},
      {"inject blank file",
       [](auto& h) {
         h.actions.inject_request_headers = {{"x-k", std::nullopt, "  ", std::nullopt}};
       },
       V{"invalid network.mitm_hooks[1].actions.inject_request_headers", "secret_file must not be empty"}},
  };
  for (auto& c : cases) {
    auto bad = hook();
    c.edit(bad);
    EXPECT_EQ(chain_of({hook(), bad}), c.chain) << c.what;
  }
  // A header requirement without values is fine.
  auto ok = hook();
  ok.match.headers = {{"x-a", {}}};
  EXPECT_TRUE(compile_mitm_hooks({ok}, true).ok());
}

TEST(MitmHooks, SecretsAreReadAtCompileTimeAndNeverShown) {
  ::setenv("QNP_TEST_SECRET", "s3cret", 1);
  ::unsetenv("QNP_TEST_UNSET");
  auto h = hook();
  h.actions.inject_request_headers = {{"authorization", "QNP_TEST_SECRET", std::nullopt, "Bearer "}};
  auto ok = compile_mitm_hooks({h}, true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("api.example.com")[0].inject_request_headers[0].value, "Bearer s3cret");

  // Validation passes, the compile pass fails without the hook index.
  h.actions.inject_request_headers = {{"x-key", "QNP_TEST_UNSET", std::nullopt, std::nullopt}};
  EXPECT_EQ(chain_of({h}), (std::vector<std::string>{"failed to compile injected header x-key",
                                                     "missing required environment variable QNP_TEST_UNSET"}));

  ::setenv("QNP_TEST_SECRET", "bad\nvalue", 1);
  h.actions.inject_request_headers = {{"x-key", "QNP_TEST_SECRET", std::nullopt, std::nullopt}};
  auto bad = chain_of({h});
  EXPECT_EQ(bad, (std::vector<std::string>{"failed to compile injected header x-key",
                                           "invalid value for injected header x-key"}));

  const std::string path = ::testing::TempDir() + "qnp_secret.txt";
  std::ofstream(path) << "  file-secret\n";
  h.actions.inject_request_headers = {{"x-key", std::nullopt, path, "Token "}};
  auto from_file = compile_mitm_hooks({h}, true);
  ASSERT_TRUE(from_file.ok());
  const auto& injected = from_file->at("api.example.com")[0].inject_request_headers[0];
  EXPECT_EQ(injected.value, "Token file-secret");
  EXPECT_EQ(injected.source, SecretSourceKind::File);
  std::remove(path.c_str());

  h.actions.inject_request_headers = {{"x-key", std::nullopt, "/nonexistent/qnp/secret", std::nullopt}};
  auto missing = chain_of({h});
  ASSERT_GE(missing.size(), 3u);
  EXPECT_EQ(missing[0], "failed to compile injected header x-key");
  EXPECT_EQ(missing[1], "failed to read secret file /nonexistent/qnp/secret");
}

TEST(MitmHooks, HostsMergeAfterNormalisation) {
  auto a = hook("API.Example.com.");
  auto b = hook("api.example.com");
  b.match.methods = {" post "};
  auto r = compile_mitm_hooks({a, b}, true);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const auto& hooks = r->at("api.example.com");
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].methods, std::vector<std::string>{"GET"});
  EXPECT_EQ(hooks[1].methods, std::vector<std::string>{"POST"});
}

struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
};

MitmHookEvaluation eval(const MitmHookIndex& index, const Req& r) {
  testing::HeaderList fields;
  for (const auto& [k, v] : r.headers) fields.insert(k, v);
  const RequestUri uri = parse_request_uri(r.target);
  const std::optional<std::string_view> query = uri.query ? std::optional<std::string_view>(*uri.query) : std::nullopt;
  return evaluate_mitm_hooks(index, "api.example.com", {r.method, uri.hook_path(), query, &fields});
}

bool matched(const MitmHookEvaluation& e) { return std::holds_alternative<MitmHookActions>(e); }

TEST(MitmHooks, PathRules) {
  auto h = hook();
  h.match.path_prefixes = {"/api", "pattern:/v1/*/items", "pattern:/deep/**"};
  auto index = *compile_mitm_hooks({h}, true);
  struct Case {
    const char* target;
    bool match;
  } cases[] = {
      {"/api", true},
      {"/apix", true},
      {"/api/x?q=1", true},
      {"https://api.example.com/api/y", true},
      {"/v1/a/items", true},
      {"/v1/a/b/items", false},
      {"/v1/a/items/more", false},
      {"/deep/a/b/c", true},
      {"/api/../secret", false},
      {"/api/%2e%2E/secret", false},
      {"/api/.", false},
      {"/api/a%2fb", false},
      {"/api/a%5Cb", false},
      {"/api/a%25b", false},
      {"/api/a%zz", false},
      {"/api/a\\b", false},
      {"/api/.../x", true},
      {"/api/..a", true},
      {"/other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(eval(index, {"GET", c.target, {}})), c.match) << c.target;
  EXPECT_TRUE(matched(eval(index, {"get", "/api", {}})));
  EXPECT_TRUE(std::holds_alternative<NoMatch>(eval(index, {"POST", "/api", {}})));
  testing::HeaderList none;
  EXPECT_TRUE(std::holds_alternative<NoHooksForHost>(
      evaluate_mitm_hooks(index, "other.example.com", {"GET", "/api", std::nullopt, &none})));
}

TEST(MitmHooks, QueryAndHeaderRequirements) {
  auto q = hook();
  q.match.query = {{"a", {"1"}}};
  auto qi = *compile_mitm_hooks({q}, true);
  for (auto [target, match] : std::vector<std::pair<const char*, bool>>{{"/x?a=2&a=1", true},
                                                                        {"/x?b=1", false},
                                                                        {"/x", false},
                                                                        {"/x?a=+1", false},
                                                                        {"/x?a=%31", true},
                                                                        {"/x?&&a=1&", true}}) {
    EXPECT_EQ(matched(eval(qi, {"GET", target, {}})), match) << target;
  }

  auto empty_literal = hook();
  empty_literal.match.query = {{"a", {"literal:"}}};
  auto ei = *compile_mitm_hooks({empty_literal}, true);
  EXPECT_TRUE(matched(eval(ei, {"GET", "/?a", {}})));
  EXPECT_FALSE(matched(eval(ei, {"GET", "/?a=x", {}})));

  auto hdr = hook();
  hdr.match.headers = {{"X-Present", {}}, {"x-tenant", {"pattern:team/*"}}};
  auto hi = *compile_mitm_hooks({hdr}, true);
  EXPECT_TRUE(matched(eval(hi, {"GET", "/", {{"x-present", "anything"}, {"X-Tenant", "team/a/b"}}})));
  EXPECT_FALSE(matched(eval(hi, {"GET", "/", {{"X-Tenant", "team/a"}}})));
  EXPECT_FALSE(matched(eval(hi, {"GET", "/", {{"x-present", ""}, {"X-Tenant", "Team/a"}}})));
  EXPECT_FALSE(matched(eval(hi, {"GET", "/", {{"x-present", ""}, {"X-Tenant", "team/\xc3\xa9"}}})));
}

TEST(MitmHooks, FirstMatchingHookWins) {
  auto a = hook();
  a.actions.strip_request_headers = {"x-first"};
  auto b = hook();
  b.actions.strip_request_headers = {"x-second"};
  auto index = *compile_mitm_hooks({a, b}, true);
  auto result = eval(index, {});
  ASSERT_TRUE(matched(result));
  EXPECT_EQ(std::get<MitmHookActions>(result).strip_request_headers, std::vector<std::string>{"x-first"});
}

}  // namespace
}  // namespace quillet::network_proxy
