#include "tamsel-helper/src/utf8_output.hpp"

#include "common/text/utf8.hpp"

namespace tamsel_helper {

std::string decode_utf8_chunk(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  const std::string_view data = pending;
  std::size_t cut = 0;
  while (cut < data.size()) {
    cut += utf8::valid_prefix(data.substr(cut));
    if (cut >= data.size()) break;
    bool incomplete = false;
    utf8::sequence_length(data.substr(cut), &incomplete);
    if (incomplete) break;  // more bytes could complete it: keep them for later
    // Skip the ill-formed bytes; the lossy conversion replaces them.
    std::size_t bad = utf8::ill_formed_length(data.substr(cut));
    cut += bad;
  }
  std::string text = utf8::decode_lossy(data.substr(0, cut));
  pending.erase(0, cut);
  return text;
}

}  // namespace tamsel_helper
