#include "quillet-network-proxy/src/frontends/socks5_wire.hpp"

#include <gtest/gtest.h>

namespace quillet::network_proxy::socks5_wire {
namespace {

namespace ip = boost::asio::ip;

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes v6_bytes(const char* text) {
  const auto raw = ip::make_address_v6(text).to_bytes();
  return Bytes(raw.begin(), raw.end());
}

TEST(Socks5WireGreeting, DecodesAsBytesArrive) {
  struct Case {
    Bytes input;
    DecodeStatus status;
    std::size_t size;
    std::vector<std::uint8_t> methods;
  };
  const Case cases[] = {
      {{}, DecodeStatus::Incomplete, 2, {}},
      {bytes({5}), DecodeStatus::Incomplete, 2, {}},
      {bytes({5, 2}), DecodeStatus::Incomplete, 4, {}},
      {bytes({5, 2, 0}), DecodeStatus::Incomplete, 4, {}},
      {bytes({5, 2, 0, 2}), DecodeStatus::Complete, 4, {0, 2}},
      // What follows the greeting is the next message's, not consumed.
      {bytes({5, 1, 2, 5, 1, 0}), DecodeStatus::Complete, 3, {2}},
      {bytes({5, 0}), DecodeStatus::Complete, 2, {}},
      {bytes({4, 1, 0}), DecodeStatus::Invalid, 0, {}},
      {bytes({'G', 'E', 'T'}), DecodeStatus::Invalid, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const auto d = decode_greeting(c.input);
    EXPECT_EQ(d.status, c.status);
    if (c.status != DecodeStatus::Invalid) { EXPECT_EQ(d.size, c.size); }
    if (c.status == DecodeStatus::Complete) { EXPECT_EQ(d.value.methods, c.methods); }
    if (c.status == DecodeStatus::Invalid) {
      EXPECT_NE(d.error.find("unsupported SOCKS version"), std::string::npos);
      // Not a SOCKS5 client: nothing is answered.
      EXPECT_FALSE(d.reply.has_value());
    }
  }
}

TEST(Socks5WireGreeting, ChoosesOnlyWhatTheServerSupports) {
  const std::uint8_t no_auth_only[] = {kMethodNoAuthentication};
  struct Case {
    std::vector<std::uint8_t> offered;
    std::uint8_t chosen;
  };
  const Case cases[] = {
      {{0x00}, 0x00}, {{0x02}, 0xFF}, {{0x02, 0x00}, 0x00}, {{0x01, 0x02, 0x80}, 0xFF}, {{}, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offered));
    EXPECT_EQ(choose_method(Greeting{c.offered}, no_auth_only), c.chosen);
  }
  EXPECT_EQ(encode_method_selection(0xFF), bytes({5, 0xFF}));
  const std::uint8_t offered[] = {0, 2};
  EXPECT_EQ(encode_greeting(offered), bytes({5, 2, 0, 2}));
}

TEST(Socks5WireRequest, DecodesEachAddressType) {
  struct Case {
    Bytes input;
    std::uint8_t command;
    Address destination;
    std::string text;
  };
  const Case cases[] = {
      {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), 1, Address::from_ip(ip::make_address("127.0.0.1"), 8080),
       "127.0.0.1:8080"},
      {concat(bytes({5, 1, 0, 3, 11}), concat(text_bytes("Example.COM"), bytes({0x01, 0xBB}))), 1,
       Address::from_domain("Example.COM", 443), "Example.COM:443"},
      {concat(bytes({5, 3, 0, 4}), concat(v6_bytes("2001:db8::1"), bytes({0, 53}))), 3,
       Address::from_ip(ip::make_address("2001:db8::1"), 53), "[2001:db8::1]:53"},
      // Command bytes the server does not know still make a request.
      {bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), 9, Address::unspecified_ipv4(), "0.0.0.0:0"},
      // An empty domain is well-formed on the wire; the admission rejects it.
      {bytes({5, 1, 0, 3, 0, 0, 80}), 1, Address::from_domain("", 80), ":80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = decode_request(c.input);
    ASSERT_EQ(d.status, DecodeStatus::Complete) << d.error;
    EXPECT_EQ(d.size, c.input.size());
    EXPECT_EQ(d.value.command, c.command);
    EXPECT_EQ(d.value.destination, c.destination);
    EXPECT_EQ(d.value.destination.to_string(), c.text);

    // Every proper prefix asks for more, and for at least one more byte.
    for (std::size_t n = 0; n < c.input.size(); ++n) {
      const auto partial = decode_request(ByteView(c.input.data(), n));
      EXPECT_EQ(partial.status, DecodeStatus::Incomplete) << "prefix " << n;
      EXPECT_GT(partial.size, n) << "prefix " << n;
      EXPECT_LE(partial.size, c.input.size()) << "prefix " << n;
    }
  }
}

TEST(Socks5WireRequest, RejectsWhatCannotBeServed) {
  struct Case {
    Bytes input;
    std::optional<ReplyCode> reply;
    std::string error;
  };
  const Case cases[] = {
      {bytes({4, 1, 0, 1}), std::nullopt, "unsupported SOCKS version 0x04 in request"},
      {bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), ReplyCode::AddressTypeNotSupported, "unsupported address type 0x02"},
      {bytes({5, 1, 0, 0}), ReplyCode::AddressTypeNotSupported, "unsupported address type 0x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto d = decode_request(c.input);
    EXPECT_EQ(d.status, DecodeStatus::Invalid);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.reply, c.reply);
  }
}

