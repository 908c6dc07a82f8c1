#include "platform/seatbelt/udp_receiver.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace seatbelt {

namespace {

// Every network namespace's loopback device has this index: the one a
// datagram to 127.0.0.1 arrives on, which a socket bound to that device
// needs to be found (it would take the datagram before an unbound one).
constexpr std::uint32_t kLoopbackIndex = 1;

}  // namespace

file::UniqueFd open_socket_diagnostics() {
  return file::UniqueFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

// One lookup of one socket (no dump): the kernel runs, under one read lock,
// the lookup that delivers a datagram from the request's source to its
// destination (the source and destination fields are swapped there, as the
// kernel has always read them for UDP), so what it names is the socket that
// would receive, wherever it is bound (127.0.0.1, the wildcard of either
// family, a device) and whoever shares the port. The answer is queued before
// the request's send returns; none queued is no answer.
std::optional<uid_t> loopback_receiver_owner(int diagnostics, const sockaddr_in& from, std::uint16_t port) {
  static std::atomic<std::uint32_t> sequence{0};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_UDP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_src[0] = from.sin_addr.s_addr;
  ask.request.id.idiag_sport = from.sin_port;
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dport = htons(port);
  ask.request.id.idiag_if = kLoopbackIndex;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diagnostics, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // Answers to earlier questions left unread (there are none unless one was
  // cut short) are passed over.
  alignas(nlmsghdr) char answer[8192];
  while (true) {
    const ssize_t n = recv(diagnostics, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error (no socket would receive) or a short answer
      inet_diag_msg found;
      std::memcpy(&found, NLMSG_DATA(h), sizeof found);
      return static_cast<uid_t>(found.idiag_uid);
    }
  }
}

// A socket that shares the port (SO_REUSEADDR) is bound beside them: the
// bind fails exactly when one of the sockets that could receive a datagram
// arriving on the loopback device for 127.0.0.1 (bound to that address or a
// wildcard of either family, to no device or to the loopback) lets no other
// join it. Bound to the loopback device itself, so that a socket held on
// another device (which receives nothing from the loopback, and next to
// which a socket of another user's on the loopback could be bound) does not
// make the port look held. When the bind succeeds the port is shared and the
// probe, for the moment it lives, may take a datagram someone sends there:
// it is closed unread.
bool loopback_port_held_alone(std::uint16_t port) {
  file::UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  const int on = 1;
  const int index = static_cast<int>(kLoopbackIndex);
  if (setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(probe.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
    return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
}

}  // namespace seatbelt
