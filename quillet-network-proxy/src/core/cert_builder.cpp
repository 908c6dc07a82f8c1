#include "quillet-network-proxy/src/core/cert_builder.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "common/calendar/calendar.hpp"

namespace quillet::network_proxy {
namespace {

bool add_config_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Built from parts, never from a configuration string: the host comes from
// the client and must not be able to add names of its own choosing.
bool add_alt_name(X509* cert, const AltName& alt) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  bool ok = names != nullptr && name != nullptr;
  if (ok) {
    if (alt.kind == AltName::Kind::Ip) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      ok = ip != nullptr && ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char*>(alt.value.data()),
                                                  static_cast<int>(alt.value.size())) == 1;
      if (ok)
        GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
      else
        ASN1_OCTET_STRING_free(ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ok = dns != nullptr && ASN1_STRING_set(dns, alt.value.data(), static_cast<int>(alt.value.size())) == 1;
      if (ok)
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
      else
        ASN1_IA5STRING_free(dns);
    }
  }
  if (ok) {
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;
  }
  if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  return ok;
}

bool set_time(ASN1_TIME* field, std::int64_t seconds) {
  // Picks UTCTime up to 2049 and GeneralizedTime after, as RFC 5280 asks.
  return ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr;
}

}  // namespace

std::string openssl_error_text() {
  unsigned long err = ERR_get_error();
  unsigned long last = err;
  while (unsigned long next = ERR_get_error()) last = next;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

std::int64_t unix_time_of_date(std::int64_t year, unsigned month, unsigned day) {
  return calendar::days_from_civil(year, month, day) * 86400;
}

common::Result<std::string> serial_for_key(EVP_PKEY* key) {
  unsigned char* point = nullptr;
  std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &point);
  if (len == 0 || point == nullptr) return common::Error(openssl_error_text());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, len, digest);
  OPENSSL_free(point);
  digest[0] &= 0x7f;
  return std::string(reinterpret_cast<char*>(digest), 20);
}

common::Result<X509Ptr> build_certificate(const CertificateSpec& spec) {
  X509Ptr cert(X509_new());
  if (!cert) return common::Error(openssl_error_text());
  auto serial = serial_for_key(spec.subject_key);
  if (!serial.ok()) return serial.error();
  BIGNUM* bn =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), static_cast<int>(serial->size()), nullptr);
  bool ok = bn != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  ok = ok && set_time(X509_getm_notBefore(cert.get()), unix_time_of_date(1975, 1, 1)) &&
       set_time(X509_getm_notAfter(cert.get()), unix_time_of_date(4096, 1, 1));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(spec.common_name.data()),
                                        static_cast<int>(spec.common_name.size()), -1, 0) == 1;
  X509* issuer = spec.issuer != nullptr ? spec.issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1 &&
       X509_set_pubkey(cert.get(), spec.subject_key) == 1;
  if (spec.ca) {
    ok = ok && add_config_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_config_extension(cert.get(), issuer, NID_key_usage,
                              "critical,digitalSignature,keyEncipherment,keyCertSign");
  } else {
    ok = ok && (!spec.alt_name || add_alt_name(cert.get(), *spec.alt_name)) &&
         add_config_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_config_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  if (!ok) return common::Error(openssl_error_text());
  if (X509_sign(cert.get(), spec.signing_key, EVP_sha256()) == 0) { return common::Error(openssl_error_text()); }
  return cert;
}

std::string x509_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string x509_to_der(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

X509Ptr pem_to_x509(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

X509Ptr der_to_x509(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

}  // namespace quillet::network_proxy
