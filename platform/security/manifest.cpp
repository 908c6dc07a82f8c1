#include "platform/security/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/json/decode.hpp"
#include "platform/security/crypto.hpp"

namespace platform::security {
namespace {

using common::Error;
using common::Result;
using nlohmann::ordered_json;

// Envelopes are small; anything larger is not one of ours.
constexpr std::uint64_t kMaxEnvelope = 1 << 20;

Error from_json(const json::Error& error) { return Error(error.to_string()); }

json::Result<std::string> base64_field(const json::Value& v) {
  auto text = json::decode::string(v);
  if (!text) return text;
  auto raw = base64_decode(*text);
  if (!raw) return json::Error{"invalid base64", std::nullopt};
  return std::move(raw).value();
}

json::Result<Certificate> certificate(const json::Value& v) {
  Certificate c;
  json::Record record("struct Certificate");
  record.field("subject", json::Presence::Required, c.facts.subject, json::decode::string)
      .field("organizationalUnit", json::Presence::Default, c.facts.organizational_unit, json::decode::string)
      .field("markers", json::Presence::Default, c.facts.markers, json::decode::string_list)
      .field("publicKey", json::Presence::Required, c.public_key, base64_field)
      .field("issuerSignature", json::Presence::Required, c.issuer_signature, base64_field);
  if (auto status = record.read(v); !status) return std::move(status).error();
  return c;
}

ordered_json encode_chain(const std::vector<Certificate>& chain) {
  ordered_json certificates = ordered_json::array();
  for (const auto& c : chain) {
    certificates.push_back({{"subject", c.facts.subject},
                            {"organizationalUnit", c.facts.organizational_unit},
                            {"markers", c.facts.markers},
                            {"publicKey", base64_encode(c.public_key)},
                            {"issuerSignature", base64_encode(c.issuer_signature)}});
  }
  return certificates;
}

json::Record::Read decode_chain(std::vector<Certificate>& chain) {
  return [&chain](const json::Value& v) -> json::Status {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    for (const auto& item : v.items) {
      auto c = certificate(item);
      if (!c) return std::move(c).error();
      chain.push_back(std::move(c).value());
    }
    return {};
  };
}

}  // namespace

std::string Certificate::signed_bytes() const {
  // Newline-separated: no field may hold one (the signer refuses them).
  std::string bytes = "tamsel-certificate-1\n" + facts.subject + "\n" + facts.organizational_unit + "\n";
  for (const auto& marker : facts.markers) bytes += marker + ",";
  return bytes + "\n" + base64_encode(public_key);
}

std::string encode_manifest(const Manifest& m) {
  ordered_json out = {{"format", 1},
                      {"identifier", m.identifier},
                      {"teamIdentifier", m.team_identifier},
                      {"flags", m.flags},
                      {"certificates", encode_chain(m.certificates)},
                      {"entitlements", m.entitlements},
                      {"code", m.code},
                      {"files", m.files},
                      {"nested", m.nested}};
  return out.dump(1);
}

Result<Manifest> decode_manifest(std::string_view text) {
  auto value = json::parse_document(text);
  if (!value) return from_json(value.error()).context("reading the manifest");
  Manifest m;
  std::uint32_t format = 0;
  json::Record record("struct Manifest");
  record.field("format", json::Presence::Required, format, json::decode::u32)
      .field("identifier", json::Presence::Required, m.identifier, json::decode::string)
      .field("teamIdentifier", json::Presence::Default, m.team_identifier, json::decode::string)
      .field("flags", json::Presence::Default, m.flags, json::decode::u32)
      .field("certificates", json::Presence::Default, decode_chain(m.certificates))
      .field("entitlements", json::Presence::Default, m.entitlements, json::decode::string)
      .field("code", json::Presence::Default, m.code, json::decode::string)
      .field("files", json::Presence::Default, m.files, json::decode::string_map)
      .field("nested", json::Presence::Default, m.nested, json::decode::string_map);
  if (auto status = record.read(*value); !status) return from_json(status.error()).context("reading the manifest");
  if (format != 1) return Error("unknown manifest format " + std::to_string(format));
  return m;
}

std::string encode_envelope(const Envelope& e) {
  return ordered_json{{"manifest", e.manifest_text}, {"signature", base64_encode(e.signature)}}.dump();
}

Result<Envelope> decode_envelope(std::string_view text) {
  auto value = json::parse_document(text);
  if (!value) return from_json(value.error()).context("reading the signature");
  Envelope e;
  json::Record record("struct Envelope");
  record.field("manifest", json::Presence::Required, e.manifest_text, json::decode::string)
      .field("signature", json::Presence::Required, e.signature, base64_field);
  if (auto status = record.read(*value); !status) return from_json(status.error()).context("reading the signature");
  return e;
}

std::string encode_identity(const Identity& identity) {
  return ordered_json{{"privateKey", base64_encode(identity.private_key)}, {"chain", encode_chain(identity.chain)}}
      .dump(1);
}

Result<Identity> decode_identity(std::string_view text) {
  auto value = json::parse_document(text);
  if (!value) return from_json(value.error()).context("reading the identity");
  Identity identity;
  json::Record record("struct Identity");
  record.field("privateKey", json::Presence::Required, identity.private_key, base64_field)
      .field("chain", json::Presence::Default, decode_chain(identity.chain));
  if (auto status = record.read(*value); !status) return from_json(status.error()).context("reading the identity");
  return identity;
}

Result<std::optional<Embedded>> read_embedded(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return common::os_error(errno).context("reading the file's size");
  std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  constexpr std::uint64_t kTail = 8 + kTrailerMagic.size();
  if (size < kTail) return std::optional<Embedded>{};
  char tail[kTail];
  if (::pread(fd, tail, kTail, static_cast<off_t>(size - kTail)) != static_cast<ssize_t>(kTail)) {
    return common::os_error(errno).context("reading the file's end");
  }
  if (std::string_view(tail + 8, kTrailerMagic.size()) != kTrailerMagic) return std::optional<Embedded>{};
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(tail[i]);
  if (length > kMaxEnvelope || length > size - kTail) return Error("malformed embedded signature");
  std::string text(static_cast<std::size_t>(length), '\0');
  std::uint64_t start = size - kTail - length;
  if (::pread(fd, text.data(), text.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(text.size())) {
    return common::os_error(errno).context("reading the embedded signature");
  }
  auto envelope = decode_envelope(text);
  if (!envelope) return std::move(envelope).error();
  return std::optional<Embedded>{Embedded{start, std::move(envelope).value()}};
}

std::string trailer(const Envelope& envelope) {
  std::string text = encode_envelope(envelope);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) text += static_cast<char>((length >> (8 * i)) & 0xff);
  return text + std::string(kTrailerMagic);
}

}  // namespace platform::security
