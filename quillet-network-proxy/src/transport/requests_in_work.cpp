#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillet::network_proxy {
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

struct InWork {
  std::mutex mu;
  std::size_t total = 0;
  std::map<std::string, std::size_t> by_client;
  // The waiting room, first come first: by the order they came in.
  std::uint64_t next_waiter = 1;
  std::map<std::uint64_t, Waiter> waiting;
  std::map<std::string, std::size_t> waiting_by_client;

  // Under `mu`: whether a request fits the bounds, and if so its place counted.
  bool take(const RequestBounds& bounds, const std::string& client, bool first_of_connection) {
    if (total >= bounds.total) return false;
    // Any loopback address is a client of its own, so the bound by client
    // alone lets a few connections from a few addresses take every place.
    // What a connection asks for beside its first request stops short of
    // the whole: the rest is kept for first requests, each of which costs
    // its client a connection of its own.
    if (!first_of_connection && total >= bounds.beside_first) return false;
    if (!client.empty()) {
      auto it = by_client.find(client);
      const std::size_t held = it == by_client.end() ? 0 : it->second;
      if (held >= bounds.per_client) return false;
      if (!first_of_connection && held >= bounds.per_address) return false;
      if (it == by_client.end()) it = by_client.emplace(client, 0).first;
      ++it->second;
    }
    ++total;
    return true;
  }

  void leave_waiting_room(const std::string& client) {
    if (client.empty()) return;
    auto it = waiting_by_client.find(client);
    if (it != waiting_by_client.end() && --it->second == 0) waiting_by_client.erase(it);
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
    : client_(std::move(other.client_)), held_(std::exchange(other.held_, false)) {}

RequestSlot& RequestSlot::operator=(RequestSlot&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

RequestSlot::~RequestSlot() { release(); }

std::optional<RequestSlot> RequestSlot::admit(const std::string& client, bool first_of_connection) {
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  if (!counts.take(bounds, client, first_of_connection)) return std::nullopt;
  return RequestSlot(client);
}

void RequestSlot::release() {
  if (!held_) return;
  held_ = false;
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  // The place goes to the first waiting request it fits, handed over
  // outside the lock (a waiter's hand-over may give a place back at once).
  std::vector<std::pair<PlaceWait::Granted, RequestSlot>> handed;
  {
    std::lock_guard lock(counts.mu);
    --counts.total;
    if (!client_.empty()) {
      auto it = counts.by_client.find(client_);
      if (it != counts.by_client.end() && --it->second == 0) counts.by_client.erase(it);
    }
    for (auto it = counts.waiting.begin(); it != counts.waiting.end() && counts.total < bounds.total;) {
      Waiter& w = it->second;
      if (!counts.take(bounds, w.client, w.first_of_connection)) {
        ++it;
        continue;
      }
      counts.leave_waiting_room(w.client);
      handed.emplace_back(std::move(w.granted), RequestSlot(w.client));
      it = counts.waiting.erase(it);
    }
  }
  for (auto& [granted, slot] : handed) granted(std::move(slot));
}

PlaceWait& PlaceWait::operator=(PlaceWait&& other) noexcept {
  if (this != &other) {
    withdraw();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

std::optional<PlaceWait> PlaceWait::enter(const std::string& client, bool first_of_connection, Granted granted) {
  const RequestBounds& bounds = request_bounds();
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  // As many may wait as may be in work: in all, and of one client.
  if (counts.waiting.size() >= bounds.total) return std::nullopt;
  if (!client.empty()) {
    auto it = counts.waiting_by_client.find(client);
    if (it != counts.waiting_by_client.end() && it->second >= bounds.per_address) return std::nullopt;
    ++counts.waiting_by_client[client];
  }
  const std::uint64_t id = counts.next_waiter++;
  counts.waiting.emplace(id, Waiter{client, first_of_connection, std::move(granted)});
  return PlaceWait(id);
}

void PlaceWait::withdraw() {
  if (id_ == 0) return;
  const std::uint64_t id = std::exchange(id_, 0);
  PlaceWait::Granted dropped;  // destroyed outside the lock
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  auto it = counts.waiting.find(id);
  if (it == counts.waiting.end()) return;
  counts.leave_waiting_room(it->second.client);
  dropped = std::move(it->second.granted);
  counts.waiting.erase(it);
}

}  // namespace quillet::network_proxy
