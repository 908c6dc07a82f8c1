#include "platform/workspace/property_list.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/file/file.hpp"

namespace workspace {
namespace {

// libplist recurses once per level of a binary list, re-reads a value each
// time it is referred to and takes time that grows faster than the depth, and
// its XML reader's tree falls over past some hundred thousand levels. What it
// is given is first measured here, without recursion and in time linear in
// the bytes: a list outside these bounds never reaches it.
common::Error refused(const std::string& why) { return common::Error("not a property list: " + why); }

using Bytes = std::string_view;

std::uint64_t bigEndian(Bytes bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// One value of the binary form: where its contents lie and, for arrays and
// dictionaries, how many references follow its marker.
struct Value {
  unsigned char kind = 0;  // the marker's high four bits
  std::size_t references = 0;
  std::size_t contents = 0;  // offset of the first reference
  std::size_t bytes = 0;     // of the marker, its length and its contents
};

class BinaryShape {
 public:
  explicit BinaryShape(Bytes bytes) : bytes_(bytes) {}

  common::Status check() {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (bytes_.size() < kHeader + kTrailer || bytes_.substr(0, kHeader) != "bplist00")
      return refused("an unknown binary version");
    std::size_t trailer = bytes_.size() - kTrailer;
    offsetWidth_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    referenceWidth_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    std::uint64_t count = bigEndian(bytes_, trailer + 8, 8);
    std::uint64_t top = bigEndian(bytes_, trailer + 16, 8);
    std::uint64_t table = bigEndian(bytes_, trailer + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8)
      return refused("a malformed trailer");
    if (table < kHeader || table > trailer || count == 0 || count > (trailer - table) / offsetWidth_ || top >= count)
      return refused("an offset table outside the file");
    objectsEnd_ = static_cast<std::size_t>(table);
    offsets_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
      std::uint64_t offset = bigEndian(bytes_, objectsEnd_ + i * offsetWidth_, offsetWidth_);
      if (offset < kHeader || offset >= objectsEnd_) return refused("an object outside the file");
      offsets_[i] = static_cast<std::size_t>(offset);
    }
    return walk(static_cast<std::size_t>(top));
  }

 private:
  struct Frame {
    std::size_t object;
    Value value;
    std::size_t next = 0;  // the next reference to follow
  };

  // Every value reachable from the top, once per path that reaches it (so a
  // value shared a million times counts a million times, as the library
  // builds it that often).
  common::Status walk(std::size_t top) {
    std::vector<unsigned char> onPath(offsets_.size(), 0);
    std::vector<Frame> path;
    std::size_t values = 0, bytes = 0;
    auto enter = [&](std::size_t object, bool mustBeKey) -> common::Status {
      if (onPath[object]) return refused("a value that contains itself");
      if (++values > kMaxPropertyListValues) return refused("too many values");
      auto value = read(object);
      if (!value) return std::move(value).error();
      // A large string or data shared by many references is copied for each.
      bytes += value->bytes;
      if (bytes > kMaxPropertyListExpandedBytes) return refused("more bytes than the bound once expanded");
      bool isString = value->kind == 0x5 || value->kind == 0x6;
      if (mustBeKey && !isString) return refused("a dictionary key that is no string");
      if (value->references == 0) return {};
      if (path.size() >= kMaxPropertyListDepth) return refused("nesting deeper than the bound");
      onPath[object] = 1;
      path.push_back({object, *value});
      return {};
    };
    if (auto s = enter(top, false); !s) return s;
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next == frame.value.references) {
        onPath[frame.object] = 0;
        path.pop_back();
        continue;
      }
      std::size_t index = frame.next++;
      // A dictionary's references are its keys, then its values.
      bool key = frame.value.kind == 0xD && index < frame.value.references / 2;
      std::uint64_t child = bigEndian(bytes_, frame.value.contents + index * referenceWidth_, referenceWidth_);
      if (child >= offsets_.size()) return refused("a reference to no object");
      if (auto s = enter(static_cast<std::size_t>(child), key); !s) return s;
    }
    return {};
  }

