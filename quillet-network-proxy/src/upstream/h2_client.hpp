#pragma once
// One HTTP/2 request over a connection on which the server chose "h2".

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/frontends/responses.hpp"
#include "quillet-network-proxy/src/upstream/byte_stream.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {

// Sends `request` as the connection's only stream and reads the whole
// response. `authority` is used when the request has no Host header.
boost::asio::awaitable<common::Result<Response>> h2_exchange(ByteStream& stream, Request request, std::string scheme,
                                                             std::string authority);

}  // namespace quillet::network_proxy
