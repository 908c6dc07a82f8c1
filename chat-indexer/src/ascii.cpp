#include "chat-indexer/src/ascii.hpp"

#include <cstdint>
#include <cstring>

namespace chat_indexer::ascii {

namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

bool is_letter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

}  // namespace

bool is_ascii(std::string_view text) {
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

Candidates::Candidates(std::string_view text, std::string_view key, std::size_t from, Case letters)
    : text_(text),
      first_(static_cast<unsigned char>(key.front())),
      second_(static_cast<unsigned char>(key[key.size() > 1 ? 1 : 0])),
      last_(static_cast<unsigned char>(key.back())),
      second_at_(key.size() > 1 ? 1 : 0),
      last_at_(key.size() - 1),
      places_(key.size() <= text.size() ? text.size() - key.size() + 1 : 0),
      at_(from) {
  auto fold = [letters](unsigned char b) -> unsigned char {
    return letters == Case::either && is_letter(b) ? 0x20 : 0;
  };
  first_fold_ = fold(first_);
  second_fold_ = fold(second_);
  last_fold_ = fold(last_);
}

bool Candidates::agree(std::size_t place) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data()) + place;
  return (bytes[0] | first_fold_) == first_ && (bytes[second_at_] | second_fold_) == second_ &&
         (bytes[last_at_] | last_fold_) == last_;
}

std::size_t Candidates::next() {
  for (;;) {
    for (std::size_t h = 0; h < 2; ++h)
      if (const std::uint64_t w = pending_[h]) {
        const auto byte = static_cast<std::size_t>(__builtin_ctzll(w)) / 8;
        pending_[h] = w & ~(std::uint64_t{0xff} << (8 * byte));
        return block_ + 8 * h + byte;
      }
    if (at_ >= places_) return std::string_view::npos;
    if (at_ + 16 > places_) {
      const std::size_t place = at_++;
      if (agree(place)) return place;
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const Bytes16 firsts = Bytes16{} + first_, seconds = Bytes16{} + second_, lasts = Bytes16{} + last_;
    const Bytes16 first_fold = Bytes16{} + first_fold_, second_fold = Bytes16{} + second_fold_,
                  last_fold = Bytes16{} + last_fold_;
    do {
      Bytes16 a, b, c;
      std::memcpy(&a, bytes + at_, 16);
      std::memcpy(&b, bytes + at_ + second_at_, 16);
      std::memcpy(&c, bytes + at_ + last_at_, 16);
      const auto all = ((a | first_fold) == firsts) & ((b | second_fold) == seconds) & ((c | last_fold) == lasts);
      std::memcpy(pending_, &all, 16);
      block_ = at_;
      at_ += 16;
    } while ((pending_[0] | pending_[1]) == 0 && at_ + 16 <= places_);
  }
}

std::size_t find(std::string_view text, std::string_view key, std::size_t from, Case letters) {
  if (key.empty()) return from <= text.size() ? from : std::string_view::npos;
  Candidates places(text, key, from, letters);
  const auto stands_at = [&](std::size_t place) {
    if (letters == Case::exact) return std::memcmp(text.data() + place, key.data(), key.size()) == 0;
    for (std::size_t i = 0; i < key.size(); ++i)
      if (lower(text[place + i]) != key[i]) return false;
    return true;
  };
  for (std::size_t place = places.next(); place != std::string_view::npos; place = places.next())
    if (stands_at(place)) return place;
  return std::string_view::npos;
}

}  // namespace chat_indexer::ascii
