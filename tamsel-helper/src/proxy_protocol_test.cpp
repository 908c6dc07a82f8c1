#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tamsel-helper/src/control_frames.hpp"
#include "tamsel-helper/src/proxy_events.hpp"

namespace tamsel_helper {
namespace {

const std::string kSnapshot = R"({"defaultDecision":"deny","rules":[]})";

std::string outcome(const std::string& line) {
  auto f = parse_control_frame(line);
  return f ? "ok" : f.error().to_string();
}

TEST(ControlFrames, ErrorsAndTheirPositions) {
  const std::string types = "expected one of `set_policy`, `release_policy`, `approval_decision`, `shutdown`";
  const std::string set_policy_head = R"({"type":"set_policy","execId":"e","token":"t",)";
  struct Case {
    std::string line, expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"Shutdown"})", "unknown variant `Shutdown`, " + types + " at line 1 column 18"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type` at line 1 column 25"},
      {R"({"reason":"x"})", "missing field `type` at line 1 column 14"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"\"shutdown\"",
       "invalid type: string \"shutdown\", expected internally tagged enum ControlFrame at line 1 column 10"},
      {"null", "invalid type: null, expected internally tagged enum ControlFrame at line 1 column 4"},
      {R"({"type":"shutdown"}{"type":"shutdown"})", "trailing characters at line 1 column 20"},
      {R"({"type":"set_policy","execId":"e","policySnapshot":)" + kSnapshot + "}", "missing field `token`"},
      {R"({"type":"release_policy","execId":"a","execId":"b"})", "duplicate field `execId`"},
      {set_policy_head + R"("rootPid":4294967296,"policySnapshot":)" + kSnapshot + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {set_policy_head + R"("rootPid":-1,"policySnapshot":)" + kSnapshot + "}",
       "invalid value: integer `-1`, expected u32"},
      {set_policy_head + R"("rootPid":12.0,"policySnapshot":)" + kSnapshot + "}",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"type":"approval_decision","requestId":"r","allow":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"approval_decision","requestId":"r","allow":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"approval_decision","requestId":"r","allow":null})", "invalid type: null, expected a boolean"},
      {R"(["approval_decision","r"])",
       "invalid length 1, expected struct variant ControlFrame::ApprovalDecision with 2 elements"},
      {R"(["release_policy","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["set_policy","e","t",1])",
       "invalid length 3, expected struct variant ControlFrame::SetPolicy with 4 elements"},
      // The snapshot's own messages, without positions.
      {set_policy_head + R"("rootPid":1,"policySnapshot":{"rules":[]}})", "missing field `defaultDecision`"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":{}})", "missing field `defaultDecision`"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny"}})", "missing field `rules`"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":{"defaultDecision":"Allow","rules":[]}})",
       "unknown variant `Allow`, expected one of `allow`, `deny`, `prompt`"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":{"defaultDecision":{},"rules":[]}})",
       "invalid value: map, expected map with a single key"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":{"defaultDecision":5,"rules":[]}})",
       "invalid type: integer `5`, expected string or map"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny","rules":{}}})",
       "invalid type: map, expected a sequence"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":5})",
       "invalid type: integer `5`, expected struct SandboxNetworkPolicySnapshot"},
      {set_policy_head +
           R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny","rules":[{"id":"r","scope":"exec","scope":"turn"}]}})",
       "duplicate field `scope`"},
      {set_policy_head +
           R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny","rules":[{"id":"r","scope":"exec","match":{"port":443},"decision":"allow","specificity":1,"createdAt":0}]}})",
       "invalid type: integer `443`, expected a string"},
      {set_policy_head +
           R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny","rules":[{"id":"r","scope":"exec","match":{},"decision":"allow","specificity":1.0,"createdAt":0}]}})",
       "invalid type: floating point `1.0`, expected i64"},
      {set_policy_head +
           R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny","rules":[{"id":"r","scope":"exec","match":{},"decision":"allow","specificity":9223372036854775808,"createdAt":0}]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {set_policy_head +
           R"("rootPid":1,"policySnapshot":{"defaultDecision":"deny","rules":[["r","exec",["h"],"allow",1,0]]}})",
       "invalid length 1, expected struct SandboxNetworkPolicyMatch with 3 elements"},
      {set_policy_head + R"("rootPid":1,"policySnapshot":["deny"]})",
       "invalid length 1, expected struct SandboxNetworkPolicySnapshot with 2 elements"},
      // Accepted forms.
      {R"({"reason":"done","type":"shutdown"})", "ok"},
      {R"(["approval_decision","r",true])", "ok"},
      {set_policy_head +
           R"("rootPid":4294967295,"policySnapshot":{"defaultDecision":{"allow":null},"rules":[{"id":"a","scope":"global","match":{},"decision":"prompt","specificity":-5,"createdAt":-1,"x":[1]},{"id":"a","scope":"exec","match":{"host":null,"port":"443"},"decision":"deny","specificity":0,"createdAt":0}]}})",
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

TEST(ControlFrames, FramesHoldWhatTheLineSays) {
  auto f = parse_control_frame(
      R"({"policySnapshot":{"defaultDecision":"prompt","rules":[{"id":"r1","scope":"turn","match":{"host":"*.example.com","protocol":"http"},"decision":"allow","specificity":7,"createdAt":99}]},"rootPid":42,"token":"tok","execId":"e1","type":"set_policy"})");
  ASSERT_TRUE(f) << f.error().to_string();
  const auto& sp = std::get<ControlFrame::SetPolicy>(f->value);
  EXPECT_EQ(sp.exec_id, "e1");
  EXPECT_EQ(sp.token, "tok");
  EXPECT_EQ(sp.root_pid, 42u);
  EXPECT_EQ(sp.policy_snapshot.default_decision, SandboxNetworkPolicyDecision::Prompt);
  ASSERT_EQ(sp.policy_snapshot.rules.size(), 1u);
  const auto& rule = sp.policy_snapshot.rules[0];
  EXPECT_EQ(rule.scope, SandboxNetworkPolicyScope::Turn);
  EXPECT_EQ(rule.match.host, "*.example.com");
  EXPECT_EQ(rule.match.protocol, "http");
  EXPECT_FALSE(rule.match.port);
  EXPECT_EQ(rule.specificity, 7);
  EXPECT_EQ(rule.created_at, 99);
}

TEST(ControlFrames, ReaderSkipsBlankLinesReportsBadOnesAndStopsAtInvalidUtf8) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string input =
      "\n  \r\n{\"type\":\"release_policy\",\"execId\":\"a\"}\r\n"
      "{\"type\":\"set_policy\",\"execId\":\"e\",\"token\":\"s3cret\"}\n"
      "[\"set_policy\",\"e\",\"s3cret\"]\n"
      "{\"type\":\"shutdown\"}\n\xff\n{\"type\":\"shutdown\"}\n";
  ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(p[1]);
  SpecReader reader(p[0]);
  std::vector<ControlItem> items;
  read_control_frames(reader, [&](ControlItem item) {
    items.push_back(std::move(item));
    return true;
  });
  close(p[0]);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<ControlFrame>(items[0]).value.index(), 1u);
  EXPECT_EQ(std::get<std::string>(items[1]),
            R"(missing field `rootPid`: {"type":"set_policy","execId":"e","token":"[redacted]"})");
  EXPECT_EQ(
      std::get<std::string>(items[2]),
      R"(invalid length 2, expected struct variant ControlFrame::SetPolicy with 4 elements: ["set_policy","e","[redacted]"])");
  EXPECT_EQ(std::get<ControlFrame>(items[3]).value.index(), 3u);
}

