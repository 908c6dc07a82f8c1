#pragma once
// Bytes of ASCII text: whether a text is ASCII alone, the letters and
// digits of ASCII and their lower case, looked up by byte, and the search
// for a key in either case. One module for the index, the search and find
// in transcripts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chat_indexer::ascii {

namespace detail {
inline constexpr auto kAlnum = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  return t;
}();
inline constexpr auto kLower = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return t;
}();
}  // namespace detail

// Whether `text` holds no byte above 0x7f, sixteen bytes at a time (the
// texts checked run to 32 KiB).
bool is_ascii(std::string_view text);

// A letter or digit of ASCII, in either case.
inline bool is_alnum(char c) { return detail::kAlnum[static_cast<unsigned char>(c)]; }
// An ASCII capital lower-cased; every other byte as it is.
inline char lower(char c) { return detail::kLower[static_cast<unsigned char>(c)]; }

// How a search matches letters: as they are, or (`either`) an ASCII letter
// of the key, which is then in lower case, as itself or its capital. Every
// other byte, beyond ASCII too, matches only itself.
enum class Case { exact, either };

// The places at or after `from` where `key` may stand in `text`, left to
// right: every place where it stands, and the few others where its first,
// second and last bytes do. Sixteen places are tried at once by those
// three bytes (words made of a few common syllables agree often on two), so
// that text without such a place is passed over in a tight loop. A caller
// whose key matches more than its bytes (find's spaces match runs of white
// space) passes the part before the first space and compares each place
// itself.
class Candidates {
 public:
  // `key`: not empty.
  Candidates(std::string_view text, std::string_view key, std::size_t from, Case letters);

  // The next place, or npos when none is left.
  std::size_t next();

 private:
  bool agree(std::size_t place) const;

  std::string_view text_;
  unsigned char first_, second_, last_;
  unsigned char first_fold_, second_fold_, last_fold_;  // 0x20 for a letter that matches either case
  std::size_t second_at_, last_at_;
  std::size_t places_;                 // where the key can begin
  std::size_t at_;                     // the next place not yet tried
  std::size_t block_ = 0;              // the first place of the block `pending_` marks
  std::uint64_t pending_[2] = {0, 0};  // 0xff where a place of that block agrees and is not yet given
};

// The first place at or after `from` where `key` stands in `text`, or npos
// (`from` for an empty key, when it lies within the text).
std::size_t find(std::string_view text, std::string_view key, std::size_t from, Case letters);

}  // namespace chat_indexer::ascii
