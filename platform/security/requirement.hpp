#pragma once
// Code requirements: the subset of the code-requirement language that our
// checks write, parsed from text and evaluated against a signature's facts.
//
//   anchor apple | anchor apple generic
//   identifier "com.example.app"            (also: identifier = ..., unquoted)
//   certificate leaf[field.1.2.3] exists    (leaf, root, or a position: 0 is
//                                            the leaf, 1 its issuer, ...)
//   certificate leaf[subject.OU] = "TEAM"
//   and, or (and binds tighter), parentheses
//
// Anything else fails to parse. There is one trust anchor here, so both
// anchor forms mean "the chain ends at the trust anchor"; the anchor itself
// carries no fields.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace platform::security {

struct CertificateFacts {
  std::string subject;
  std::string organizational_unit;
  std::vector<std::string> markers;  // object identifiers, dotted
};

// What a requirement is checked against.
struct RequirementSubject {
  bool anchored = false;  // the chain verifiably ends at the trust anchor
  std::string identifier;
  std::vector<CertificateFacts> chain;  // leaf first, the anchor not included
};

class Requirement {
 public:
  static common::Result<Requirement> parse(std::string_view text);
  bool satisfied_by(const RequirementSubject& subject) const;

  struct Node;

 private:
  explicit Requirement(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace platform::security
