#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/base.h"
#include "container/container.h"
#include "setup/libcrypto.h"
#include "setup/libidn2.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

KESTRUNE_CALL_LIBCRYPTO_BY_TABLE

constexpr int kRsaBits = 2048;
// Twenty bytes is the most a certificate serial may take; make_self_signed drops one bit to keep
// the number positive within them.
constexpr int kSerialBytes = 20;
constexpr long kValidDays = 3650;
constexpr std::size_t kCertTraceCutChars = 200;

template <typename T, const auto& Free>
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
  // Takes the oldest queued error and then empties the queue, so a later failure is not reported
  // with a reason left over from this one.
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

// Ownership moves outwards: the entry takes the string, then the list takes the entry, so freeing
// the list frees them all. The text must be ASCII, which dns_name_of sees to for host names.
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

// Dotted-quad IPv4 text as four bytes, as the system reads it; nothing for anything else.
std::optional<std::array<unsigned char, 4>> parse_ipv4(const std::string& text) {
  std::array<unsigned char, 4> out{};
  if (inet_pton(AF_INET, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// --- Host names in the certificate ---
//
// A DNS name in a certificate is ASCII: a label with other letters goes in as its A-label,
// "xn--" and the label's Punycode, as browsers compare it. libidn2 writes it under IDNA2008 with
// UTS #46's mapping (case folded, NFC), non-transitional as browsers are: "ß" stays itself
// rather than becoming "ss".
constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only letters, digits and hyphens stand beside the other letters of a label, as in any host
// name: libidn2 alone would take "_" too.
bool only_letters_digits_hyphens_in_ascii(std::string_view label) {
  return std::all_of(label.begin(), label.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           (b >= '0' && b <= '9') || b == '-';
  });
}

// The A-label of a label with other letters; nothing when IDNA refuses it.
std::optional<std::string> a_label_of(std::string_view label) {
  if (!only_letters_digits_hyphens_in_ascii(label)) return std::nullopt;
  const Libidn2* idn2 = nullptr;
  try {
    idn2 = &libidn2();
  } catch (const std::exception& e) {
    trace(std::string("cert: ") + e.what());
    return std::nullopt;
  }
  char* out = nullptr;
  const int rc = idn2->to_ascii_8z(std::string(label).c_str(), &out, kIdnaFlags);
  std::optional<std::string> ascii;
  if (rc == IDN2_OK && out != nullptr) ascii = out;
  idn2->free(out);
  return ascii;
}

}  // namespace

std::optional<std::string> dns_name_of(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string out;
  for (std::size_t start = 0; start <= host.size();) {
    const auto dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty()) return std::nullopt;
    // An ASCII label goes in as the system gives it: DNS names ignore ASCII case.
    const auto ascii = is_ascii(label) ? std::optional<std::string>(label) : a_label_of(label);
    if (!ascii || ascii->size() > kMaxLabelBytes) return std::nullopt;
    if (!out.empty()) out += '.';
    out += *ascii;
    start = dot + 1;
  }
  return out;
}

namespace {

std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM output");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // Copied here because data points into memory that bio frees on return.
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

void make_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                      const std::string& host, const std::string& ipv4) {
  // A name that cannot be written as a DNS name is left out; localhost and the addresses
  // still make a certificate the product can serve.
  const auto dns = dns_name_of(host);
  if (!dns) trace("cert: the host name " + cut_chars(host, kCertTraceCutChars) + " is left out");
  const std::string common_name = dns.value_or("localhost");
  PKey key = new_rsa_key();

  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means version 3, the one that has extensions.
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");

  std::array<unsigned char, kSerialBytes> random{};
  check(RAND_bytes(random.data(), kSerialBytes) == 1, "serial number");
  Big serial(BN_bin2bn(random.data(), kSerialBytes, nullptr));
  // Halving 160 random bits leaves at most 159, so the top bit is clear and the number stays
  // positive without a 21st byte.
  check(serial && BN_rshift1(serial.get(), serial.get()) == 1, "serial number");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");

  Name name(X509_NAME_new());
  check(
      name && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(common_name.data()),
                                         static_cast<int>(common_name.size()), -1, 0) == 1,
      "subject");
  check(X509_set_subject_name(cert.get(), name.get()) == 1, "subject");
  // The same name as subject and issuer, as a self-signed certificate has it; both calls copy it,
  // so name still frees its own.
  check(X509_set_issuer_name(cert.get(), name.get()) == 1, "issuer");

  std::time_t now = std::time(nullptr);
  check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &now) != nullptr, "validity");
  check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now) != nullptr,
        "validity");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  Names names(GENERAL_NAMES_new());
  check(names != nullptr, "alternative names");
  if (dns) add_dns(names.get(), *dns);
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

  // Signing comes after the fields and extensions are set, since the signature covers them all. It
  // returns the signature's length, hence the test for above zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  // Both texts are ready before either file is written, so a failure to encode leaves the files as
  // they were.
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
    trace("cert generation failed: " + cut_keeping_cause(e.what(), kCertTraceCutChars));
    progress("Certificate generation failed -- falling back to HTTP.");
    return false;
  }
}

}  // namespace kestrune
