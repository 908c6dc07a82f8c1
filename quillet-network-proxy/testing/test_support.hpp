#pragma once
// Test doubles for the proxy core: a synchronous driver for coroutines, a
// reloader, resolver, observer and decider whose answers the test sets.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "quillet-network-proxy/src/core/header_fields.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"

namespace quillet::network_proxy::testing {

namespace asio = boost::asio;

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

// Runs the coroutine on a fresh io_context until it has produced its value;
// work left behind (a lookup nobody waits for) is dropped with the context.
template <typename T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  while (!out && io.run_one() > 0) {}
  return std::move(*out);
}

class FakeReloader : public ConfigReloader {
 public:
  std::string source_label() const override { return "test reloader"; }
  asio::awaitable<common::Result<std::optional<ConfigState>>> maybe_reload() override {
    std::unique_lock lock(mu);
    ++calls;
    if (fail) co_return common::Error(*fail);
    if (every > 0 && calls % every == 0) co_return std::optional<ConfigState>(make_next());
    auto next = std::move(pending);
    pending.reset();
    co_return next;
  }
  asio::awaitable<common::Result<ConfigState>> reload() override { co_return common::Error("not supported"); }
  std::optional<ConfigState> pending;
  std::optional<std::string> fail;
  int calls = 0;
  // When set, every `every`-th call reports a change built by `make_next`.
  int every = 0;
  std::function<ConfigState()> make_next;
  std::mutex mu;
};

class FakeResolver : public HostResolver {
 public:
  enum class Behaviour { Answer, Fail, Hang };
  struct Entry {
    Behaviour behaviour = Behaviour::Answer;
    std::vector<asio::ip::address> addresses;
  };
  asio::awaitable<common::Result<std::vector<asio::ip::address>>> resolve(std::string host, std::uint16_t) override {
    ++lookups;
    {
      std::lock_guard lock(names_mu);
      names.push_back(host);
    }
    if (on_lookup) on_lookup();
    auto it = entries.find(host);
    const Entry entry = it == entries.end() ? Entry{Behaviour::Fail, {}} : it->second;
    if (entry.behaviour == Behaviour::Hang) {
      asio::steady_timer never(co_await asio::this_coro::executor);
      never.expires_after(std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }
    if (entry.behaviour != Behaviour::Answer) co_return common::Error("no such host");
    co_return entry.addresses;
  }
  // The names looked up, in order.
  std::vector<std::string> looked_up() {
    std::lock_guard lock(names_mu);
    return names;
  }
  std::map<std::string, Entry> entries;
  int lookups = 0;
  std::mutex names_mu;
  std::vector<std::string> names;
  // Runs as each lookup starts: what else happens while a request waits.
  std::function<void()> on_lookup;
};

class RecordingObserver : public BlockedRequestObserver {
 public:
  asio::awaitable<void> on_blocked_request(BlockedRequest r) override {
    std::lock_guard lock(mu);
    seen.push_back(std::move(r));
    co_return;
  }
  std::vector<BlockedRequest> seen;
  std::mutex mu;
};

class FakeDecider : public NetworkPolicyDecider {
 public:
  explicit FakeDecider(NetworkDecision answer) : answer(std::move(answer)) {}
  asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest request) override {
    requests.push_back(std::move(request));
    co_return answer;
  }
  NetworkDecision answer;
  std::vector<NetworkPolicyRequest> requests;
};

// A person who is asked and never answers: each question waits until the
// request gives it up (its client left, its deadline passed), which is
// counted.
class UnansweredDecider : public NetworkPolicyDecider {
 public:
  asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest request) override {
    ++asked;
    asio::steady_timer never(co_await asio::this_coro::executor);
    never.expires_after(std::chrono::hours(1));
    auto hook = CancelSignal::on_cancel(request.given_up, [&never] { never.cancel(); });
    boost::system::error_code ec;
    if (!given_up(request.given_up)) co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (given_up(request.given_up)) ++withdrawn;
    co_return NetworkDecision::deny("approval dropped", DecisionSource::Decider);
  }
  std::atomic<int> asked{0};
  std::atomic<int> withdrawn{0};
};

inline asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

struct StateFixture {
  std::shared_ptr<FakeReloader> reloader = std::make_shared<FakeReloader>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();

  NetworkProxyState make(NetworkProxyConfig config, bool with_observer = true) {
    auto built = build_config_state(std::move(config), {});
    if (!built) throw std::runtime_error(built.error().message());
    return NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
        std::move(*built), reloader, {}, with_observer ? observer : nullptr, resolver);
  }
};

inline NetworkProxyConfig config_with(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  NetworkProxyConfig c;
  c.enabled = true;
  set_domain_entries(c, allow, NetworkDomainPermission::Allow);
  set_domain_entries(c, deny, NetworkDomainPermission::Deny);
  return c;
}

// Request headers held as a list, for the core's header view.
class HeaderList final : public RequestHeaderFields {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void insert(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::size_t size() const { return fields_.size(); }
  std::vector<std::string_view> values(std::string_view name) const override {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_) {
      if (same_name(k, name)) out.emplace_back(v);
    }
    return out;
  }
  void set(std::string_view name, std::string_view value) override {
    std::erase_if(fields_, [&](const auto& field) { return same_name(field.first, name); });
    fields_.emplace_back(std::string(name), std::string(value));
  }

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  }
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace quillet::network_proxy::testing
