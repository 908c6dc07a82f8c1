#include "quillet-network-proxy/src/transport/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

namespace quillet::network_proxy {

namespace {

using tcp = boost::asio::ip::tcp;

// One netlink socket for the process, opened at the first question: a
// question asked when the process is at its descriptor limit still finds it.
struct Diag {
  std::mutex mu;
  int fd = -1;
  std::uint32_t sequence = 0;
};

Diag& diag() {
  static Diag d;
  return d;
}

void put_address(const boost::asio::ip::address& a, __be32 (&out)[4]) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&out[0], bytes.data(), bytes.size());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(&out[0], bytes.data(), bytes.size());
  }
}

void open_lookups(Diag& d) {
  if (d.fd < 0) {
    d.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (d.fd < 0) return;
    // The kernel answers within the send; the bound only keeps a kernel
    // that never does from holding every accept.
    const timeval bound{1, 0};
    ::setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
}

std::optional<uid_t> ask(Diag& d, const tcp::endpoint& peer, const tcp::endpoint& local) {
  open_lookups(d);
  if (d.fd < 0) return std::nullopt;
  const std::uint32_t sequence = ++d.sequence;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination this end.
  r.id.idiag_sport = htons(peer.port());
  r.id.idiag_dport = htons(local.port());
  put_address(peer.address(), r.id.idiag_src);
  put_address(local.address(), r.id.idiag_dst);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(d.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;
  // The kernel answers at once, with the socket or an error; an answer to
  // an earlier question that came late is passed over.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    ssize_t got;
    do { got = ::recv(d.fd, answer, sizeof answer, 0); } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(answer);
    std::size_t left = static_cast<std::size_t>(got);
    bool ours = false;
    std::optional<uid_t> owner;
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      ours = true;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      }
    }
    if (ours) return owner;
  }
}

}  // namespace

void open_peer_owner_lookups() {
  Diag& d = diag();
  std::lock_guard lock(d.mu);
  open_lookups(d);
}

std::optional<uid_t> loopback_peer_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
  const auto from = plain_address(peer.address());
  const auto to = plain_address(local.address());
  Diag& d = diag();
  std::lock_guard lock(d.mu);
  auto owner = ask(d, tcp::endpoint(from, peer.port()), tcp::endpoint(to, local.port()));
  // A peer that connected over IPv6 to a mapped address keeps an IPv6 socket.
  if (!owner && from.is_v4() && peer.address().is_v6()) owner = ask(d, peer, local);
  return owner;
}

std::string connection_client(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = plain_address(peer.address());
  if (!address.is_loopback()) return "address " + address.to_string();
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::string(kUnknownLoopbackClient);
  const auto owner = loopback_peer_owner(peer, local);
  // Unknown owners are one client: a client cannot leave the share it
  // would hold by having its owner go unread.
  return owner ? "user " + std::to_string(*owner) : std::string(kUnknownLoopbackClient);
}

}  // namespace quillet::network_proxy