// A control line past the bound is reported at once and dropped unread,
// without holding it: the frames after it are taken as usual. One that
// never ends ends the reading with the input.
TEST(ControlFrames, ALinePastTheBoundIsReportedAndSkipped) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string shutdown = "{\"type\":\"shutdown\"}\n";
  const std::string release = "{\"type\":\"release_policy\",\"execId\":\"a\"}\n";
  // Longer than the reader's buffer too, so that it is skipped over several reads.
  std::string input = release + "{\"type\":\"set_policy\",\"token\":\"s3cret\"" + std::string(20000, ' ') + "}\n" +
                      std::string(64, 'x') + "\n" + shutdown + std::string(100000, 'y');
  std::thread writer([&] {
    EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(p[1]);
  });
  SpecReader reader(p[0], 64);
  std::vector<ControlItem> items;
  read_control_frames(reader, [&](ControlItem item) {
    items.push_back(std::move(item));
    return true;
  });
  writer.join();
  close(p[0]);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(std::get<ControlFrame>(items[0]).value.index(), 1u);
  // Neither the line nor its token is shown.
  EXPECT_EQ(std::get<std::string>(items[1]), "line longer than 64 bytes: (line withheld)");
  // 65 bytes with its line feed.
  EXPECT_EQ(std::get<std::string>(items[2]), "line longer than 64 bytes: (line withheld)");
  EXPECT_EQ(std::get<ControlFrame>(items[3]).value.index(), 3u);
  EXPECT_EQ(std::get<std::string>(items[4]), "line longer than 64 bytes: (line withheld)");
}

TEST(ProxyEvents, LinesInTheirMemberOrder) {
  ProxyEvent ready{ProxyEvent::Ready{3128, 8081, {}, 77, 3, proxy_capabilities()}};
  EXPECT_EQ(
      serialize_proxy_event(ready),
      R"({"type":"ready","httpPort":3128,"socksPort":8081,"socksUdpRelayPorts":[],"pid":77,"protocolVersion":3,)"
      R"("capabilities":["http_proxy_auth","http_407_challenge","socks5_username_password","socks5_udp_identity",)"
      R"("per_exec_policy_registry","windows_process_tree_binding"]})");
  ProxyEvent blocked{ProxyEvent::Blocked{"e\"1", std::chrono::system_clock::time_point(std::chrono::seconds(-5)),
                                         "h\xC3\xA9\n", 0, "HTTPS-Connect", "policy_denied"}};
  EXPECT_EQ(serialize_proxy_event(blocked),
            "{\"type\":\"blocked\",\"execId\":\"e\\\"1\",\"ts\":\"1970-01-01T00:00:00.000Z\",\"kind\":\"network\","
            "\"host\":\"h\xC3\xA9\\n\",\"port\":0,\"protocol\":\"https_connect\",\"decision\":\"deny\","
            "\"reason\":\"policy_denied\"}");
  EXPECT_EQ(event_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1796203805))),
            "2026-12-02T09:30:05.000Z");
  EXPECT_EQ(serialize_proxy_event(ProxyEvent{ProxyEvent::ApprovalNeeded{"appr-0", "e", "x.com"}}),
            R"({"type":"approval_needed","requestId":"appr-0","execId":"e","host":"x.com"})");
  EXPECT_EQ(serialize_proxy_event(ProxyEvent{ProxyEvent::Ack{"e"}}), R"({"type":"ack","execId":"e"})");
  EXPECT_EQ(serialize_proxy_event(ProxyEvent{ProxyEvent::Fatal{"boom"}}), R"({"type":"fatal","reason":"boom"})");
}

}  // namespace
}  // namespace tamsel_helper
