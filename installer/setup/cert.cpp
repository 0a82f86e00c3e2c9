#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/base.h"
#include "container/container.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

constexpr int kRsaBits = 2048;
constexpr int kSerialBytes = 20;
constexpr long kValidDays = 3650;
constexpr std::size_t kCertTraceCutChars = 200;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Constraints =
    std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Fails with OpenSSL's own reason when `ok` is false.
void check(bool ok, const char* what) {
  if (ok) return;
  unsigned long e = ERR_get_error();
  char reason[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

PKey new_rsa_key() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  check(ctx != nullptr, "key generation");
  check(EVP_PKEY_keygen_init(ctx.get()) > 0, "key generation");
  check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) > 0, "key generation");
  Big e(BN_new());
  check(e && BN_set_word(e.get(), RSA_F4) == 1, "key generation");
  check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) > 0, "key generation");
  EVP_PKEY* raw = nullptr;
  check(EVP_PKEY_keygen(ctx.get(), &raw) > 0, "key generation");
  return PKey(raw);
}

void add_dns(GENERAL_NAMES* names, const std::string& dns) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  check(gn && s && ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) == 1,
        "alternative names");
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  check(sk_GENERAL_NAME_push(names, gn) > 0, "alternative names");
}

void add_ip(GENERAL_NAMES* names, const std::array<unsigned char, 4>& ip) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  check(gn && s && ASN1_OCTET_STRING_set(s, ip.data(), static_cast<int>(ip.size())) == 1,
        "alternative names");
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  check(sk_GENERAL_NAME_push(names, gn) > 0, "alternative names");
}

// Dotted-quad IPv4 text as four bytes; nothing for anything else.
std::optional<std::array<unsigned char, 4>> parse_ipv4(const std::string& text) {
  std::array<unsigned char, 4> out{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<unsigned char>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM output");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

void make_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                      const std::string& host, const std::string& ipv4) {
  if (host.empty()) throw std::runtime_error("the host name is empty");
  for (unsigned char c : host) {
    if (c >= 0x80) throw std::runtime_error("the host name " + host + " is not ASCII");
  }
  PKey key = new_rsa_key();

  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");

  std::array<unsigned char, kSerialBytes> random{};
  check(RAND_bytes(random.data(), kSerialBytes) == 1, "serial number");
  Big serial(BN_bin2bn(random.data(), kSerialBytes, nullptr));
  check(serial && BN_rshift1(serial.get(), serial.get()) == 1, "serial number");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");

  Name name(X509_NAME_new());
  check(name && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char*>(host.data()),
                                           static_cast<int>(host.size()), -1, 0) == 1,
        "subject");
  check(X509_set_subject_name(cert.get(), name.get()) == 1, "subject");
  check(X509_set_issuer_name(cert.get(), name.get()) == 1, "issuer");

  std::time_t now = std::time(nullptr);
  check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &now) != nullptr, "validity");
  check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now) != nullptr,
        "validity");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  Names names(GENERAL_NAMES_new());
  check(names != nullptr, "alternative names");
  add_dns(names.get(), host);
  add_dns(names.get(), "localhost");
  add_ip(names.get(), {127, 0, 0, 1});
  if (ipv4 != "127.0.0.1") {
    if (auto ip = parse_ipv4(ipv4)) add_ip(names.get(), *ip);
  }
  check(
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
      "alternative names");
  Constraints bc(BASIC_CONSTRAINTS_new());
  check(bc != nullptr, "basic constraints");
  bc->ca = 0;
  check(X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1,
        "basic constraints");

  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  const std::string key_pem = pem_of([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  const std::string cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  write_file_atomically(key_path, key_pem, /*owner_only=*/true);
  write_file_atomically(cert_path, cert_pem);
}

void generate_self_signed(const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path) {
  const std::string host = host_name();
  make_self_signed(cert_path, key_path, host, first_ipv4(host));
}

bool ensure_tls_cert(const std::filesystem::path& base, const Progress& progress) {
  const auto dir = base / "data" / "tls";
  std::filesystem::create_directories(dir);
  const auto cert = dir / "server.crt";
  const auto key = dir / "server.key";
  std::error_code ec;
  if (std::filesystem::exists(cert, ec) && std::filesystem::exists(key, ec)) return true;
  progress("Generating TLS certificate...");
  try {
    generate_self_signed(cert, key);
    return true;
  } catch (const std::exception& e) {
    trace("cert generation failed: " + cut_chars(e.what(), kCertTraceCutChars));
    progress("Certificate generation failed -- falling back to HTTP.");
    return false;
  }
}

}  // namespace kestrune
