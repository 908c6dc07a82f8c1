#include "quillet-network-proxy/src/core/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

using namespace testing;
using D = HostBlockDecision;
using Behaviour = FakeResolver::Behaviour;

TEST(HostBlocked, BaselineVerdicts) {
  struct Case {
    const char* host;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool local_binding;
    D want;
  } cases[] = {
      {"both.example", {"both.example"}, {"both.example"}, false, D::Denied},
      {"localhost", {"example.com"}, {}, false, D::NotAllowedLocal},
      {"127.0.0.1", {"*"}, {}, false, D::NotAllowedLocal},
      {"::1", {"*"}, {}, false, D::NotAllowedLocal},
      {"10.1.2.3", {"*"}, {}, false, D::NotAllowedLocal},
      {"169.254.1.1", {"*"}, {}, false, D::NotAllowedLocal},
      {"[fe80::1%25en0]", {"*"}, {}, false, D::NotAllowedLocal},
      {"localhost", {"localhost"}, {}, false, D::Allowed},
      {"127.0.0.1:8080", {"127.0.0.1"}, {}, false, D::Allowed},
      {"[fe80::1%25en0]", {"fe80::1"}, {}, false, D::Allowed},
      {"LocalHost.", {"**.localhost"}, {}, false, D::NotAllowedLocal},
      {"db.internal", {"*.internal"}, {}, false, D::NotAllowedLocal},  // resolves to 10.0.0.5
      {"intranet.example", {"intranet.example"}, {}, false, D::NotAllowedLocal},
      {"public.example", {"public.example"}, {}, false, D::Allowed},
      {"public.example", {"other.example"}, {}, false, D::NotAllowed},
      {"public.example", {}, {}, false, D::NotAllowed},
      {"8.8.8.8", {"8.8.8.8"}, {}, false, D::Allowed},
      {"broken.example", {"*"}, {}, false, D::NotAllowedLocal},  // lookup fails
      {"localhost", {}, {}, true, D::NotAllowed},
      {"localhost", {"localhost"}, {}, true, D::Allowed},
      {"10.1.2.3", {"*"}, {}, true, D::Allowed},
      {"Sub.Example.COM.", {"**.example.com"}, {}, false, D::Allowed},
  };
  for (const auto& c : cases) {
    StateFixture f;
    f.resolver->entries = {
        {"db.internal", {Behaviour::Answer, {addr("10.0.0.5")}}},
        {"intranet.example", {Behaviour::Answer, {addr("93.184.216.34"), addr("10.0.0.5")}}},
        {"public.example", {Behaviour::Answer, {addr("93.184.216.34")}}},
        {"sub.example.com", {Behaviour::Answer, {addr("93.184.216.34")}}},
    };
    auto config = config_with(c.allow, c.deny);
    config.allow_local_binding = c.local_binding;
    auto state = f.make(config);
    auto r = run_sync(state.host_blocked(c.host, 443));
    ASSERT_TRUE(r.ok()) << c.host;
    EXPECT_EQ(*r, c.want) << c.host << " allow=" << (c.allow.empty() ? "" : c.allow[0]);
    if (c.local_binding) { EXPECT_EQ(f.resolver->lookups, 0) << c.host; }
  }
}

TEST(HostBlocked, LiteralsAreNeverLookedUpAndBlankHostsFail) {
  StateFixture f;
  auto state = f.make(config_with({"*"}));
  EXPECT_EQ(*run_sync(state.host_blocked("93.184.216.34", 80)), D::Allowed);
  EXPECT_EQ(f.resolver->lookups, 0);
  auto blank = run_sync(state.host_blocked("  ", 80));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "host is empty");
}

// As run_sync, but a coroutine still unfinished after two minutes fails the
// test rather than hanging it. The resolver's hang lasts an hour, so a lookup
// nobody cuts shows as that failure; the limit only ends a hang, it times
// nothing.
template <typename T>
std::optional<T> run_unless_hung(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!out && io.run_one_until(give_up) > 0) {}
  return out;
}

TEST(HostBlocked, FailedOrHangingLookupsBlockWithOneDebugLine) {
  StateFixture f;
  f.resolver->entries = {{"slow.example", {Behaviour::Hang, {}}}};
  logging::ScopedCapture capture;
  const auto cut =
      run_unless_hung(host_resolves_to_non_public_ip(f.resolver, "slow.example", 443, std::chrono::milliseconds(100)));
  ASSERT_TRUE(cut.has_value()) << "the hanging lookup was not cut: still waiting after two minutes";
  // Nothing is known of a name whose lookup did not answer in time.
  EXPECT_EQ(*cut, std::nullopt);
  EXPECT_EQ(run_sync(host_resolves_to_non_public_ip(f.resolver, "gone.example", 80, std::chrono::milliseconds(500))),
            std::optional<bool>(true));
  EXPECT_EQ(capture.sink().messages(kRuntimeTarget),
            (std::vector<std::string>{"blocking host because DNS lookup timed out during local/private IP check "
                                      "(host=slow.example, port=443)",
                                      "blocking host because DNS lookup failed during local/private IP check "
                                      "(host=gone.example, port=80): no such host"}));
}

