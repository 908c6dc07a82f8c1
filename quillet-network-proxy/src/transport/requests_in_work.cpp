#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::network_proxy {

namespace asio = boost::asio;

namespace {

// Below this many, a limit leaves no room worth dividing: a process started
// with a handful of descriptors still serves a few requests at once.
constexpr std::size_t kFewestInWork = 8;

std::size_t raised_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // "Unlimited" is no count of descriptors; select's old ceiling stands in.
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

RequestBounds bounds_for_descriptors(std::size_t descriptors) {
  RequestBounds b;
  b.descriptors = descriptors;
  b.total = std::clamp(descriptors * 3 / 8, kFewestInWork, kMostRequestsInWork);
  b.per_client = std::max(kFewestInWork / 2, b.total * 3 / 4);
  b.per_address = std::max(kFewestInWork / 2, b.total / 2);
  b.beside_first = std::max(kFewestInWork / 2, b.total * 2 / 3);
  b.kept_idle = descriptors / 16;
  b.tunnels = std::clamp(descriptors / 16, kFewestInWork / 2, kMostTunnels);
  b.tunnels_per_client = std::max<std::size_t>(1, b.tunnels / 2);
  return b;
}

boost::asio::ip::address plain_address(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string place_client(std::string attributed, const std::optional<boost::asio::ip::address>& peer) {
  if (!attributed.empty()) return attributed;
  if (peer) return "address " + plain_address(*peer).to_string();
  return {};
}

namespace {

struct Waiter {
  std::string client;
  bool first_of_connection = false;
  PlaceWait::Granted granted;
};

// The places of one kind: those held, and the waiting room, first come
// first (by the order they came in).
struct Pool {
  std::size_t total = 0;
  std::map<std::string, std::size_t> by_client;
  std::map<std::uint64_t, Waiter> waiting;
  std::map<std::string, std::size_t> waiting_by_client;

  void leave_waiting_room(const std::string& client) {
    if (client.empty()) return;
    auto it = waiting_by_client.find(client);
    if (it != waiting_by_client.end() && --it->second == 0) waiting_by_client.erase(it);
  }

  void count(const std::string& client) {
    if (!client.empty()) ++by_client[client];
    ++total;
  }

  std::size_t held_by(const std::string& client) const {
    auto it = by_client.find(client);
    return it == by_client.end() ? 0 : it->second;
  }
};

struct InWork {
  std::mutex mu;
  std::uint64_t next_waiter = 1;
  Pool requests;
  Pool tunnels;

  Pool& pool(PlaceKind kind) { return kind == PlaceKind::tunnel ? tunnels : requests; }

  // Under `mu`: whether a place fits the bounds, and if so the place counted.
  bool take(const RequestBounds& bounds, PlaceKind kind, const std::string& client, bool first_of_connection) {
    if (kind == PlaceKind::tunnel) {
      if (tunnels.total >= bounds.tunnels) return false;
      if (!client.empty() && tunnels.held_by(client) >= bounds.tunnels_per_client) return false;
      tunnels.count(client);
      return true;
    }
    if (requests.total >= bounds.total) return false;
    // Any loopback address is a client of its own, so the bound by client
    // alone lets a few connections from a few addresses take every place.
    // What a connection asks for beside its first request stops short of
    // the whole: the rest is kept for first requests, each of which costs
    // its client a connection of its own.
    if (!first_of_connection && requests.total >= bounds.beside_first) return false;
    if (!client.empty()) {
      const std::size_t held = requests.held_by(client);
      if (held >= bounds.per_client) return false;
      if (!first_of_connection && held >= bounds.per_address) return false;
    }
    requests.count(client);
    return true;
  }

  // Under `mu`: a waiter enters the room of `kind`, or nothing when it is
  // full in all or for its client.
  std::optional<std::uint64_t> enter(PlaceKind kind, std::size_t most, std::size_t most_of_client, Waiter waiter) {
    Pool& p = pool(kind);
    if (p.waiting.size() >= most) return std::nullopt;
    if (!waiter.client.empty()) {
      auto it = p.waiting_by_client.find(waiter.client);
      if (it != p.waiting_by_client.end() && it->second >= most_of_client) return std::nullopt;
      ++p.waiting_by_client[waiter.client];
    }
    const std::uint64_t id = next_waiter++;
    p.waiting.emplace(id, std::move(waiter));
    return id;
  }
};

InWork& in_work_counts() {
  static InWork counts;
  return counts;
}

}  // namespace

const RequestBounds& request_bounds() {
  static const RequestBounds bounds = bounds_for_descriptors(raised_descriptor_limit());
  return bounds;
}

RequestSlot::RequestSlot(RequestSlot&& other) noexcept
    : client_(std::move(other.client_)), kind_(other.kind_), held_(std::exchange(other.held_, false)) {}

RequestSlot& RequestSlot::operator=(RequestSlot&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    kind_ = other.kind_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

RequestSlot::~RequestSlot() { release(); }

std::optional<RequestSlot> RequestSlot::admit(const std::string& client, bool first_of_connection) {
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  if (!counts.take(bounds, PlaceKind::request, client, first_of_connection)) return std::nullopt;
  return RequestSlot(client, PlaceKind::request);
}

std::optional<RequestSlot> RequestSlot::admit_tunnel(const std::string& client) {
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  if (!counts.take(bounds, PlaceKind::tunnel, client, /*first_of_connection=*/true)) return std::nullopt;
  return RequestSlot(client, PlaceKind::tunnel);
}

void RequestSlot::release() {
  if (!held_) return;
  held_ = false;
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  // The place goes to the first waiter of its kind it fits, handed over
  // outside the lock (a waiter's hand-over may give a place back at once).
  std::vector<std::pair<PlaceWait::Granted, RequestSlot>> handed;
  {
    std::lock_guard lock(counts.mu);
    Pool& pool = counts.pool(kind_);
    --pool.total;
    if (!client_.empty()) {
      auto it = pool.by_client.find(client_);
      if (it != pool.by_client.end() && --it->second == 0) pool.by_client.erase(it);
    }
    const std::size_t most = kind_ == PlaceKind::tunnel ? bounds.tunnels : bounds.total;
    for (auto it = pool.waiting.begin(); it != pool.waiting.end() && pool.total < most;) {
      Waiter& w = it->second;
      if (!counts.take(bounds, kind_, w.client, w.first_of_connection)) {
        ++it;
        continue;
      }
      pool.leave_waiting_room(w.client);
      handed.emplace_back(std::move(w.granted), RequestSlot(w.client, kind_));
      it = pool.waiting.erase(it);
    }
  }
  for (auto& [granted, slot] : handed) granted(std::move(slot));
}

PlaceWait& PlaceWait::operator=(PlaceWait&& other) noexcept {
  if (this != &other) {
    withdraw();
    id_ = std::exchange(other.id_, 0);
    kind_ = other.kind_;
  }
  return *this;
}

std::optional<PlaceWait> PlaceWait::enter(const std::string& client, bool first_of_connection, Granted granted) {
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  // As many may wait as may be in work: in all, and of one client.
  auto id = counts.enter(PlaceKind::request, bounds.total, bounds.per_address,
                         Waiter{client, first_of_connection, std::move(granted)});
  if (!id) return std::nullopt;
  return PlaceWait(*id, PlaceKind::request);
}

std::optional<PlaceWait> PlaceWait::enter_tunnel(const std::string& client, Granted granted) {
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  // A waiting tunnel holds its client's connection alone, which the client
  // holds whether it waits or not: the room is bounded only by what could
  // ever be connected, so that one client cannot fill it for the others.
  auto id = counts.enter(PlaceKind::tunnel, bounds.descriptors, bounds.descriptors / 2,
                         Waiter{client, true, std::move(granted)});
  if (!id) return std::nullopt;
  return PlaceWait(*id, PlaceKind::tunnel);
}

void PlaceWait::withdraw() {
  if (id_ == 0) return;
  const std::uint64_t id = std::exchange(id_, 0);
  PlaceWait::Granted dropped;  // destroyed outside the lock
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  Pool& pool = counts.pool(kind_);
  auto it = pool.waiting.find(id);
  if (it == pool.waiting.end()) return;
  pool.leave_waiting_room(it->second.client);
  dropped = std::move(it->second.granted);
  pool.waiting.erase(it);
}

asio::awaitable<std::optional<RequestSlot>> wait_for_tunnel_place(std::string client, CancelSignal* given_up) {
  if (auto slot = RequestSlot::admit_tunnel(client)) co_return slot;
  if (quillet::network_proxy::given_up(given_up)) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // The hand-over comes on whatever thread gave a place back: it is moved
  // to this coroutine's executor, where `waiting` is only ever touched.
  struct Waiting {
    explicit Waiting(asio::any_io_executor ex) : wake(std::move(ex)) {}
    asio::steady_timer wake;
    std::optional<RequestSlot> place;
    bool gave_up = false;
  };
  auto waiting = std::make_shared<Waiting>(ex);
  waiting->wake.expires_after(kTunnelPlaceWait);
  auto wait = PlaceWait::enter_tunnel(client, [waiting, ex](RequestSlot place) {
    asio::post(ex, [waiting, place = std::move(place)]() mutable {
      waiting->place = std::move(place);
      waiting->wake.cancel();
    });
  });
  if (!wait) co_return std::nullopt;
  // A place free since the first try came to nobody waiting (the room was
  // empty when it was given back): taken now, or it waits for the next.
  if (auto slot = RequestSlot::admit_tunnel(client)) co_return slot;
  auto hook = CancelSignal::on_cancel(given_up, [waiting] {
    waiting->gave_up = true;
    waiting->wake.cancel();
  });
  boost::system::error_code ec;
  while (!waiting->place && !waiting->gave_up) {
    co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;  // the wait is over
  }
  wait->withdraw();
  if (waiting->gave_up) co_return std::nullopt;
  co_return std::move(waiting->place);
}

}  // namespace quillet::network_proxy
