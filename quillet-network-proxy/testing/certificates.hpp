#pragma once
// For tests outside the proxy that need certificates of their own (a test
// authority and the leaves it signs, as PEM): the proxy's certificate
// builder, the same one its managed authority uses.

#include "quillet-network-proxy/src/core/cert_builder.hpp"
