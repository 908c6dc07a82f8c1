#pragma once
// One HTTP/2 request over a connection on which the server chose "h2".

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/http/message.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {

// Sends `request` as the connection's only stream, its body taken from
// `body` as it arrives when given (else the request's own), and passes the
// answer to `sink` as it comes: the final head, then each DATA frame's bytes,
// then the end. No more than a read's worth of the answer is held, and the
// server may send no more than the stream's window before it is forwarded.
// `authority` is used when the request has no Host header. A failure after
// the sink got the head is returned too; the sink's own errors end it.
// The answer's head is waited for at most `head_limit` once the request
// is sent (see AnswerWait).
boost::asio::awaitable<common::Status> h2_exchange(
    ByteStream& stream, Request request, std::string scheme, std::string authority, bool head_request,
    ResponseSink& sink, RequestBodySource* body = nullptr,
    std::chrono::milliseconds head_limit = UpstreamDeadlines{}.answer_head);

}  // namespace quillet::network_proxy
