#include "tamsel-helper/src/cli.hpp"

#include <fmt/format.h>

#include "common/json/error.hpp"

namespace tamsel_helper {

common::Result<std::uint16_t, std::string> parse_u16(const std::string& text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits == "+" || digits == "-") return std::string("invalid digit found in string");
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::string("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

common::Result<ProxyOptions> parse_proxy_options(const std::vector<std::string>& args, std::size_t from) {
  ProxyOptions options;
  for (std::size_t i = from; i < args.size(); i += 2) {
    const std::string& option = args[i];
    std::uint16_t* target = nullptr;
    if (option == "--http-port")
      target = &options.http_port;
    else if (option == "--socks-port")
      target = &options.socks_port;
    else
      return common::Error("unknown proxy argument: " + option);
    if (i + 1 >= args.size()) return common::Error(option + " requires a value");
    const std::string& value = args[i + 1];
    auto port = parse_u16(value);
    if (!port) {
      return common::Error(port.error()).context(fmt::format("{}: invalid u16 {}", option, json::quote_debug(value)));
    }
    *target = *port;
  }
  return options;
}

}  // namespace

common::Result<Invocation> parse_command_line(const std::vector<std::string>& args) {
  Invocation inv;
  if (args.empty()) return inv;
  const std::string& first = args[0];
  if (first == "setup" || first == "setup-refresh" || first == "mxc-probe")
    return common::Error(fmt::format("tamsel-helper {} is only supported on Windows", first));
  if (first != "proxy") return inv;  // anything else is spec mode; the rest is ignored
  auto options = parse_proxy_options(args, 1);
  if (!options) return std::move(options).error().context("parse proxy args");
  inv.kind = Invocation::Kind::Proxy;
  inv.proxy = *options;
  return inv;
}

}  // namespace tamsel_helper
