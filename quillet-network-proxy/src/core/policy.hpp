#pragma once
// Host text and domain patterns: the one canonical form every host is brought
// into before it is compared, the address classifiers behind the
// local/private rules, and the allow/deny pattern language compiled into one
// case-insensitive matcher. Everything here is pure.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error/error.hpp"
#include "common/glob/glob.hpp"
#include "quillet-network-proxy/src/core/decider.hpp"

namespace quillet::network_proxy {

namespace ip = boost::asio::ip;

// Four decimal octets without leading zeros, nothing else.
std::optional<ip::address_v4> parse_ipv4_literal(std::string_view text);
// Any standard IPv6 text form (no zone, no brackets).
std::optional<ip::address_v6> parse_ipv6_literal(std::string_view text);
std::optional<ip::address> parse_ip_literal(std::string_view text);
bool is_ip_literal(std::string_view text);

std::string normalize_dns_host(std::string_view host);

// The canonical text of `text` when the system resolver reads it as an
// address (see above); nothing for a name.
std::optional<std::string> canonical_ip_text(std::string_view text);

// Whether a normalised host can name a target at all: an IP literal
// (possibly with a zone of an interface name), or a name made of the bytes
// a DNS host name holds (letters, digits, '-', '_', '.'). A NUL, a space, a
// glob character or any other byte is refused before any policy sees the
// host: the resolver would read less than the policy matched.
bool is_valid_host(std::string_view host);

// `host` must already be normalised.
bool is_loopback_host(std::string_view host);
bool is_non_public_ip(const ip::address& addr);

// The host without the square brackets of an IPv6 literal.
std::string strip_brackets(std::string_view host);

// The part before the first '%' when that part is an IP literal, else the host.
std::string_view zone_stripped(std::string_view host);

std::string normalize_domain_pattern(std::string_view pattern);
std::vector<std::string> expand_domain_pattern(std::string_view normalized_pattern);
bool is_global_wildcard_domain_pattern(std::string_view pattern);

// All globs of one allow or deny list; matches ignoring case.
class DomainMatcher {
 public:
  DomainMatcher() = default;
  explicit DomainMatcher(glob::Set set) : set_(std::make_shared<glob::Set>(std::move(set))) {}
  bool is_match(std::string_view host) const { return set_ && set_->matches(host); }

 private:
  std::shared_ptr<const glob::Set> set_;
};

common::Result<DomainMatcher> compile_domain_matcher(const std::vector<std::string>& patterns,
                                                     bool reject_global_wildcard);

// "invalid glob pattern {}: {}" (the pattern, the compiler's message).
common::Error invalid_glob_pattern_error(std::string_view pattern, const common::Error& cause);

}  // namespace quillet::network_proxy
