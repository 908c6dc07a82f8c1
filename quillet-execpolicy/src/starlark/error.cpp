#include "quillet-execpolicy/src/starlark/error.hpp"

#include <fmt/format.h>

namespace starlark {

std::string Error::to_string() const {
  if (!location_) return message_;
  const Position& p = location_->span.begin;
  return fmt::format("{}:{}:{}: {}", location_->path, p.line + 1, p.column + 1, message_);
}

}  // namespace starlark
