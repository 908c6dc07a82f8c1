#pragma once
// The requests this process has in work, whatever connection or front end
// they came by, bounded so that the descriptors they hold (each request its
// upstream connection, and a lookup or a pipe for a moment) leave a reserve
// for new clients and everything else the process opens. One HTTP/2
// connection costs a client a single descriptor and can ask for a hundred
// answers at once: without a bound across connections a few of them use up
// every descriptor, and every other client is refused.
//
// The bounds are taken from the descriptor limit of the process once it
// has been raised as far as the system allows, and held to fixed figures
// whatever that limit is: each request in work holds memory too (its
// upstream connection's buffers, TLS on both sides, what waits for a slow
// reader: some hundreds of KiB), and a hard limit of half a million would
// otherwise let a client make the process hold tens of GB.
// - all requests in work: 3/8 of the limit (a quarter kept for clients and
//   the rest, two descriptors counted for each request), at most 512;
// - requests in work of one client: three quarters of that, its
//   connections' first requests included. A client is the execution its
//   connections were attributed to, else the address they came from (an
//   IPv4 client of a dual-stack listener being the same client as over
//   IPv4): every sandboxed command of the egress service comes from
//   127.0.0.1, and one execution's requests waiting for a person's answer
//   otherwise held every place;
// - requests in work of one client beside their connection's first: half
//   of the first bound, so that one client never holds what others need.
//   A connection's first request in work is held to the bounds above only:
//   a client that asks one thing at a time (every HTTP/1.1 client) is
//   never refused for what the client's other connections ask beside
//   their first;
// - requests in work beside their connection's first, from all addresses:
//   2/3 of the first bound (a quarter of the limit). Every loopback address
//   is an address of its own, so a client can spread its connections over
//   as many as it likes; what the last third is kept for costs a client a
//   connection (a descriptor of its own) for each request, as it costs
//   everyone else.
// A request past a bound is refused at once over HTTP/1.1 (503). An HTTP/2
// stream past it may wait for a place instead (`PlaceWait`): a client that
// asks for a few hundred downloads at once is served as places come free,
// where a refusal would only have it ask again at once and give up. The
// waiting room is bounded like the places (as many waiting as may be in
// work, in all and of one client), and a stream that found no place
// within a while is refused after all.
//
// Connections to origins kept idle for later requests hold descriptors too,
// with no request in work: a sixteenth of the limit in all, a quarter of
// what the requests in work leave, so that bursts of requests to many
// origins never keep so many that clients are no longer accepted.
//
// Tunnels (a CONNECT or SOCKS5 CONNECT relayed as bytes) hold places of
// their own, from the dial to their close: a tunnel lasts as long as its
// client and origin like, not as long as a request, and holds four to six
// descriptors (both sockets, a pipe each way). A sixteenth of the limit in
// all, at most 4,096; half of them of one client (as above: its execution,
// else its address). A tunnel past a bound waits for a place
// (`wait_for_tunnel_place`) rather than be refused: a client that opens a
// few hundred tunnels at once for parallel downloads has each served as
// others end, where a refusal would fail the download. A tunnel that found
// no place within `kTunnelPlaceWait` is refused after all. A waiting tunnel
// holds nothing but its client's connection, which the client holds anyway.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quillet-network-proxy/src/core/cancel_signal.hpp"

