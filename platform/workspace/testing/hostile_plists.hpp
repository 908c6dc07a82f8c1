#pragma once
// Property lists made to hurt their reader, for the tests of every program
// that reads bundles: nested far past any real one, or referring to
// themselves. Built by hand, byte by byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace workspace_testing {

// A binary list of the given objects' bytes, the first one the top;
// references and offsets four bytes wide.
inline std::string binaryList(const std::vector<std::string>& objects) {
  auto bigEndian = [](std::uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
  };
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    offsets += bigEndian(out.size(), 4);
    out += object;
  }
  std::uint64_t table = out.size();
  out += offsets;
  out += std::string(6, '\0') + '\x04' + '\x04' + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
  return out;
}

// A four-byte reference to an object.
inline std::string ref(std::uint32_t index) {
  return {static_cast<char>(index >> 24), static_cast<char>(index >> 16), static_cast<char>(index >> 8),
          static_cast<char>(index)};
}

// Arrays nested `depth` deep around one string.
inline std::string deepBinary(std::size_t depth) {
  std::vector<std::string> objects;
  for (std::size_t i = 0; i < depth; ++i) objects.push_back("\xA1" + ref(static_cast<std::uint32_t>(i + 1)));
  objects.push_back("\x51x");
  return binaryList(objects);
}

// The same in XML; 250,000 levels still fit the 4 MiB a reader allows, and
// are more than the library's own reader survives. Each level opens with
// `open` and closes with `close`.
inline std::string deepXml(std::size_t depth, const std::string& open = "<array>",
                           const std::string& close = "</array>") {
  std::string out = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "<string>x</string>";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out + "</plist>";
}

// A dictionary whose one value is the array that holds it.
inline std::string cyclicBinary() { return binaryList({"\xA1" + ref(1), "\xD1" + ref(2) + ref(0), "\x51k"}); }

// Each kind a reader of other programs' bundles must pass over, by the name
// of the bundle a test puts it in.
inline std::vector<std::pair<std::string, std::string>> hostileInfoPlists() {
  return {{"DeepBinary", deepBinary(300'000)}, {"DeepXml", deepXml(250'000)}, {"Cyclic", cyclicBinary()}};
}

}  // namespace workspace_testing
