#include "quillet-network-proxy/src/core/policy.hpp"

#include <gtest/gtest.h>

namespace quillet::network_proxy {
namespace {

TEST(NormalizeHost, CanonicalForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Example.COM.  ", "example.com"},
      {"example.com:8443", "example.com"},
      {"[::1]:443", "::1"},
      {"[FE80::1%25en0]", "fe80::1%en0"},
      {"[::1]anything", "::1"},
      {"example.com...", "example.com"},
      {"::1", "::1"},
      {"a:b:c", "a:b:c"},
      {"", ""},
      {" \t ", ""},
      {"[abc", "[abc"},
      {"\xe2\x80\x83Host\xc2\xa0", "host"},
      {"HOST%25X", "host%25x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
}

// Whatever the client writes, a host the resolver reads as an address is
// decided on as that address.
TEST(NormalizeHost, EverySpellingOfAnAddressIsThatAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"16909060", "1.2.3.4"},
      {"0x01020304", "1.2.3.4"},
      {"0X1020304", "1.2.3.4"},
      {"01.02.03.04", "1.2.3.4"},
      {"1.2.772", "1.2.3.4"},
      {"1.131844", "1.2.3.4"},
      {"1.2.3.4.", "1.2.3.4"},
      {"[::ffff:1.2.3.4]", "1.2.3.4"},
      {"[::ffff:102:304]:443", "1.2.3.4"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"0:0:0:0:0:ffff:0102:0304", "1.2.3.4"},
      {"::1.2.3.4", "1.2.3.4"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[FE80:0::1%25en0]", "fe80::1%en0"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      // Parts of one, two and three digits.
      {"10.200.3.45", "10.200.3.45"},
      {"0xC0A80A0B", "192.168.10.11"},
      {"4294967295", "255.255.255.255"},
      {"[::ffff:c0a8:ff63]", "192.168.255.99"},
      // Names stay names: no inet_aton form, or more than it reads.
      {"1e100", "1e100"},
      {"0x1.example", "0x1.example"},
      {"deadbeef", "deadbeef"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"08.1.1.1", "08.1.1.1"},
      {"256.1.1.1", "256.1.1.1"},
      {"4294967296", "4294967296"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
  EXPECT_EQ(canonical_ip_text("example.com"), std::nullopt);
}

TEST(NormalizeHost, OnlyHostTextsAreValid) {
  for (const char* h : {"example.com", "a-b_c.example", "1.2.3.4", "::1", "fe80::1%en0", "localhost"}) {
    EXPECT_TRUE(is_valid_host(h)) << h;
  }
  for (std::string h : {std::string("1.2.3.4\0.allowed.example", 24), std::string(""), std::string("a b.example"),
                        std::string("*.example"), std::string("exa\xc3\xa9mple.com"), std::string("1.2.3.4%x"),
                        std::string("host%25x"), std::string("[abc"), std::string("a/b"), std::string(254, 'a')}) {
    EXPECT_FALSE(is_valid_host(normalize_host(h))) << h;
  }
}

TEST(NormalizeHost, ZoneSuffixes) {
  EXPECT_EQ(normalize_dns_host("fe80::1%25en0"), "fe80::1%en0");
  EXPECT_EQ(normalize_dns_host("fe80::1%en0"), "fe80::1%en0");
  EXPECT_EQ(normalize_dns_host("host%25x"), "host%25x");
}

TEST(Classify, Loopback) {
  for (const char* h : {"localhost", "127.8.9.10", "::1", "::1%lo0"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"LOCALHOST", "::ffff:127.0.0.1", "128.0.0.1", "localhost.", ""}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
}

TEST(Classify, NonPublicAddresses) {
  for (const char* a : {"100.64.0.1", "198.19.255.255", "192.0.0.8", "255.255.255.255", "0.0.0.0", "10.1.2.3",
                        "172.31.0.1", "169.254.1.1", "192.0.2.1", "198.51.100.7", "203.0.113.9", "224.0.0.1",
                        "::ffff:10.1.2.3", "::2", "::", "::1", "fd00::1", "fe80::1", "ff02::1"}) {
    EXPECT_TRUE(is_non_public_ip(*parse_ip_literal(a))) << a;
  }
  for (const char* a : {"100.128.0.1", "8.8.8.8", "172.32.0.1", "2001:db8::1", "::ffff:8.8.8.8", "fec0::1",
                        "64:ff9b::a00:1", "1.1.1.1", "192.0.1.1"}) {
    EXPECT_FALSE(is_non_public_ip(*parse_ip_literal(a))) << a;
  }
}

TEST(Classify, IpLiteralsAreStrict) {
  for (const char* s : {"1.2.3.4", "::", "::ffff:1.2.3.4", "2001:db8::1"}) EXPECT_TRUE(is_ip_literal(s)) << s;
  for (const char* s : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "fe80::1%en0", "[::1]", "", "127.1"}) {
    EXPECT_FALSE(is_ip_literal(s)) << s;
  }
}

TEST(DomainPattern, NormaliseAndExpand) {
  EXPECT_EQ(normalize_domain_pattern("*. Example.COM."), "*.example.com");
  EXPECT_EQ(normalize_domain_pattern(" **.Api.Example.com "), "**.api.example.com");
  EXPECT_EQ(normalize_domain_pattern("*"), "*");
  EXPECT_EQ(normalize_domain_pattern("*."), "*.");
  EXPECT_EQ(expand_domain_pattern("**.example.com"), (std::vector<std::string>{"example.com", "?*.example.com"}));
  EXPECT_EQ(expand_domain_pattern("*.example.com"), (std::vector<std::string>{"?*.example.com"}));
  EXPECT_EQ(expand_domain_pattern("*."), (std::vector<std::string>{""}));
  EXPECT_EQ(expand_domain_pattern("**."), (std::vector<std::string>{""}));
  EXPECT_EQ(expand_domain_pattern("*"), (std::vector<std::string>{"*"}));
  EXPECT_TRUE(is_global_wildcard_domain_pattern(" * "));
  EXPECT_FALSE(is_global_wildcard_domain_pattern("**"));
  EXPECT_FALSE(is_global_wildcard_domain_pattern("*.*"));
}

TEST(DomainMatcher, MatchesByPatternForm) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"**.example.com", "example.com", true},
      {"**.example.com", "deep.a.example.com", true},
      {"**.example.com", "notexample.com", false},
      {"Example.com", "example.com", true},
      {"api-*.example.com", "api-eu.example.com", true},
      {"*", "anything.at.all", true},
      {"example.com", "example.com.evil", false},
  };
  for (const auto& c : cases) {
    auto m = compile_domain_matcher({c.pattern}, false);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(m->is_match(c.host), c.match) << c.pattern << " vs " << c.host;
  }
  EXPECT_FALSE(compile_domain_matcher({}, false)->is_match("example.com"));
}

TEST(DomainMatcher, GlobalWildcardAndBadGlobs) {
  auto refused = compile_domain_matcher({"ok.com", "*"}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "unsupported global wildcard domain pattern \"*\"; use exact hosts or scoped wildcards "
            "like *.example.com or **.example.com");
  EXPECT_EQ(refused.error().message().size(), 120u);

  auto everything = compile_domain_matcher({"**"}, true);
  ASSERT_TRUE(everything.ok());
  EXPECT_TRUE(everything->is_match("any.host"));

  auto bad = compile_domain_matcher({"["}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid glob pattern: [");
  EXPECT_EQ(bad.error().chain().size(), 2u);

  auto e = invalid_glob_pattern_error("/a[", common::Error("unclosed"));
  EXPECT_EQ(e.message(), "invalid glob pattern /a[: unclosed");
}

}  // namespace
}  // namespace quillet::network_proxy
