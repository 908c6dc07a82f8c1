#pragma once
// Turns one command and its sandbox settings into the argument list for
// /usr/bin/sandbox-exec: "-p", the Seatbelt profile, one "-DNAME=VALUE" per
// parameter the profile refers to, "--", the command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-protocol/src/permissions.hpp"
#include "quillet-sandboxing/src/seatbelt_permissions.hpp"

namespace quillet::seatbelt {

// The loopback ports of the per-execution proxy that carries all egress in
// allow-list mode.
struct ProxyPorts {
  std::uint16_t http = 0;
  std::uint16_t socks = 0;
  std::vector<std::uint16_t> socks_udp_relay;
};

struct SeatbeltCommandParams {
  std::vector<std::string> command;
  FileSystemSandboxPolicy file_system_policy;
  std::string cwd;
  std::vector<std::string> allowed_unix_sockets;
  bool network_enabled = false;
  // Keeps general network access closed even when `network_enabled` is set.
  bool network_restricted = false;
  // Where given, the profile ends with rules that let the command reach the
  // proxy on these ports (with `network_restricted`, its only way out).
  std::optional<ProxyPorts> proxy_ports;
  // Where given, readable and map-executable, so that the tools found through
  // PATH run in the sandbox (after the proxy's rules).
  std::optional<std::string> tool_dir;
};

// Fails only with the text of a place it cannot hold (a root, denied path,
// unix socket path or the tool directory spelled through a link below the
// top level, naming the link; an uninspectable or unnormalisable writable
// root); the caller passes it on as is.
common::Result<std::vector<std::string>> create_seatbelt_command_args(const SeatbeltCommandParams& params);

// The fixed sections of every profile.
extern const std::string_view SEATBELT_BASE_POLICY;
extern const std::string_view SEATBELT_NETWORK_POLICY;
extern const std::string_view SEATBELT_PREFERENCES_POLICY;
extern const std::string_view SEATBELT_PLATFORM_DEFAULTS;
extern const std::string_view SEATBELT_TMP_POLICY;

}  // namespace quillet::seatbelt
