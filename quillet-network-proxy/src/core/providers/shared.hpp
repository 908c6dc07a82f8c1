#pragma once
// What both credential providers share: the dummy maker, the Bearer header
// value and the `Authorization` writer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillet-network-proxy/src/core/credential_broker.hpp"

namespace quillet::network_proxy::providers {

// The prefix, then for each further position up to the target length either
// the real value's non-alphanumeric byte at that position (so separators
// stay in place) or a random letter or digit. With `keep_separators` off
// every position after the prefix is random.
std::string make_dummy_credential(std::string_view real, std::string_view prefix, std::size_t minimum,
                                  bool keep_separators = true);

// "Bearer {real}", or nothing when that is no valid header value.
std::optional<std::string> request_header_value(std::string_view real);
void insert_request_header(RequestHeaderFields& headers, std::string_view value);

// The first `Authorization` value when it is visible ASCII (or tab) only.
std::optional<std::string> first_authorization(const RequestHeaderView& headers);

bool has_control_characters(std::string_view value);  // other than tab

}  // namespace quillet::network_proxy::providers
