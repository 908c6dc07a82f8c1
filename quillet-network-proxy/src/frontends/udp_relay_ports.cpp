#include "quillet-network-proxy/src/frontends/udp_relay_ports.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/ip/udp.hpp>

namespace quillet::network_proxy {

namespace {

// A UDP socket bound to `address`:`port` with nothing that would let
// another socket share the port, or -1.
int bind_alone(const boost::asio::ip::address& address, std::uint16_t port) {
  const boost::asio::ip::udp::endpoint endpoint(address, port);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Drops what waits in the socket's queue. Bounded by more than a queue
// holds: a sender that keeps sending meanwhile is the association's to
// filter, and takes by others wait on this one.
void drain(int fd) {
  char byte;
  for (int i = 0; i < 4096; ++i) {
    if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) < 0) return;
  }
}

}  // namespace

std::shared_ptr<UdpRelayPorts> UdpRelayPorts::bind(const boost::asio::ip::address& loopback,
                                                   const std::vector<std::uint16_t>& ports) {
  std::shared_ptr<UdpRelayPorts> out(new UdpRelayPorts());
  out->address_ = loopback;
  for (const std::uint16_t port : ports) {
    const int fd = port == 0 ? -1 : bind_alone(loopback, port);
    if (fd < 0) {
      out->not_held_.push_back(port);
      continue;
    }
    out->held_.push_back(port);
    out->sockets_.push_back(fd);
  }
  out->borrowed_.assign(out->sockets_.size(), false);
  return out;
}

UdpRelayPorts::~UdpRelayPorts() {
  for (const int fd : sockets_) ::close(fd);
}

std::optional<UdpRelayPorts::Lease> UdpRelayPorts::take() {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (borrowed_[i]) continue;
    drain(sockets_[i]);
    const int copy = ::fcntl(sockets_[i], F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;  // out of descriptors: every port would fail alike
    borrowed_[i] = true;
    return Lease(shared_from_this(), i, copy);
  }
  return std::nullopt;
}

void UdpRelayPorts::give_back(std::size_t index) {
  std::lock_guard lock(mu_);
  borrowed_[index] = false;
}

UdpRelayPorts::Lease::Lease(Lease&& other) noexcept
    : ports_(std::move(other.ports_)), index_(other.index_), descriptor_(std::exchange(other.descriptor_, -1)) {}

UdpRelayPorts::Lease::~Lease() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (ports_) ports_->give_back(index_);
}

std::uint16_t UdpRelayPorts::Lease::port() const { return ports_->held_[index_]; }

int UdpRelayPorts::Lease::take_descriptor() { return std::exchange(descriptor_, -1); }

}  // namespace quillet::network_proxy
