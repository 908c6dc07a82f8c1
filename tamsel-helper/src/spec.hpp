#pragma once
// The spec line of spec mode: one JSON value naming the run mode and carrying
// everything one sandboxed run needs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/reader.hpp"

namespace tamsel_helper {

enum class WindowsSandboxLevel { Legacy, Elevated, Mxc };

struct PolicySpec {
  std::vector<std::string> readable_roots;
  std::vector<std::string> writable_roots;
  std::vector<std::string> denied_paths;
  std::vector<std::string> deny_read_paths;
  bool requires_exact_read_isolation = false;
  bool operator==(const PolicySpec&) const = default;
};

struct NetworkSpec {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Deny {
    bool operator==(const Deny&) const = default;
  };
  struct Proxy {
    std::vector<std::uint16_t> ports;
    bool operator==(const Proxy&) const = default;
  };
  struct AllowList {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool operator==(const AllowList&) const = default;
  };
  std::variant<Allow, Deny, Proxy, AllowList> value;
  bool operator==(const NetworkSpec&) const = default;
};

struct ProxyPorts {
  std::uint16_t http = 0;
  std::uint16_t socks = 0;
  std::vector<std::uint16_t> socks_udp_relay;
  bool operator==(const ProxyPorts&) const = default;
};

// Fields every run record carries.
struct RunFields {
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;
  PolicySpec policy;
  NetworkSpec network;
  std::string permission_profile;
  std::vector<std::string> previous_readable_roots;
  std::vector<std::string> previous_writable_roots;
  std::optional<ProxyPorts> proxy_ports;
  WindowsSandboxLevel windows_sandbox_level = WindowsSandboxLevel::Legacy;
  std::optional<std::string> sandbox_bin_dir;
  std::optional<std::string> pkg_cache_dir;
  std::optional<std::string> bundled_python_path;
  bool operator==(const RunFields&) const = default;
};

struct OneshotSpec : RunFields {
  std::optional<std::uint64_t> timeout_ms;
  bool forward_stdin = false;
  bool operator==(const OneshotSpec&) const = default;
};

struct StreamSpec : RunFields {
  std::optional<std::uint64_t> timeout_ms;
  bool pty = false;
  bool operator==(const StreamSpec&) const = default;
};

struct RunAgentSpec : RunFields {
  std::vector<std::string> allow_unix_sockets;
  bool operator==(const RunAgentSpec&) const = default;
};

enum class Mode { Oneshot, Stream, RunAgent, RawStream };

struct Spec {
  Mode mode = Mode::Oneshot;
  std::variant<OneshotSpec, StreamSpec, RunAgentSpec> run;
  bool operator==(const Spec&) const = default;
};

// Reads the whole spec line: one value, then nothing but whitespace. The
// error's text carries " at line L column C" where the line's text itself
// was at fault.
json::Result<Spec> parse_spec(std::string_view line);

// Readers of the nested records, for a value already parsed.
json::Result<PolicySpec> read_policy_spec(const json::Value& v);
json::Result<NetworkSpec> read_network_spec(const json::Value& v);
json::Result<ProxyPorts> read_proxy_ports(const json::Value& v);

}  // namespace tamsel_helper
