#pragma once
// The serving layer's header container (Beast's) and its adapters to the
// policy core's view of request headers.

#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "quillet-network-proxy/src/core/header_fields.hpp"

namespace quillet::network_proxy {

using HeaderMap = boost::beast::http::fields;

inline std::vector<std::string_view> header_values(const HeaderMap& fields, std::string_view name) {
  std::vector<std::string_view> out;
  auto range = fields.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

class BeastHeaderView final : public RequestHeaderView {
 public:
  explicit BeastHeaderView(const HeaderMap& fields) : fields_(fields) {}
  std::vector<std::string_view> values(std::string_view name) const override { return header_values(fields_, name); }

 private:
  const HeaderMap& fields_;
};

class BeastHeaderFields final : public RequestHeaderFields {
 public:
  explicit BeastHeaderFields(HeaderMap& fields) : fields_(fields) {}
  std::vector<std::string_view> values(std::string_view name) const override { return header_values(fields_, name); }
  void set(std::string_view name, std::string_view value) override {
    fields_.set(boost::beast::string_view(name.data(), name.size()),
                boost::beast::string_view(value.data(), value.size()));
  }

 private:
  HeaderMap& fields_;
};

}  // namespace quillet::network_proxy
