#pragma once
// The headers that belong to one connection and never pass the proxy, for
// every way a message goes through it: a plain request and its answer, an
// intercepted one and its answer, the proxy's own answers. What a message's
// Connection fields list (every one of them) goes, then the fixed names.

#include <string_view>

#include "quillet-network-proxy/src/http/message.hpp"

namespace quillet::network_proxy {

// Connection and what it lists, Keep-Alive, Proxy-Connection,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade.
void remove_hop_by_hop_request_headers(HeaderMap& headers);
// Connection and what it lists, Keep-Alive, Proxy-Authenticate, Trailer,
// Transfer-Encoding, Upgrade.
void remove_hop_by_hop_response_headers(HeaderMap& headers);
// The headers by which a client (or a proxy before us) says who the client
// is: X-Forwarded-*, Forwarded, Via and the client-address headers. An
// intercepted request reaches its server as the proxy's own.
void remove_client_identity_headers(HeaderMap& headers);
// Whether a field, named in any case, is one an HTTP/2 message never
// carries: Connection, Keep-Alive, Proxy-Connection, TE, Transfer-Encoding,
// Upgrade. Both HTTP/2 sides leave these out of every head they send.
// A request may carry TE naming only trailers, but the proxy relays no
// trailers, so it never asks for them; an answer may not carry TE at all.
bool is_http2_connection_specific(std::string_view name);

}  // namespace quillet::network_proxy
