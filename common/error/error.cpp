#include "common/error/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace common {
namespace {

// Further lines of a multi-line cause are indented to sit under its text.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

Error os_error(int errnum) { return Error(fmt::format("{} (os error {})", std::strerror(errnum), errnum)); }

std::string chain_text(const Error& error) {
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  if (chain.empty()) return out + "\n";
  out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:\n";
    if (chain.size() == 2) {
      out += "    ";
      append_indented(out, chain[1], "    ");
      out += '\n';
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain[i], "       ");
        out += '\n';
      }
    }
  } else {
    out += '\n';
  }
  return out;
}

}  // namespace common
