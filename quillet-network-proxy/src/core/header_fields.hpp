#pragma once
// Request header fields as the policy core reads and edits them. The serving
// layer adapts its own HTTP message type, so the core needs no HTTP library.

#include <string_view>
#include <vector>

namespace quillet::network_proxy {

class RequestHeaderView {
 public:
  virtual ~RequestHeaderView() = default;
  // Every value of the field `name` (compared without case), in order.
  virtual std::vector<std::string_view> values(std::string_view name) const = 0;
};

class RequestHeaderFields : public RequestHeaderView {
 public:
  // Replaces every value of `name` by `value`.
  virtual void set(std::string_view name, std::string_view value) = 0;
};

}  // namespace quillet::network_proxy
