#pragma once
// The ports a SOCKS5 listener's UDP associations take. They are named in
// advance (a sandbox may send UDP to them alone), so each is bound once,
// when the listener's owner starts, and held until it ends: no association
// that ends ever frees one for another socket to take, and a datagram sent
// to one reaches the proxy or nothing. An association borrows an idle port
// and gives it back; what reaches a port while it is idle is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quillet::network_proxy {

class UdpRelayPorts : public std::enable_shared_from_this<UdpRelayPorts> {
 public:
  // Binds each of `ports` on `loopback`, shared with no other socket (no
  // address or port reuse, no device): one that another socket holds is left
  // out, and told by `not_held`. Never fails.
  static std::shared_ptr<UdpRelayPorts> bind(const boost::asio::ip::address& loopback,
                                             const std::vector<std::uint16_t>& ports);
  ~UdpRelayPorts();
  UdpRelayPorts(const UdpRelayPorts&) = delete;
  UdpRelayPorts& operator=(const UdpRelayPorts&) = delete;

  const boost::asio::ip::address& address() const { return address_; }
  // In the order asked for.
  const std::vector<std::uint16_t>& held() const { return held_; }
  const std::vector<std::uint16_t>& not_held() const { return not_held_; }

  // One port borrowed by an association until the lease goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    std::uint16_t port() const;
    // A descriptor of the association's own for the port's socket, once: a
    // duplicate, so that closing it leaves the port held. -1 after the
    // first call or when none could be made.
    int take_descriptor();

   private:
    friend class UdpRelayPorts;
    Lease(std::shared_ptr<UdpRelayPorts> ports, std::size_t index, int descriptor)
        : ports_(std::move(ports)), index_(index), descriptor_(descriptor) {}
    std::shared_ptr<UdpRelayPorts> ports_;
    std::size_t index_ = 0;
    int descriptor_ = -1;
  };

  // The first idle port, in the order asked for, with what reached it while
  // idle dropped; none when every held port is borrowed (or none is held).
  std::optional<Lease> take();

 private:
  UdpRelayPorts() = default;
  void give_back(std::size_t index);

  boost::asio::ip::address address_;
  std::vector<std::uint16_t> held_;
  std::vector<std::uint16_t> not_held_;
  std::vector<int> sockets_;  // one per held port
  std::mutex mu_;
  std::vector<bool> borrowed_;  // under mu_
};

}  // namespace quillet::network_proxy