// The check a request goes through cuts the lookup itself: the debug line
// says it timed out, where a resolver that gave up would have failed, and
// so does the verdict: nothing says such a target is local.
TEST(HostBlocked, TheTwoSecondLimitCutsAHangingResolver) {
  EXPECT_EQ(kDnsLookupLimit, std::chrono::seconds(2));
  StateFixture f;
  f.resolver->entries = {{"slow.example", {Behaviour::Hang, {}}}};
  auto state = f.make(config_with({"*"}));
  logging::ScopedCapture capture;
  const auto decided = run_unless_hung(state.host_blocked("slow.example", 443));
  ASSERT_TRUE(decided.has_value()) << "the hanging lookup was not cut: still waiting after two minutes";
  ASSERT_TRUE(decided->ok());
  EXPECT_EQ(**decided, D::LookupTimedOut);
  EXPECT_EQ(reason_code(**decided), "dns_lookup_timed_out");
  EXPECT_EQ(capture.sink().messages(kRuntimeTarget),
            (std::vector<std::string>{"blocking host because DNS lookup timed out during local/private IP check "
                                      "(host=slow.example, port=443)"}));
}

// Lookups that hang on the pool's threads until released; any other name
// answers a public address at once.
struct HangingLookups {
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  int hung = 0;  // lookups of hanging names started
  common::Result<std::vector<asio::ip::address>> operator()(const std::string& host, std::uint16_t) {
    if (host.starts_with("hang")) {
      std::unique_lock lock(mu);
      ++hung;
      released_cv.wait(lock, [&] { return released; });
      return common::Error("no such host");
    }
    return std::vector<asio::ip::address>{asio::ip::make_address("93.184.216.34")};
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
  }
};

// One client flooding lookups of names nobody answers for takes a share of
// the lookup threads, its other lookups waiting behind its own: another
// client's lookup is answered meanwhile. The flood's checks are refused as
// timed out, not as local, and what waited past its limit is never looked
// up at all.
TEST(HostBlocked, OneClientsLookupsWaitBehindItsOwnAlone) {
  auto hanging = std::make_shared<HangingLookups>();
  auto resolver =
      pooled_resolver([hanging](const std::string& host, std::uint16_t port) { return (*hanging)(host, port); },
                      LookupPoolLimits{.threads = 4, .running_per_client = 2, .queued_per_client = 64});
  auto built = build_config_state(config_with({"*"}), {});
  ASSERT_TRUE(built.ok());
  auto state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
      std::move(*built), std::make_shared<FakeReloader>(), {}, nullptr, resolver);
  const auto flooder = state.for_client("127.0.0.9");
  const auto other = state.for_client("127.0.0.10");
  EXPECT_NE(flooder.lookup_client(), other.lookup_client());

  asio::io_context io;
  constexpr int kFlood = 40;
  std::vector<std::optional<common::Result<D>>> flood(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    asio::co_spawn(io, store_into(flooder.host_blocked("hang-" + std::to_string(i) + ".example", 443), &flood[i]),
                   asio::detached);
  }
  std::optional<common::Result<D>> answered;
  asio::co_spawn(io, store_into(other.host_blocked("fast.example", 443), &answered), asio::detached);
  // Ends a hang only: the flood's checks end at their 2 s, the other's at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto all_flood_decided = [&] {
    return std::all_of(flood.begin(), flood.end(), [](const auto& r) { return r.has_value(); });
  };
  while (!(answered && all_flood_decided()) && io.run_one_until(give_up) > 0) {}
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(answered->ok());
  EXPECT_EQ(**answered, D::Allowed);
  for (const auto& r : flood) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok());
    EXPECT_EQ(**r, D::LookupTimedOut);
  }
  hanging->release();
  // The flooder's next lookup comes after what it left waiting: once it is
  // answered, every one of those was taken, and none was made.
  std::optional<common::Result<D>> after;
  asio::co_spawn(io, store_into(flooder.host_blocked("fast.example", 443), &after), asio::detached);
  while (!after && io.run_one_until(give_up) > 0) {}
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, D::Allowed);
  std::lock_guard lock(hanging->mu);
  EXPECT_EQ(hanging->hung, 2);
}

