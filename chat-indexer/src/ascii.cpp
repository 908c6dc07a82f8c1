#include "chat-indexer/src/ascii.hpp"

#include <cstdint>
#include <cstring>

namespace chat_indexer::ascii {

bool is_ascii(std::string_view text) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  Bytes16 any{};
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    Bytes16 bytes;
    std::memcpy(&bytes, text.data() + i, 16);
    any |= bytes;
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &any, 16);
  std::uint64_t rest = halves[0] | halves[1];
  for (; i < text.size(); ++i) rest |= static_cast<unsigned char>(text[i]);
  return (rest & 0x8080808080808080ull) == 0;
}

}  // namespace chat_indexer::ascii