namespace quillet::network_proxy {

struct RequestBounds {
  std::size_t descriptors = 0;  // the process's limit the bounds come from
  std::size_t total = 0;
  std::size_t per_client = 0;          // all of one client's requests in work
  std::size_t per_address = 0;         // one client's requests beside their connections' first
  std::size_t beside_first = 0;        // requests in work that are not their connection's first
  std::size_t kept_idle = 0;           // origin connections kept idle, in all
  std::size_t tunnels = 0;             // tunnels open, in all
  std::size_t tunnels_per_client = 0;  // tunnels open of one client
};

// What a place is held for.
enum class PlaceKind : std::uint8_t { request, tunnel };

// The most tunnels open in all, whatever the descriptor limit.
inline constexpr std::size_t kMostTunnels = 4096;

// How long a tunnel past a bound waits for a place before it is refused.
inline constexpr std::chrono::seconds kTunnelPlaceWait{30};

// The most requests in work in all, whatever the descriptor limit.
inline constexpr std::size_t kMostRequestsInWork = 512;

// The bounds that follow from a descriptor limit.
RequestBounds bounds_for_descriptors(std::size_t descriptors);

// Raises the soft descriptor limit to the hard one, the first time it is
// called in the process, and returns the bounds that follow from the limit
// then in force. The proxy calls it when it starts; the first request
// admitted calls it too.
const RequestBounds& request_bounds();

// Whom a connection's requests are charged to: `attributed`, the client its
// state names (NetworkProxyState::lookup_client: its execution, else its
// address), else the address it came from; empty when neither is known
// (only the bounds on all requests apply).
std::string place_client(std::string attributed, const std::optional<boost::asio::ip::address>& peer);

// An address as a client: an IPv4-mapped IPv6 address is its IPv4 address.
boost::asio::ip::address plain_address(const boost::asio::ip::address& address);

// One request's place among those in work, or one tunnel's among those
// open; it is given back when the slot is destroyed.
class RequestSlot {
 public:
  RequestSlot() = default;
  RequestSlot(RequestSlot&& other) noexcept;
  RequestSlot& operator=(RequestSlot&& other) noexcept;
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  ~RequestSlot();

  explicit operator bool() const { return held_; }

  // A place for a request of `client` (`place_client`; empty when not
  // known: only the bounds on all requests apply), or nothing past a
  // bound. `first_of_connection`: the connection has no other request in
  // work.
  static std::optional<RequestSlot> admit(const std::string& client, bool first_of_connection);
  // A place for a tunnel of `client`, or nothing past a bound on tunnels.
  static std::optional<RequestSlot> admit_tunnel(const std::string& client);

 private:
  RequestSlot(std::string client, PlaceKind kind) : client_(std::move(client)), kind_(kind), held_(true) {}
  void release();
  std::string client_;
  PlaceKind kind_ = PlaceKind::request;
  bool held_ = false;
  friend class PlaceWait;
};

// A request waiting for a place among those in work. `granted` is called
// with the place once one comes free that the request's bounds allow (first
// come, first served), on whatever thread gave a place back and under no
// lock; never once the wait is withdrawn (destroyed) first.
class PlaceWait {
 public:
  using Granted = std::function<void(RequestSlot)>;
  PlaceWait() = default;
  PlaceWait(PlaceWait&& other) noexcept : id_(std::exchange(other.id_, 0)), kind_(other.kind_) {}
  PlaceWait& operator=(PlaceWait&& other) noexcept;
  PlaceWait(const PlaceWait&) = delete;
  PlaceWait& operator=(const PlaceWait&) = delete;
  ~PlaceWait() { withdraw(); }

  // Whether the request is (or was until its place came) in the waiting room.
  explicit operator bool() const { return id_ != 0; }

  // Enters the waiting room, or nothing when it is full (in all, or for
  // `client`, as `RequestSlot::admit` names it).
  static std::optional<PlaceWait> enter(const std::string& client, bool first_of_connection, Granted granted);
  // The same for a tunnel's place: as many may wait in all as the process
  // may hold descriptors, half of them of one client.
  static std::optional<PlaceWait> enter_tunnel(const std::string& client, Granted granted);
  void withdraw();

 private:
  PlaceWait(std::uint64_t id, PlaceKind kind) : id_(id), kind_(kind) {}
  std::uint64_t id_ = 0;
  PlaceKind kind_ = PlaceKind::request;
};

// A place for a tunnel of `client`: at once when one is free, else the
// first that comes free to it within `kTunnelPlaceWait`. Nothing when none
// came, the waiting room was full, or `given_up` was given up first. Runs
// on the calling coroutine's executor.
boost::asio::awaitable<std::optional<RequestSlot>> wait_for_tunnel_place(std::string client,
                                                                         CancelSignal* given_up = nullptr);

}  // namespace quillet::network_proxy
