#include "tamsel-helper/src/spec.hpp"

#include <gtest/gtest.h>

namespace tamsel_helper {
namespace {

// The six required members of every run record, minimal and valid.
const std::string kRequired = R"("argv":["ls"],"cwd":"/w","env":{},"policy":{"readableRoots":[],"writableRoots":[]},)"
                              R"("network":{"kind":"deny"},"permissionProfile":"")";

std::string spec_with(const std::string& mode, const std::string& extra = "") {
  return "{\"mode\":\"" + mode + "\"," + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

std::string outcome(const std::string& line) {
  auto s = parse_spec(line);
  return s ? "ok" : s.error().to_string();
}

TEST(SpecLine, ErrorsAndTheirPositions) {
  const std::string modes = "expected one of `oneshot`, `stream`, `run-agent`, `raw-stream`";
  const std::string positional_six = R"(["ls"],"/w",{},{"readableRoots":[],"writableRoots":[]},{"kind":"deny"},"")";
  std::string deep = "{\"mode\":\"oneshot\",\"x\":" + std::string(127, '[');
  struct Case {
    std::string line, expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"mode\":\"Oneshot\"," + kRequired + "}", "unknown variant `Oneshot`, " + modes + " at line 1 column 17"},
      {"{\"mode\":0}", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"{\"mode\":\"oneshot\",\"mode\":\"oneshot\"}", "duplicate field `mode` at line 1 column 24"},
      {"{\"mode\":\"oneshot\",\"mode\":\"stream\"}", "duplicate field `mode` at line 1 column 24"},
      {"{\"argv\":5,\"cwd\":null}", "missing field `mode` at line 1 column 21"},
      {"[]", "missing field `mode` at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Spec at line 1 column 4"},
      {"{\"mode\":\"stream\"}", "missing field `argv`"},
      {"{\"mode\":\"stream\",\"cwd\":5}", "invalid type: integer `5`, expected a string"},
      {spec_with("oneshot", "\"argv\":[\"x\"]"), "duplicate field `argv`"},
      {"{\"mode\":\"oneshot\",\"argv\":\"ls\"}", "invalid type: string \"ls\", expected a sequence"},
      {"{\"mode\":\"oneshot\",\"argv\":[1]}", "invalid type: integer `1`, expected a string"},
      {"{\"mode\":\"oneshot\",\"env\":{\"A\":1}}", "invalid type: integer `1`, expected a string"},
      {"{\"mode\":\"oneshot\",\"env\":null}", "invalid type: null, expected a map"},
      {spec_with("oneshot", "\"timeoutMs\":-1"), "invalid value: integer `-1`, expected u64"},
      {spec_with("oneshot", "\"timeoutMs\":1.5"), "invalid type: floating point `1.5`, expected u64"},
      {spec_with("oneshot", "\"timeoutMs\":18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {spec_with("oneshot", "\"timeoutMs\":\"5\""), "invalid type: string \"5\", expected u64"},
      {spec_with("oneshot", "\"forwardStdin\":null"), "invalid type: null, expected a boolean"},
      {spec_with("stream", "\"pty\":null"), "invalid type: null, expected a boolean"},
      {spec_with("oneshot", "\"windowsSandboxLevel\":\"Elevated\""),
       "unknown variant `Elevated`, expected one of `legacy`, `elevated`, `mxc`"},
      {spec_with("oneshot", "\"windowsSandboxLevel\":{}"), "invalid value: map, expected map with a single key"},
      {spec_with("oneshot", "\"windowsSandboxLevel\":{\"mxc\":null,\"legacy\":null}"),
       "invalid value: map, expected map with a single key"},
      {spec_with("oneshot", "\"windowsSandboxLevel\":{\"mxc\":5}"), "invalid type: integer `5`, expected unit"},
      {spec_with("oneshot", "\"windowsSandboxLevel\":null"), "invalid type: null, expected string or map"},
      {spec_with("oneshot", "\"previousReadableRoots\":null"), "invalid type: null, expected a sequence"},
      {spec_with("oneshot") + " x",
       "trailing characters at line 1 column " + std::to_string(spec_with("oneshot").size() + 2)},
      {deep + "]", "recursion limit exceeded at line 1 column " + std::to_string(deep.size())},
      // Positional forms.
      {"[\"oneshot\"," + positional_six + "]", "invalid length 8, expected struct OneshotSpec with 15 elements"},
      {"[\"stream\"," + positional_six + "]", "invalid length 8, expected struct StreamSpec with 15 elements"},
      {"[\"oneshot\",[\"ls\"]]", "invalid length 1, expected struct OneshotSpec with 15 elements"},
      {"[\"run-agent\"]", "invalid length 0, expected struct RunAgentSpec with 14 elements"},
      {"[\"oneshot\"," + positional_six + ",[],[],null,null,\"legacy\",null,null,null,false,1]",
       "invalid length 16, expected 15 elements in sequence"},
      {"[\"run-agent\"," + positional_six + ",[],[],null,null,null,null,[],\"mxc\",0]",
       "invalid length 15, expected 14 elements in sequence"},
      // Nested records.
      {spec_with("oneshot", "\"network\":\"allow\""), "duplicate field `network`"},
      {"{\"mode\":\"oneshot\",\"network\":\"allow\"}",
       "invalid type: string \"allow\", expected internally tagged enum NetworkSpec"},
      {"{\"mode\":\"oneshot\",\"network\":null}", "invalid type: null, expected internally tagged enum NetworkSpec"},
      {"{\"mode\":\"oneshot\",\"policy\":null}", "invalid type: null, expected struct PolicySpec"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":\"Proxy\"}}",
       "unknown variant `Proxy`, expected one of `allow`, `deny`, `proxy`, `allowList`"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":4}}",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":null}}", "invalid type: null, expected variant identifier"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":-1}}", "invalid type: integer `-1`, expected variant identifier"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":\"proxy\"}}", "missing field `ports`"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":\"proxy\",\"ports\":[],\"ports\":[]}}", "duplicate field `ports`"},
      {"{\"mode\":\"oneshot\",\"network\":{}}", "missing field `kind`"},
      {"{\"mode\":\"oneshot\",\"network\":[]}", "missing field `kind`"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":\"deny\",\"kind\":\"deny\"}}", "duplicate field `kind`"},
      {"{\"mode\":\"oneshot\",\"network\":[\"proxy\"]}",
       "invalid length 0, expected struct variant NetworkSpec::Proxy with 1 element"},
      {"{\"mode\":\"oneshot\",\"network\":[\"proxy\",[1],2]}", "invalid length 2, expected 1 element in sequence"},
      {"{\"mode\":\"oneshot\",\"network\":[\"allow\",1]}", "invalid length 1, expected 0 elements in sequence"},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":\"proxy\",\"ports\":[70000]}}",
       "invalid value: integer `70000`, expected u16"},
      {"{\"mode\":\"oneshot\",\"policy\":{\"writableRoots\":[]}}", "missing field `readableRoots`"},
      {"{\"mode\":\"oneshot\",\"policy\":{}}", "missing field `readableRoots`"},
      {"{\"mode\":\"oneshot\",\"policy\":[[]]}", "invalid length 1, expected struct PolicySpec with 5 elements"},
      {"{\"mode\":\"oneshot\",\"policy\":{\"readableRoots\":[],\"writableRoots\":[],\"deniedPaths\":null}}",
       "invalid type: null, expected a sequence"},
      {"{\"mode\":\"oneshot\",\"policy\":{\"requiresExactReadIsolation\":1}}",
       "invalid type: integer `1`, expected a boolean"},
      {spec_with("oneshot", "\"proxyPorts\":{\"http\":65536,\"socks\":1}"),
       "invalid value: integer `65536`, expected u16"},
      {spec_with("oneshot", "\"proxyPorts\":{\"http\":-1,\"socks\":1}"), "invalid value: integer `-1`, expected u16"},
      {spec_with("oneshot", "\"proxyPorts\":{\"http\":3128.0,\"socks\":1}"),
       "invalid type: floating point `3128.0`, expected u16"},
      {spec_with("oneshot", "\"proxyPorts\":{\"http\":1,\"socks\":2,\"socksUdpRelay\":8082}"),
       "invalid type: integer `8082`, expected a sequence"},
      {spec_with("oneshot", "\"proxyPorts\":[3128]"), "invalid length 1, expected struct ProxyPorts with 3 elements"},
      {spec_with("oneshot", "\"proxyPorts\":{\"socks\":1}"), "missing field `http`"},
      {spec_with("oneshot", "\"proxyPorts\":5"), "invalid type: integer `5`, expected struct ProxyPorts"},
      // An error inside a present value comes before any missing key.
      {"{\"mode\":\"oneshot\",\"permissionProfile\":1}", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

TEST(SpecLine, AcceptedFormsAndDefaults) {
  struct Case {
    std::string line;
  } accepted[] = {
      {spec_with("oneshot", "\"unknown\":1,\"unknown\":2")},
      {spec_with("oneshot", "\"pty\":true,\"allowUnixSockets\":[\"/s\"]")},
      {spec_with("stream", "\"forwardStdin\":true,\"allowUnixSockets\":5")},
      {spec_with("run-agent", "\"timeoutMs\":\"x\",\"pty\":null")},
      {spec_with("oneshot", "\"timeoutMs\":null,\"proxyPorts\":null,\"sandboxBinDir\":null")},
      {"{\"mode\":\"oneshot\",\"network\":{\"kind\":\"allow\",\"ports\":\"x\"},"
       "\"argv\":[],\"cwd\":\"\",\"env\":{},\"policy\":[[],[]],\"permissionProfile\":\"\"}"},
  };
  for (const auto& c : accepted) EXPECT_EQ(outcome(c.line), "ok") << c.line;

  auto minimal = parse_spec(spec_with("oneshot"));
  ASSERT_TRUE(minimal);
  const auto& one = std::get<OneshotSpec>(minimal->run);
  EXPECT_EQ(one.argv, std::vector<std::string>{"ls"});
  EXPECT_TRUE(one.previous_readable_roots.empty());
  EXPECT_FALSE(one.timeout_ms.has_value());
  EXPECT_FALSE(one.proxy_ports.has_value());
  EXPECT_EQ(one.windows_sandbox_level, WindowsSandboxLevel::Legacy);
  EXPECT_FALSE(one.sandbox_bin_dir || one.pkg_cache_dir || one.bundled_python_path);
  EXPECT_FALSE(one.forward_stdin);

  // "mode" may come last.
  auto last = parse_spec("{" + kRequired + ",\"mode\":\"oneshot\"}");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, *minimal);
}

TEST(SpecLine, RecordsHoldWhatTheLineSays) {
  auto s = parse_spec(
      R"({"mode":"stream","argv":["a","b"],"cwd":"/w","env":{"A":"1","A":"2"},)"
      R"("policy":{"readableRoots":["/r"],"writableRoots":["/w"],"denyReadPaths":["**/.env"],"requiresExactReadIsolation":true},)"
      R"("network":{"ports":[3128],"kind":"proxy"},"permissionProfile":"p","timeoutMs":0,"pty":true,)"
      R"("windowsSandboxLevel":{"mxc":null},"proxyPorts":[3128,8081],"pkgCacheDir":"/cache"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->mode, Mode::Stream);
  const auto& st = std::get<StreamSpec>(s->run);
  EXPECT_EQ(st.env.at("A"), "2");
  EXPECT_EQ(st.timeout_ms, 0u);
  EXPECT_TRUE(st.pty);
  EXPECT_EQ(st.windows_sandbox_level, WindowsSandboxLevel::Mxc);
  EXPECT_EQ(st.proxy_ports, (ProxyPorts{3128, 8081, {}}));
  EXPECT_EQ(st.pkg_cache_dir, "/cache");
  EXPECT_EQ(st.policy.deny_read_paths, std::vector<std::string>{"**/.env"});
  EXPECT_TRUE(st.policy.requires_exact_read_isolation);
  EXPECT_EQ(std::get<NetworkSpec::Proxy>(st.network.value).ports, std::vector<std::uint16_t>{3128});

  struct NetCase {
    std::string json;
    std::size_t index;
  } nets[] = {
      {R"({"kind":2,"ports":[]})", 2},
      {R"({"kind":"allowList"})", 3},
      {R"(["allowList",["a"]])", 3},
      {R"(["proxy",[3128]])", 2},
      {R"(["deny"])", 1},
      {R"({"kind":0,"ports":{}})", 0},
  };
  for (const auto& n : nets) {
    auto v = json::parse_document(n.json);
    ASSERT_TRUE(v);
    auto net = read_network_spec(*v);
    ASSERT_TRUE(net) << n.json << ": " << net.error().to_string();
    EXPECT_EQ(net->value.index(), n.index) << n.json;
  }

  // run-agent and raw-stream carry the same record.
  auto a = parse_spec(spec_with("run-agent", "\"allowUnixSockets\":[\"/tmp/s\"]"));
  auto b = parse_spec(spec_with("raw-stream", "\"allowUnixSockets\":[\"/tmp/s\"]"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mode, Mode::RunAgent);
  EXPECT_EQ(b->mode, Mode::RawStream);
  EXPECT_EQ(std::get<RunAgentSpec>(a->run), std::get<RunAgentSpec>(b->run));

  // Positional: six values, two empty lists and a null timeout.
  auto pos =
      parse_spec(R"(["oneshot",["ls"],"/w",{},{"readableRoots":[],"writableRoots":[]},{"kind":"deny"},"",[],[],null])");
  ASSERT_TRUE(pos) << pos.error().to_string();
  EXPECT_FALSE(std::get<OneshotSpec>(pos->run).timeout_ms);
  auto agent = parse_spec(R"(["run-agent",["ls"],"/w",{},[[],[]],["allow"],""])");
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_TRUE(std::get<RunAgentSpec>(agent->run).allow_unix_sockets.empty());
}

}  // namespace
}  // namespace tamsel_helper
