#include "mitm.hpp"

namespace quillet::network_proxy {

common::Result<std::shared_ptr<const MitmState>> mitm_upstream_root_store(bool allow_upstream_proxy) {
  auto state = std::make_shared<MitmState>();
  state->allow_upstream_proxy = allow_upstream_proxy;
  return std::shared_ptr<const MitmState>(std::move(state));
}

}  // namespace quillet::network_proxy
