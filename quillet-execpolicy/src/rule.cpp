#include "quillet-execpolicy/src/rule.hpp"

#include <fmt/format.h>

#include "common/json/error.hpp"

#include <algorithm>

namespace execpolicy {

common::Result<Decision, Error> Decision::parse(std::string_view text) {
  if (text == "allow") return Decision(Allow);
  if (text == "prompt") return Decision(Prompt);
  if (text == "forbidden") return Decision(Forbidden);
  return Error(Error::InvalidDecision{std::string(text)});
}

std::string_view Decision::text() const {
  switch (kind_) {
    case Allow: return "allow";
    case Prompt: return "prompt";
    case Forbidden: return "forbidden";
  }
  return "";
}

common::Result<NetworkRuleProtocol, Error> NetworkRuleProtocol::parse(std::string_view text) {
  if (text == "http") return NetworkRuleProtocol(Http);
  if (text == "https" || text == "http-connect" || text == "https_connect") return NetworkRuleProtocol(Https);
  if (text == "socks5_tcp") return NetworkRuleProtocol(Socks5Tcp);
  if (text == "socks5_udp") return NetworkRuleProtocol(Socks5Udp);
  return Error(Error::InvalidRule{
      fmt::format("network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got {})", text)});
}

std::string_view NetworkRuleProtocol::text() const {
  switch (kind_) {
    case Http: return "http";
    case Https: return "https";
    case Socks5Tcp: return "socks5_tcp";
    case Socks5Udp: return "socks5_udp";
  }
  return "";
}

bool element_matches(const PatternElement& element, std::string_view token) {
  if (const auto* single = std::get_if<Single>(&element)) return single->token == token;
  const auto& alts = std::get<Alts>(element).tokens;
  return std::find(alts.begin(), alts.end(), token) != alts.end();
}

std::optional<std::vector<std::string>> PrefixPattern::matches_prefix(std::span<const std::string> command) const {
  const std::size_t n = length();
  if (command.size() < n) return std::nullopt;
  if (command[0] != *first) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i)
    if (!element_matches((*rest)[i - 1], command[i])) return std::nullopt;
  return std::vector<std::string>(command.begin(), command.begin() + n);
}

std::string PrefixPattern::debug_string() const {
  std::string out = "PrefixPattern { first: " + json::quote_debug(*first) + ", rest: [";
  for (std::size_t i = 0; i < rest->size(); ++i) {
    if (i) out += ", ";
    const auto& e = (*rest)[i];
    if (const auto* single = std::get_if<Single>(&e))
      out += "Single(" + json::quote_debug(single->token) + ")";
    else
      out += "Alts(" + debug_list(std::get<Alts>(e).tokens) + ")";
  }
  return out + "] }";
}

std::optional<RuleOutcome> PrefixRule::matches(std::span<const std::string> command) const {
  auto tokens = pattern.matches_prefix(command);
  if (!tokens) return std::nullopt;
  return RuleOutcome{std::move(*tokens), decision, justification};
}

std::string PrefixRule::debug_string() const {
  static constexpr std::string_view kDecisionNames[] = {"Allow", "Prompt", "Forbidden"};
  return fmt::format("PrefixRule {{ pattern: {}, decision: {}, justification: {} }}", pattern.debug_string(),
                     kDecisionNames[decision],
                     justification ? "Some(" + json::quote_debug(*justification) + ")" : "None");
}

}  // namespace execpolicy
