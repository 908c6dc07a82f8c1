#pragma once
// The interception state of one configuration, as far as the proxy core
// needs it: created exactly when `network.mitm` is on, held by the
// configuration state and handed out as a shared reference. The managed
// certificate authority and the per-host leaf certificates belong to the
// interception layer, which supplies the real builder.

#include <cstddef>
#include <functional>
#include <memory>

#include "error/error.hpp"

namespace quillet::network_proxy {

struct MitmState {
  bool allow_upstream_proxy = true;
  std::size_t body_log_limit = 4096;
  bool inspect_bodies = false;
};

// Builds the interception state for a configuration with `network.mitm` on;
// gets the configuration's `allow_upstream_proxy`.
using MitmStateBuilder =
    std::function<common::Result<std::shared_ptr<const MitmState>>(bool allow_upstream_proxy)>;

// The builder used when none is given: the state without a certificate
// authority (the interception layer replaces it with one that loads the CA).
common::Result<std::shared_ptr<const MitmState>> mitm_upstream_root_store(bool allow_upstream_proxy);

}  // namespace quillet::network_proxy
