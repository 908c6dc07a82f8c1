#pragma once
// What the interception benchmark drives below the public face: the managed
// authority and the leaves it issues, and a bare HTTP listener over a state
// with the handle that stops it.

#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/frontends/listeners.hpp"
#include "quillet-network-proxy/src/frontends/task.hpp"