  // The value at an object's offset, its whole extent checked against the
  // end of the object table.
  common::Result<Value> read(std::size_t object) {
    std::size_t at = offsets_[object];
    auto marker = static_cast<unsigned char>(bytes_[at]);
    Value value{static_cast<unsigned char>(marker >> 4)};
    std::size_t info = marker & 0xF;
    std::size_t start = at + 1;
    std::size_t length = 0, unit = 1;
    auto countOf = [&]() -> common::Status {
      if (info != 0xF) {
        length = info;
        return {};
      }
      if (start >= objectsEnd_) return refused("a value cut short");
      auto size = static_cast<unsigned char>(bytes_[start]);
      std::size_t width = std::size_t{1} << (size & 0xF);
      if (size >> 4 != 0x1 || width > 8 || width > objectsEnd_ - start - 1) return refused("a malformed length");
      length = static_cast<std::size_t>(std::min<std::uint64_t>(bigEndian(bytes_, start + 1, width), objectsEnd_));
      start += 1 + width;
      return {};
    };
    switch (value.kind) {
      case 0x0:  // false and true; the library has no other value of this kind
        if (info != 0x8 && info != 0x9) return refused("an unknown value");
        break;
      case 0x1:  // integers of 1 to 16 bytes
        if (info > 4) return refused("a malformed integer");
        length = std::size_t{1} << info;
        break;
      case 0x2:  // reals of 4 or 8 bytes
        if (info != 2 && info != 3) return refused("a malformed real");
        length = std::size_t{1} << info;
        break;
      case 0x3:  // dates: an 8-byte real
        if (info != 3) return refused("a malformed date");
        length = 8;
        break;
      case 0x4:  // data
      case 0x5:  // ASCII strings
        if (auto s = countOf(); !s) return std::move(s).error();
        break;
      case 0x6:  // UTF-16 strings, in 16-bit units
        if (auto s = countOf(); !s) return std::move(s).error();
        unit = 2;
        break;
      case 0x8:  // identifiers of 1, 2, 4 or 8 bytes
        length = info + 1;
        if (length != 1 && length != 2 && length != 4 && length != 8) return refused("a malformed identifier");
        break;
      case 0xA:  // arrays
        if (auto s = countOf(); !s) return std::move(s).error();
        unit = referenceWidth_;
        value.references = length;
        break;
      case 0xD:  // dictionaries: keys then values
        if (auto s = countOf(); !s) return std::move(s).error();
        if (length > objectsEnd_ / 2) return refused("a value cut short");
        unit = referenceWidth_;
        length *= 2;
        value.references = length;
        break;
      default: return refused("an unknown value");
    }
    if (start > objectsEnd_ || length > (objectsEnd_ - start) / unit) return refused("a value cut short");
    value.contents = start;
    value.bytes = start - at + length * unit;
    return value;
  }

  Bytes bytes_;
  std::size_t offsetWidth_ = 0, referenceWidth_ = 0, objectsEnd_ = 0;
  std::vector<std::size_t> offsets_;
};

