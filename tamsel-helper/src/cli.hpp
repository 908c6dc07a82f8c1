#pragma once
// The helper's command line: no arguments (or an unrecognised first one) is
// spec mode; `proxy` starts the egress proxy service.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace tamsel_helper {

struct ProxyOptions {
  std::uint16_t http_port = 3128;
  std::uint16_t socks_port = 8081;
  bool operator==(const ProxyOptions&) const = default;
};

struct Invocation {
  enum class Kind { Spec, Proxy } kind = Kind::Spec;
  ProxyOptions proxy;
};

// `args` are the arguments after the program's own name.
common::Result<Invocation> parse_command_line(const std::vector<std::string>& args);

// A decimal u16 as the port options take it: an optional "+", digits, at most
// 65535. The error is the number parser's own text.
common::Result<std::uint16_t, std::string> parse_u16(const std::string& text);

}  // namespace tamsel_helper