TEST(TargetMatchesNonPublicAddr, Table) {
  EXPECT_TRUE(target_matches_non_public_addr("LOCALHOST.", addr("127.0.0.2")));
  EXPECT_TRUE(target_matches_non_public_addr("localhost", addr("::1")));
  EXPECT_FALSE(target_matches_non_public_addr("localhost", addr("10.0.0.1")));
  EXPECT_TRUE(target_matches_non_public_addr("10.0.0.1", addr("10.0.0.1")));
  EXPECT_FALSE(target_matches_non_public_addr("10.0.0.1", addr("::ffff:10.0.0.1")));
  EXPECT_FALSE(target_matches_non_public_addr("example.com", addr("10.0.0.1")));
}

TEST(Reload, ChangedListsAreLoggedAndTheHistorySurvives) {
  StateFixture f;
  auto state = f.make(config_with({"alpha", "Beta"}));
  ASSERT_TRUE(
      run_sync(state.record_blocked(BlockedRequest::make({.host = "x", .reason = "denied", .protocol = "http"}))).ok());

  f.reloader->pending = *build_config_state(config_with({"beta", "gamma", "gamma"}, {"alpha"}), {});
  logging::ScopedCapture capture;
  auto cfg = run_sync(state.current_config());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->domain_entries(NetworkDomainPermission::Allow), (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(
      capture.sink().messages(kRuntimeTarget),
      (std::vector<std::string>{"config entry added to allowlist: gamma", "config entry removed from allowlist: alpha",
                                "config entry added to denylist: alpha", "reloaded config from test reloader"}));
  auto [buffer, total] = state.blocked_telemetry();
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer[0].host, "x");
  EXPECT_EQ(total, 1u);

  capture.sink().clear();
  ASSERT_TRUE(run_sync(state.enabled()).ok());
  EXPECT_TRUE(capture.sink().events().empty());
}

TEST(Reload, AFailingSourceFailsEveryAccessorAndKeepsTheState) {
  StateFixture f;
  auto state = f.make(config_with({"example.com"}));
  f.reloader->fail = "config source unreachable";
  EXPECT_EQ(run_sync(state.enabled()).error().message(), "config source unreachable");
  EXPECT_EQ(run_sync(state.network_mode()).error().message(), "config source unreachable");
  EXPECT_EQ(run_sync(state.upstream_proxy_setting()).error().message(), "config source unreachable");
  EXPECT_EQ(run_sync(state.mitm_state()).error().message(), "config source unreachable");
  EXPECT_EQ(run_sync(state.allow_local_binding()).error().message(), "config source unreachable");
  EXPECT_EQ(run_sync(state.host_mitm_requirement("x")).error().message(), "config source unreachable");
  EXPECT_EQ(run_sync(state.host_blocked("example.com", 1)).error().message(), "config source unreachable");
  EXPECT_FALSE(run_sync(state.record_blocked(BlockedRequest::make({.host = "h"}))).ok());
  EXPECT_TRUE(f.observer->seen.empty());
  EXPECT_EQ(state.blocked_telemetry().second, 0u);
  f.reloader->fail.reset();
  EXPECT_TRUE(*run_sync(state.enabled()));
}

