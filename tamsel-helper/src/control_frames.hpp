#pragma once
// The egress proxy service's control protocol: one JSON object per line on
// standard input, tagged by "type".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/reader.hpp"
#include "tamsel-helper/src/policy_snapshot.hpp"
#include "tamsel-helper/src/spec_reader.hpp"

namespace tamsel_helper {

// The variants stand outside the frame so that they are complete types
// (with their defaults) where the variant needs them.
struct SetPolicyFrame {
  std::string exec_id;
  std::string token;
  std::uint32_t root_pid = 0;
  SandboxNetworkPolicySnapshot policy_snapshot;
  bool operator==(const SetPolicyFrame&) const = default;
};
struct ReleasePolicyFrame {
  std::string exec_id;
  bool operator==(const ReleasePolicyFrame&) const = default;
};
struct ApprovalDecisionFrame {
  std::string request_id;
  bool allow = false;
  bool operator==(const ApprovalDecisionFrame&) const = default;
};
struct ShutdownFrame {
  bool operator==(const ShutdownFrame&) const = default;
};

struct ControlFrame {
  using SetPolicy = SetPolicyFrame;
  using ReleasePolicy = ReleasePolicyFrame;
  using ApprovalDecision = ApprovalDecisionFrame;
  using Shutdown = ShutdownFrame;
  std::variant<SetPolicy, ReleasePolicy, ApprovalDecision, Shutdown> value;
  bool operator==(const ControlFrame&) const = default;
};

// One trimmed line. The error's text carries " at line L column C" where the
// line's text itself was at fault.
json::Result<ControlFrame> parse_control_frame(std::string_view line);

// The line with the value of every "token" member, however its key is
// spelled and whatever the value (and the token element of a set_policy
// frame in array form) replaced, for reports that must not carry a secret.
// A line that is not JSON is not shown at all.
std::string redact_tokens(std::string_view line);

// "<message>: <line>" for a line that is no frame, with every token
// withheld from the message as well as from the line.
std::string bad_frame_report(std::string_view message, std::string_view line);

// What the reader hands on: a frame, or the text of a line that is not one
// ("<message>: <trimmed line>", with tokens redacted).
using ControlItem = std::variant<ControlFrame, std::string>;

// Reads lines until the input ends, a read fails or a line is not UTF-8;
// blank lines are skipped. `deliver` returns false once nobody listens,
// which stops the reading too.
void read_control_frames(SpecReader& input, const std::function<bool(ControlItem)>& deliver);

}  // namespace tamsel_helper