// The XML form, measured by its markup: every element counts as a level,
// whatever its name (the bound allows for the outer "plist" and a leaf). Comments, processing instructions, the
// document type and character sections hold no '<' at all, and neither do tags, quoted parts included: however the
// library reads them, they open or close nothing this count does not see.
common::Status checkXml(Bytes bytes, std::size_t at) {
  std::size_t depth = 0, elements = 0;
  auto skipPast = [&](std::size_t from, Bytes end) -> std::size_t {
    std::size_t found = bytes.find(end, from);
    if (found == Bytes::npos) return Bytes::npos;
    if (bytes.substr(from, found - from).find('<') != Bytes::npos) return Bytes::npos;
    return found + end.size();
  };
  while ((at = bytes.find('<', at)) != Bytes::npos) {
    Bytes rest = bytes.substr(at);
    std::size_t next = Bytes::npos;
    if (rest.starts_with("<!--")) {
      next = skipPast(at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = skipPast(at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = skipPast(at + 2, "?>");
    } else {
      // The library ends a tag or a declaration at the first '>' outside
      // double quotes, and reads a declaration's bracketed part to its "]>":
      // markup inside either would be hidden from it, and a tag with quotes
      // may end in "/>" yet open an element.
      std::size_t end = at + 1;
      bool quoted = false;
      while (end < bytes.size() && bytes[end] != '>') {
        if (bytes[end] == '"') {
          quoted = true;
          end = bytes.find('"', end + 1);
          if (end == Bytes::npos) break;
        } else if (bytes[end] == '\'') {
          quoted = true;
        } else if (bytes[end] == '<' || (bytes[end] == '[' && rest.starts_with("<!"))) {
          end = Bytes::npos;
          break;
        }
        ++end;
      }
      if (end != Bytes::npos && end < bytes.size()) {
        next = ++end;
        if (rest.starts_with("</")) {
          if (depth == 0) return refused("an element closed that was never opened");
          --depth;
        } else if (!rest.starts_with("<!") && (quoted || bytes[end - 2] != '/')) {
          if (++depth > kMaxPropertyListDepth + 2) return refused("nesting deeper than the bound");
          // A dictionary's key and its value are two elements.
          if (++elements > 2 * kMaxPropertyListValues + 1) return refused("too many values");
        }
      }
    }
    if (next == Bytes::npos) return refused("markup that does not end");
    at = next;
  }
  return {};
}

// Only the two forms bundles use: the library would also take JSON, whose
// reader it does not bound either.
common::Status checkShape(Bytes bytes) {
  if (bytes.starts_with("bplist")) return BinaryShape(bytes).check();
  std::size_t at = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  at = bytes.find_first_not_of(" \t\r\n", at);
  if (at == Bytes::npos || bytes[at] != '<') return refused("neither XML nor binary");
  return checkXml(bytes, at);
}

}  // namespace

common::Result<PropertyList> PropertyList::read(const std::string& path) {
  auto bytes = file::read_bounded(path, kMaxPropertyListFile);
  if (!bytes) return std::move(bytes).error().context("reading the property list " + path);
  auto list = parse(*bytes);
  if (!list) return std::move(list).error().context("reading the property list " + path);
  return list;
}

common::Result<PropertyList> PropertyList::parse(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListFile) return common::Error("not a property list");
  if (auto shape = checkShape(bytes); !shape) return std::move(shape).error();
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return common::Error("not a property list");
  std::shared_ptr<void> owner(root, [](void* node) { plist_free(static_cast<plist_t>(node)); });
  return PropertyList(std::move(owner), root);
}

bool PropertyList::isDictionary() const { return plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_DICT; }

namespace {
plist_t member(void* node, const std::string& key, plist_type type) {
  if (plist_get_node_type(static_cast<plist_t>(node)) != PLIST_DICT) return nullptr;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(node), key.c_str());
  return item != nullptr && plist_get_node_type(item) == type ? item : nullptr;
}
}  // namespace

std::optional<std::string> PropertyList::stringForKey(const std::string& key) const {
  plist_t item = member(node_, key, PLIST_STRING);
  if (item == nullptr) return std::nullopt;
  // By its length: a string may hold a zero byte, which the library's copy
  // asserts it does not.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  if (value == nullptr) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

std::optional<bool> PropertyList::boolForKey(const std::string& key) const {
  plist_t item = member(node_, key, PLIST_BOOLEAN);
  if (item == nullptr) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

std::optional<PropertyList> PropertyList::dictionaryForKey(const std::string& key) const {
  plist_t item = member(node_, key, PLIST_DICT);
  if (item == nullptr) return std::nullopt;
  return PropertyList(root_, item);
}

}  // namespace workspace
