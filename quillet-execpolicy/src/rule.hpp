#pragma once
// The rule model of exec policies: decisions, command-prefix rules filed by
// their program token, and network rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-execpolicy/src/error.hpp"

namespace execpolicy {

class Decision {
 public:
  enum Kind : std::uint8_t { Allow, Prompt, Forbidden };
  constexpr Decision(Kind kind) : kind_(kind) {}
  constexpr operator Kind() const { return kind_; }

  // Exactly "allow", "prompt" or "forbidden".
  static common::Result<Decision, Error> parse(std::string_view text);
  std::string_view text() const;

 private:
  Kind kind_;
};

class NetworkRuleProtocol {
 public:
  enum Kind : std::uint8_t { Http, Https, Socks5Tcp, Socks5Udp };
  constexpr NetworkRuleProtocol(Kind kind) : kind_(kind) {}
  constexpr operator Kind() const { return kind_; }

  // "http", "https" (also spelt "http-connect" or "https_connect"),
  // "socks5_tcp", "socks5_udp".
  static common::Result<NetworkRuleProtocol, Error> parse(std::string_view text);
  std::string_view text() const;

 private:
  Kind kind_;
};

struct Single {
  std::string token;
  friend bool operator==(const Single&, const Single&) = default;
};
// Two or more alternatives, in the order written.
struct Alts {
  std::vector<std::string> tokens;
  friend bool operator==(const Alts&, const Alts&) = default;
};
using PatternElement = std::variant<Single, Alts>;

bool element_matches(const PatternElement& element, std::string_view token);

struct PrefixPattern {
  std::shared_ptr<const std::string> first;
  // Shared by every rule that one declaration creates.
  std::shared_ptr<const std::vector<PatternElement>> rest;

  std::size_t length() const { return 1 + rest->size(); }
  // The tokens the pattern covers, when the command starts with them. Tokens
  // compare byte for byte: no case folding, no trimming, no path lookup.
  std::optional<std::vector<std::string>> matches_prefix(std::span<const std::string> command) const;
  std::string debug_string() const;
};

struct RuleOutcome {
  std::vector<std::string> prefix_tokens;
  Decision decision;
  std::optional<std::string> justification;
};

// A rule of any kind. Concrete kinds are reached with dynamic_cast.
class Rule {
 public:
  virtual ~Rule() = default;
  // The program token the rule is filed under.
  virtual const std::string& first_token() const = 0;
  virtual std::optional<RuleOutcome> matches(std::span<const std::string> command) const = 0;
  virtual std::string debug_string() const = 0;
};
using RulePtr = std::shared_ptr<const Rule>;

class PrefixRule final : public Rule {
 public:
  PrefixRule(PrefixPattern pattern, Decision decision, std::optional<std::string> justification)
      : pattern(std::move(pattern)), decision(decision), justification(std::move(justification)) {}

  const std::string& first_token() const override { return *pattern.first; }
  std::optional<RuleOutcome> matches(std::span<const std::string> command) const override;
  std::string debug_string() const override;

  const PrefixPattern pattern;
  const Decision decision;
  // Never empty or all white space when present.
  const std::optional<std::string> justification;
};

struct NetworkRuleEntry {
  std::string host;  // normalised
  NetworkRuleProtocol protocol;
  Decision decision;
  std::optional<std::string> justification;
};

}  // namespace execpolicy