TEST(Socks5WireReply, EncodesFailureAndSuccessReplies) {
  EXPECT_EQ(*encode_reply(ReplyCode::NotAllowedByRuleset, Address::unspecified_ipv4()),
            bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*encode_reply(ReplyCode::Succeeded, Address::from_ip(ip::make_address("127.0.0.1"), 40000)),
            bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40}));
  const auto v6 = *encode_reply(ReplyCode::Succeeded, Address::from_ip(ip::make_address("::1"), 1));
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[19], 1);
  EXPECT_EQ(v6[21], 1);

  for (const auto& bound :
       {Address::from_ip(ip::make_address("10.1.2.3"), 65535), Address::from_ip(ip::make_address("fe80::1:2"), 2),
        Address::from_domain("relay.test", 1080)}) {
    SCOPED_TRACE(bound.to_string());
    auto encoded = encode_reply(ReplyCode::TtlExpired, bound);
    ASSERT_TRUE(encoded);
    const auto decoded = decode_reply(*encoded);
    ASSERT_TRUE(decoded.complete());
    EXPECT_EQ(decoded.value.code, ReplyCode::TtlExpired);
    EXPECT_EQ(decoded.value.bound, bound);
  }
}

TEST(Socks5WireAddress, DomainLengthLimitAndMismatchedTypes) {
  EXPECT_TRUE(encode_request(1, Address::from_domain(std::string(255, 'a'), 80)));
  const auto too_long = encode_request(1, Address::from_domain(std::string(256, 'a'), 80));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "domain name of 256 bytes does not fit in 255");

  Address wrong = Address::from_ip(ip::make_address("::1"), 1);
  wrong.type = AddressType::IPv4;
  EXPECT_FALSE(encode_reply(ReplyCode::Succeeded, wrong));
}

TEST(Socks5WireUdp, DecodesHeaderAndLocatesPayload) {
  struct Case {
    Bytes input;
    Address address;
    std::uint8_t fragment;
    std::string payload;
  };
  const Case cases[] = {
      {concat(bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}), text_bytes("ping")),
       Address::from_ip(ip::make_address("127.0.0.1"), 12345), 0, "ping"},
      {concat(bytes({0, 0, 0, 3, 4}), concat(text_bytes("host"), bytes({0, 53}))), Address::from_domain("host", 53), 0,
       ""},
      // A fragment is decoded as such; dropping it is the relay's call.
      {concat(bytes({0, 0, 7, 1, 1, 2, 3, 4, 0, 9}), text_bytes("x")), Address::from_ip(ip::make_address("1.2.3.4"), 9),
       7, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.to_string());
    const auto d = decode_udp_datagram(c.input);
    ASSERT_EQ(d.status, DecodeStatus::Complete) << d.error;
    EXPECT_EQ(d.value.address, c.address);
    EXPECT_EQ(d.value.fragment, c.fragment);
    EXPECT_EQ(std::string(c.input.begin() + d.value.payload_offset, c.input.end()), c.payload);
  }
}

TEST(Socks5WireUdp, ShortOrUnknownHeadersAreInvalid) {
  const Bytes inputs[] = {
      {},
      bytes({0, 0, 0}),
      bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}),  // port cut short
      bytes({0, 0, 0, 3, 5, 'a', 'b'}),      // domain cut short
      bytes({0, 0, 0, 9, 1, 2, 3, 4, 0, 0}),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(input));
    EXPECT_EQ(decode_udp_datagram(input).status, DecodeStatus::Invalid);
  }
}

TEST(Socks5WireUdp, EncodedDatagramsDecodeToTheSameAddressAndPayload) {
  const Bytes payload = bytes({0, 1, 2, 0xFF});
  for (const auto& address :
       {Address::from_ip(ip::make_address("127.0.0.1"), 7), Address::from_ip(ip::make_address("::ffff:127.0.0.1"), 7),
        Address::from_domain("echo.test", 7)}) {
    SCOPED_TRACE(address.to_string());
    auto encoded = encode_udp_datagram(address, payload);
    ASSERT_TRUE(encoded);
    const auto decoded = decode_udp_datagram(*encoded);
    ASSERT_TRUE(decoded.complete());
    EXPECT_EQ(decoded.value.address, address);
    EXPECT_EQ(Bytes(encoded->begin() + decoded.value.payload_offset, encoded->end()), payload);
  }
}

}  // namespace
}  // namespace quillet::network_proxy::socks5_wire
