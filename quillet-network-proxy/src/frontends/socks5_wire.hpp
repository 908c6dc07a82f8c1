#pragma once
// The SOCKS version 5 wire format (RFC 1928): the client's greeting and the
// server's method choice, the request, the reply, and the header that
// prefixes every relayed UDP datagram. Pure byte work: nothing here reads a
// socket, so a caller feeds what it has and learns whether a message is
// complete, needs more bytes, or can never be valid.
//
// Username/password sub-negotiation (RFC 1929) is deliberately absent: the
// proxy never selects that method.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error/error.hpp"

namespace quillet::network_proxy::socks5_wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kVersion = 0x05;

// Authentication methods of the greeting.
inline constexpr std::uint8_t kMethodNoAuthentication = 0x00;
inline constexpr std::uint8_t kMethodUsernamePassword = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

// The command byte is kept raw in a request: a value outside this set is a
// well-formed request the server answers as unsupported.
enum class Command : std::uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };

enum class ReplyCode : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowedByRuleset = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

enum class AddressType : std::uint8_t { IPv4 = 0x01, DomainName = 0x03, IPv6 = 0x04 };

// A destination or bound address: an IP address or a domain name (kept as
// the client sent it, at most 255 bytes), and a port.
struct Address {
  AddressType type = AddressType::IPv4;
  boost::asio::ip::address ip;  // IPv4 and IPv6
  std::string domain;           // DomainName
  std::uint16_t port = 0;

  static Address from_ip(const boost::asio::ip::address& ip, std::uint16_t port);
  static Address from_domain(std::string domain, std::uint16_t port);
  // 0.0.0.0 port 0, the bound address of every failure reply.
  static Address unspecified_ipv4();

  // The host alone: the domain as sent, dotted IPv4, compressed IPv6
  // without brackets.
  std::string host_text() const;
  // "host:port", an IPv6 host in square brackets.
  std::string to_string() const;

  bool operator==(const Address& other) const;
};

// The outcome of decoding from the bytes received so far.
enum class DecodeStatus { Complete, Incomplete, Invalid };

template <typename T>
struct Decoded {
  DecodeStatus status = DecodeStatus::Incomplete;
  T value{};
  // Complete: bytes the message took. Incomplete: the least total the
  // message needs, as far as the bytes so far tell.
  std::size_t size = 0;
  // Invalid: what is wrong, and the reply a server should send before it
  // closes (none when the peer does not speak this protocol at all).
  std::string error;
  std::optional<ReplyCode> reply;

  bool complete() const { return status == DecodeStatus::Complete; }
};

struct Greeting {
  std::vector<std::uint8_t> methods;  // in the client's order
};

struct Request {
  std::uint8_t command = 0;  // raw: see Command
  Address destination;
};

struct Reply {
  ReplyCode code = ReplyCode::Succeeded;
  Address bound;
};

struct UdpDatagram {
  std::uint8_t fragment = 0;  // 0 for a whole datagram
  Address address;            // destination towards a host, sender towards the client
  std::size_t payload_offset = 0;
};

// VER NMETHODS METHODS...
Decoded<Greeting> decode_greeting(ByteView bytes);
Bytes encode_greeting(std::span<const std::uint8_t> methods);

// The first of `supported` (in the server's preference order) that the
// client offers, or kMethodNoAcceptable.
std::uint8_t choose_method(const Greeting& greeting, std::span<const std::uint8_t> supported);
// VER METHOD
Bytes encode_method_selection(std::uint8_t method);

// VER CMD RSV ATYP DST.ADDR DST.PORT. An unknown address type is invalid
// with the reply AddressTypeNotSupported.
Decoded<Request> decode_request(ByteView bytes);
common::Result<Bytes> encode_request(std::uint8_t command, const Address& destination);

// VER REP RSV ATYP BND.ADDR BND.PORT
common::Result<Bytes> encode_reply(ReplyCode code, const Address& bound);
Decoded<Reply> decode_reply(ByteView bytes);

// RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA. A datagram is never split, so a
// short one is invalid rather than incomplete.
Decoded<UdpDatagram> decode_udp_datagram(ByteView bytes);
common::Result<Bytes> encode_udp_datagram(const Address& address, ByteView payload);

// The header alone (for a caller that places the payload itself).
common::Result<Bytes> encode_udp_header(const Address& address);

}  // namespace quillet::network_proxy::socks5_wire
