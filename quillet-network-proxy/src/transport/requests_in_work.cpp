#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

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

RequestBounds bounds_for(std::size_t descriptors) {
  RequestBounds b;
  b.descriptors = descriptors;
  b.total = std::max(kFewestInWork, descriptors * 3 / 8);
  b.per_address = std::max(kFewestInWork / 2, b.total / 2);
  b.beside_first = std::max(kFewestInWork / 2, b.total * 2 / 3);
  b.kept_idle = descriptors / 16;
  return b;
}

// One address however the listener saw it: an IPv4 client of a dual-stack
// socket is the same client as over IPv4.
boost::asio::ip::address plain(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

struct InWork {
  std::mutex mu;
  std::size_t total = 0;
  std::map<boost::asio::ip::address, std::size_t> by_address;
};

InWork& in_work_counts() {
  static InWork counts;
  return counts;
}

}  // namespace

const RequestBounds& request_bounds() {
  static const RequestBounds bounds = bounds_for(raised_descriptor_limit());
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

std::optional<RequestSlot> RequestSlot::admit(const std::optional<boost::asio::ip::address>& client,
                                              bool first_of_connection) {
  const RequestBounds& bounds = request_bounds();
  std::optional<boost::asio::ip::address> address;
  if (client) address = plain(*client);
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  if (counts.total >= bounds.total) return std::nullopt;
  // Any loopback address is a client address of its own, so the bound by
  // address alone lets a few connections from a few addresses take every
  // place. What a connection asks for beside its first request stops short
  // of the whole: the rest is kept for first requests, each of which costs
  // its client a connection of its own.
  if (!first_of_connection && counts.total >= bounds.beside_first) return std::nullopt;
  if (address) {
    auto it = counts.by_address.find(*address);
    const std::size_t held = it == counts.by_address.end() ? 0 : it->second;
    if (!first_of_connection && held >= bounds.per_address) return std::nullopt;
    if (it == counts.by_address.end()) it = counts.by_address.emplace(*address, 0).first;
    ++it->second;
  }
  ++counts.total;
  return RequestSlot(std::move(address));
}

void RequestSlot::release() {
  if (!held_) return;
  held_ = false;
  auto& counts = in_work_counts();
  std::lock_guard lock(counts.mu);
  --counts.total;
  if (client_) {
    auto it = counts.by_address.find(*client_);
    if (it != counts.by_address.end() && --it->second == 0) counts.by_address.erase(it);
  }
}

}  // namespace quillet::network_proxy
