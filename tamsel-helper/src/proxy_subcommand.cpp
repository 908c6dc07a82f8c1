#include "proxy_subcommand.hpp"

namespace tamsel_helper {

common::Status run_proxy_subcommand(std::uint16_t, std::uint16_t) {
  return common::Error("the egress proxy service is not available in this build");
}

}  // namespace tamsel_helper
