#pragma once
// The one header a program outside the proxy includes: the configuration
// record and its listen addresses, the decider a program implements (its
// request, its decision, the reason codes, `normalize_host`), the blocked
// record and its observer, the configuration's gate (`build_config_state`),
// the state every connection reads (`NetworkProxyState`, with the reloader
// it is given), the settings children see (`NetworkProxyRuntimeSettings`),
// an execution's attribution (`ExecutionScope`), the reserved loopback
// listeners, the SOCKS5 UDP relay ports held for the proxy's life
// (`UdpRelayPorts`), and `NetworkProxyBuilder` with the handle `run`
// returns.
// Nothing under src/ includes it: each name is declared by the floor that
// owns it, and this face only gathers those declarations for callers.

#include "quillet-network-proxy/src/core/blocked_request.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/decider.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/core/runtime_settings.hpp"
#include "quillet-network-proxy/src/core/state.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/proxy.hpp"
