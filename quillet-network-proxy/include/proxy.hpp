#pragma once
// The proxy as a program builds and runs it, the one header it includes
// besides the configuration, the decider and the blocked record: the
// configuration's gate (`build_config_state`), the state every connection
// reads (`NetworkProxyState`), the settings children see
// (`NetworkProxyRuntimeSettings`), an execution's attribution
// (`ExecutionScope`), the reserved loopback listeners, and
// `NetworkProxyBuilder` with the handle `run` returns.

#include "quillet-network-proxy/include/blocked_request.hpp"
#include "quillet-network-proxy/include/config.hpp"
#include "quillet-network-proxy/include/decider.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/core/runtime_settings.hpp"
#include "quillet-network-proxy/src/core/state.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/proxy.hpp"