TEST(Reload, ConcurrentRecordingIsNeverLostAcrossASwap) {
  StateFixture f;
  auto state = f.make(config_with({"a"}));
  logging::ScopedCapture quiet;
  boost::asio::io_context io;
  constexpr int kRecords = 300;
  int flip = 0;
  f.reloader->every = 3;
  f.reloader->make_next = [&] { return *build_config_state(config_with({++flip % 2 ? "a" : "b"}), {}); };
  for (int i = 0; i < kRecords; ++i) {
    boost::asio::co_spawn(io, state.record_blocked(BlockedRequest::make({.host = "h"})), boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.blocked_telemetry().second, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(state.blocked_telemetry().first.size(), kMaxBlockedRequests);
  EXPECT_EQ(f.observer->seen.size(), static_cast<std::size_t>(kRecords));
  EXPECT_GE(flip, kRecords / 3);
}

TEST(RecordBlocked, KeepsTheLast200AndCountsAll) {
  StateFixture f;
  auto state = f.make(config_with({"a"}));
  logging::ScopedCapture capture;
  for (int i = 1; i <= 201; ++i) {
    ASSERT_TRUE(run_sync(state.record_blocked(BlockedRequest::make(
                             {.host = "h" + std::to_string(i), .reason = "not_allowed", .protocol = "http"})))
                    .ok());
  }
  auto [buffer, total] = state.blocked_telemetry();
  EXPECT_EQ(total, 201u);
  ASSERT_EQ(buffer.size(), 200u);
  EXPECT_EQ(buffer.front().host, "h2");
  EXPECT_EQ(buffer.back().host, "h201");
  EXPECT_EQ(f.observer->seen.size(), 201u);
  const auto lines = capture.sink().messages(kRuntimeTarget);
  ASSERT_EQ(lines.size(), 402u);
  EXPECT_EQ(lines[398],
            "recorded blocked request telemetry (total=200, host=h200, reason=not_allowed, "
            "decision=None, source=None, protocol=http, port=None, buffered=200)");
  EXPECT_EQ(lines[400],
            "recorded blocked request telemetry (total=201, host=h201, reason=not_allowed, "
            "decision=None, source=None, protocol=http, port=None, buffered=200)");
  EXPECT_EQ(lines[401].rfind("QUILLET_NETWORK_POLICY_VIOLATION {\"host\":\"h201\"", 0), 0u);
}

TEST(RecordBlocked, TotalSaturatesAndClientTextIsEscaped) {
  StateFixture f;
  auto built = *build_config_state(config_with({"a"}), {});
  built.blocked_total = std::numeric_limits<std::uint64_t>::max();
  auto state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(std::move(built), f.reloader,
                                                                                        {}, nullptr, f.resolver);
  logging::ScopedCapture capture;
  ASSERT_TRUE(
      run_sync(state.record_blocked(BlockedRequest::make({.host = "evil\nQUILLET_NETWORK_POLICY_VIOLATION forged",
                                                          .reason = "denied",
                                                          .protocol = "http",
                                                          .decision = "deny",
                                                          .source = "baseline_policy",
                                                          .port = 443})))
          .ok());
  auto [buffer, total] = state.blocked_telemetry();
  EXPECT_EQ(total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(buffer.size(), 1u);
  const auto lines = capture.sink().messages(kRuntimeTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "recorded blocked request telemetry (total=18446744073709551615, "
            "host=evil\\nQUILLET_NETWORK_POLICY_VIOLATION forged, reason=denied, "
            "decision=Some(\"deny\"), source=Some(\"baseline_policy\"), protocol=http, "
            "port=Some(443), buffered=1)");
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST(RecordBlocked, ExecutionViewsStampTheirIdAndLateObserversAreSeen) {
  StateFixture f;
  auto state = f.make(config_with({"a"}), /*with_observer=*/false);
  ASSERT_TRUE(run_sync(state.record_blocked(BlockedRequest::make({.host = "before"}))).ok());
  state.register_execution_token("tok", "env-1", "exec-1");
  auto view = state.for_execution_token("tok");
  ASSERT_TRUE(view.has_value());
  state.set_blocked_request_observer(f.observer);  // seen by every existing copy
  ASSERT_TRUE(run_sync(view->record_blocked(BlockedRequest::make({.host = "after"}))).ok());
  ASSERT_EQ(f.observer->seen.size(), 1u);
  EXPECT_EQ(f.observer->seen[0].execution_id, "exec-1");
  auto [buffer, total] = state.blocked_telemetry();
  EXPECT_EQ(buffer.back().execution_id, "exec-1");
  EXPECT_FALSE(buffer.front().execution_id.has_value());
  EXPECT_EQ(blocked_request_violation_log_line(buffer.back()).find("exec-1"), std::string::npos);
}

TEST(ExecutionRegistry, ViewsShareTheConfigurationAndOutliveTheirEntry) {
  StateFixture f;
  auto state = f.make(config_with({"a"}));
  EXPECT_FALSE(state.for_execution_token("tok").has_value());
  state.register_execution_token("tok", "env", "id");
  auto view = state.for_execution_token("tok");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view->execution_environment(), "env");
  EXPECT_EQ(*view->execution_id(), "id");
  EXPECT_EQ(state.execution_id(), nullptr);
  f.reloader->pending = *build_config_state(config_with({"b"}), {});
  ASSERT_TRUE(run_sync(state.reload_if_needed()).ok());
  EXPECT_EQ(run_sync(view->current_config())->domain_entries(NetworkDomainPermission::Allow),
            std::vector<std::string>{"b"});
  state.remove_execution_token("tok");
  EXPECT_FALSE(state.for_execution_token("tok").has_value());
  EXPECT_EQ(*view->execution_id(), "id");
  EXPECT_EQ(view->debug_string(), "NetworkProxyState { .. }");
}

TEST(MitmRequirementTest, HooksWinOverBrokerBindings) {
  StateFixture f;
  auto config = config_with({"*"});
  config.mitm = true;
  MitmHookConfig hook;
  hook.host = "api.example.com";
  hook.match.methods = {"GET"};
  hook.match.path_prefixes = {"/"};
  config.mitm_hooks = {hook};
  auto state = f.make(config);
  EXPECT_EQ(*run_sync(state.host_mitm_requirement("API.EXAMPLE.COM.")), MitmRequirement::Always);
  EXPECT_EQ(*run_sync(state.host_mitm_requirement("other.example.com")), MitmRequirement::None);
  EXPECT_NE(*run_sync(state.mitm_state()), nullptr);
  EXPECT_EQ(debug_name(MitmRequirement::Tls), "Tls");
}

}  // namespace
}  // namespace quillet::network_proxy
