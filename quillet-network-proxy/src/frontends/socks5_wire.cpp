#include "quillet-network-proxy/src/frontends/socks5_wire.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quillet::network_proxy::socks5_wire {

namespace ip = boost::asio::ip;

Address Address::from_ip(const ip::address& address, std::uint16_t port) {
  Address out;
  out.type = address.is_v4() ? AddressType::IPv4 : AddressType::IPv6;
  out.ip = address;
  out.port = port;
  return out;
}

Address Address::from_domain(std::string domain, std::uint16_t port) {
  Address out;
  out.type = AddressType::DomainName;
  out.domain = std::move(domain);
  out.port = port;
  return out;
}

Address Address::unspecified_ipv4() { return from_ip(ip::address_v4::any(), 0); }

std::string Address::host_text() const {
  if (type == AddressType::DomainName) return domain;
  return ip.to_string();
}

std::string Address::to_string() const {
  if (type == AddressType::IPv6) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", host_text(), port);
}

bool Address::operator==(const Address& other) const {
  if (type != other.type || port != other.port) return false;
  return type == AddressType::DomainName ? domain == other.domain : ip == other.ip;
}

namespace {

template <typename T>
Decoded<T> incomplete(std::size_t needed) {
  Decoded<T> out;
  out.status = DecodeStatus::Incomplete;
  out.size = needed;
  return out;
}

template <typename T>
Decoded<T> invalid(std::string error, std::optional<ReplyCode> reply = std::nullopt) {
  Decoded<T> out;
  out.status = DecodeStatus::Invalid;
  out.error = std::move(error);
  out.reply = reply;
  return out;
}

template <typename T>
Decoded<T> complete(T value, std::size_t size) {
  Decoded<T> out;
  out.status = DecodeStatus::Complete;
  out.value = std::move(value);
  out.size = size;
  return out;
}

std::uint16_t read_port(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// ATYP ADDR PORT starting at `at`; on success `size` is the offset just past
// the port.
Decoded<Address> decode_address(ByteView bytes, std::size_t at) {
  if (bytes.size() < at + 1) return incomplete<Address>(at + 1);
  const std::uint8_t atyp = bytes[at];
  switch (atyp) {
    case static_cast<std::uint8_t>(AddressType::IPv4): {
      const std::size_t end = at + 1 + 4 + 2;
      if (bytes.size() < end) return incomplete<Address>(end);
      ip::address_v4::bytes_type raw;
      std::copy_n(bytes.begin() + at + 1, 4, raw.begin());
      return complete(Address::from_ip(ip::address_v4(raw), read_port(bytes, at + 5)), end);
    }
    case static_cast<std::uint8_t>(AddressType::IPv6): {
      const std::size_t end = at + 1 + 16 + 2;
      if (bytes.size() < end) return incomplete<Address>(end);
      ip::address_v6::bytes_type raw;
      std::copy_n(bytes.begin() + at + 1, 16, raw.begin());
      return complete(Address::from_ip(ip::address_v6(raw), read_port(bytes, at + 17)), end);
    }
    case static_cast<std::uint8_t>(AddressType::DomainName): {
      if (bytes.size() < at + 2) return incomplete<Address>(at + 2);
      const std::size_t len = bytes[at + 1];
      const std::size_t end = at + 2 + len + 2;
      if (bytes.size() < end) return incomplete<Address>(end);
      std::string domain(reinterpret_cast<const char*>(bytes.data()) + at + 2, len);
      return complete(Address::from_domain(std::move(domain), read_port(bytes, at + 2 + len)), end);
    }
    default:
      return invalid<Address>(fmt::format("unsupported address type {:#04x}", atyp),
                              ReplyCode::AddressTypeNotSupported);
  }
}

common::Status append_address(Bytes& out, const Address& address) {
  switch (address.type) {
    case AddressType::IPv4: {
      if (!address.ip.is_v4()) return common::Error("IPv4 address type with an IPv6 address");
      const auto raw = address.ip.to_v4().to_bytes();
      out.push_back(static_cast<std::uint8_t>(AddressType::IPv4));
      out.insert(out.end(), raw.begin(), raw.end());
      break;
    }
    case AddressType::IPv6: {
      if (!address.ip.is_v6()) return common::Error("IPv6 address type with an IPv4 address");
      const auto raw = address.ip.to_v6().to_bytes();
      out.push_back(static_cast<std::uint8_t>(AddressType::IPv6));
      out.insert(out.end(), raw.begin(), raw.end());
      break;
    }
    case AddressType::DomainName: {
      if (address.domain.size() > 255) {
        return common::Error(fmt::format("domain name of {} bytes does not fit in 255", address.domain.size()));
      }
      out.push_back(static_cast<std::uint8_t>(AddressType::DomainName));
      out.push_back(static_cast<std::uint8_t>(address.domain.size()));
      out.insert(out.end(), address.domain.begin(), address.domain.end());
      break;
    }
  }
  out.push_back(static_cast<std::uint8_t>(address.port >> 8));
  out.push_back(static_cast<std::uint8_t>(address.port & 0xFF));
  return {};
}

// VER CODE RSV ADDRESS: the shape requests and replies share.
common::Result<Bytes> encode_message(std::uint8_t code, const Address& address) {
  Bytes out{kVersion, code, 0x00};
  if (auto st = append_address(out, address); !st) return std::move(st).error();
  return out;
}

template <typename T, typename Make>
Decoded<T> decode_message(ByteView bytes, std::string_view what, Make make) {
  if (bytes.empty()) return incomplete<T>(4);
  if (bytes[0] != kVersion) {
    return invalid<T>(fmt::format("unsupported SOCKS version {:#04x} in {}", bytes[0], what));
  }
  if (bytes.size() < 3) return incomplete<T>(4);
  auto address = decode_address(bytes, 3);
  if (address.status == DecodeStatus::Incomplete) return incomplete<T>(address.size);
  if (address.status == DecodeStatus::Invalid) return invalid<T>(address.error, address.reply);
  return complete(make(bytes[1], std::move(address.value)), address.size);
}

}  // namespace

Decoded<Greeting> decode_greeting(ByteView bytes) {
  if (bytes.empty()) return incomplete<Greeting>(2);
  if (bytes[0] != kVersion) {
    return invalid<Greeting>(fmt::format("unsupported SOCKS version {:#04x} in greeting", bytes[0]));
  }
  if (bytes.size() < 2) return incomplete<Greeting>(2);
  const std::size_t end = 2 + bytes[1];
  if (bytes.size() < end) return incomplete<Greeting>(end);
  Greeting greeting;
  greeting.methods.assign(bytes.begin() + 2, bytes.begin() + end);
  return complete(std::move(greeting), end);
}

Bytes encode_greeting(std::span<const std::uint8_t> methods) {
  Bytes out{kVersion, static_cast<std::uint8_t>(std::min<std::size_t>(methods.size(), 255))};
  out.insert(out.end(), methods.begin(), methods.begin() + out[1]);
  return out;
}

std::uint8_t choose_method(const Greeting& greeting, std::span<const std::uint8_t> supported) {
  for (const std::uint8_t method : supported) {
    if (std::find(greeting.methods.begin(), greeting.methods.end(), method) != greeting.methods.end()) {
      return method;
    }
  }
  return kMethodNoAcceptable;
}

Bytes encode_method_selection(std::uint8_t method) { return Bytes{kVersion, method}; }

Decoded<Request> decode_request(ByteView bytes) {
  return decode_message<Request>(bytes, "request", [](std::uint8_t command, Address address) {
    return Request{command, std::move(address)};
  });
}

common::Result<Bytes> encode_request(std::uint8_t command, const Address& destination) {
  return encode_message(command, destination);
}

common::Result<Bytes> encode_reply(ReplyCode code, const Address& bound) {
  return encode_message(static_cast<std::uint8_t>(code), bound);
}

Decoded<Reply> decode_reply(ByteView bytes) {
  return decode_message<Reply>(bytes, "reply", [](std::uint8_t code, Address address) {
    return Reply{static_cast<ReplyCode>(code), std::move(address)};
  });
}

Decoded<UdpDatagram> decode_udp_datagram(ByteView bytes) {
  if (bytes.size() < 4) return invalid<UdpDatagram>("UDP datagram shorter than its header");
  auto address = decode_address(bytes, 3);
  if (address.status == DecodeStatus::Incomplete) {
    return invalid<UdpDatagram>("UDP datagram shorter than its header");
  }
  if (address.status == DecodeStatus::Invalid) return invalid<UdpDatagram>(address.error);
  UdpDatagram datagram;
  datagram.fragment = bytes[2];
  datagram.address = std::move(address.value);
  datagram.payload_offset = address.size;
  return complete(std::move(datagram), bytes.size());
}

common::Result<Bytes> encode_udp_header(const Address& address) {
  Bytes out{0x00, 0x00, 0x00};
  if (auto st = append_address(out, address); !st) return std::move(st).error();
  return out;
}

common::Result<Bytes> encode_udp_datagram(const Address& address, ByteView payload) {
  auto out = encode_udp_header(address);
  if (!out) return out;
  out->insert(out->end(), payload.begin(), payload.end());
  return out;
}

}  // namespace quillet::network_proxy::socks5_wire
