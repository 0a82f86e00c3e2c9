// The libcrypto functions that the certificate calls (and, on Windows, the installation's random
// key), reached through one table: on Linux the library is loaded on first use, so that a start
// that makes no certificate does without it; the Windows program has it linked in.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrune {

#define KESTRUNE_LIBCRYPTO_FUNCTIONS(F)   \
  F(ASN1_IA5STRING_new)                   \
  F(ASN1_OCTET_STRING_new)                \
  F(ASN1_OCTET_STRING_set)                \
  F(ASN1_STRING_set)                      \
  F(BASIC_CONSTRAINTS_free)               \
  F(BASIC_CONSTRAINTS_new)                \
  F(BIO_ctrl)                             \
  F(BIO_free_all)                         \
  F(BIO_new)                              \
  F(BIO_s_mem)                            \
  F(BN_bin2bn)                            \
  F(BN_free)                              \
  F(BN_new)                               \
  F(BN_rshift1)                           \
  F(BN_set_word)                          \
  F(BN_to_ASN1_INTEGER)                   \
  F(ERR_clear_error)                      \
  F(ERR_error_string_n)                   \
  F(ERR_get_error)                        \
  F(EVP_PKEY_CTX_free)                    \
  F(EVP_PKEY_CTX_new_id)                  \
  F(EVP_PKEY_CTX_set1_rsa_keygen_pubexp)  \
  F(EVP_PKEY_CTX_set_rsa_keygen_bits)     \
  F(EVP_PKEY_free)                        \
  F(EVP_PKEY_keygen)                      \
  F(EVP_PKEY_keygen_init)                 \
  F(EVP_sha256)                           \
  F(GENERAL_NAMES_free)                   \
  F(GENERAL_NAMES_new)                    \
  F(GENERAL_NAME_new)                     \
  F(GENERAL_NAME_set0_value)              \
  F(OPENSSL_sk_push)                      \
  F(PEM_write_bio_PrivateKey_traditional) \
  F(PEM_write_bio_X509)                   \
  F(RAND_bytes)                           \
  F(X509_NAME_add_entry_by_NID)           \
  F(X509_NAME_free)                       \
  F(X509_NAME_new)                        \
  F(X509_add1_ext_i2d)                    \
  F(X509_free)                            \
  F(X509_get_serialNumber)                \
  F(X509_getm_notAfter)                   \
  F(X509_getm_notBefore)                  \
  F(X509_new)                             \
  F(X509_set_issuer_name)                 \
  F(X509_set_pubkey)                      \
  F(X509_set_subject_name)                \
  F(X509_set_version)                     \
  F(X509_sign)                            \
  F(X509_time_adj_ex)

struct Libcrypto {
#define KESTRUNE_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  KESTRUNE_LIBCRYPTO_FUNCTIONS(KESTRUNE_LIBCRYPTO_MEMBER)
#undef KESTRUNE_LIBCRYPTO_MEMBER
};

// The table, every entry set; loaded at the first call that succeeds. Throws std::runtime_error
// with the reason when the library or one of its functions cannot be found.
const Libcrypto& libcrypto();

// Used inside an unnamed namespace of kestrune in a file that calls libcrypto: each function of
// the table under its own name, so that the calls (and OpenSSL's macros, which expand to them) go
// through the table. The names hide the global declarations, and, being objects rather than
// functions, keep argument-dependent lookup from finding those.
#define KESTRUNE_LIBCRYPTO_CALL(name) \
  constexpr auto name = [](auto... args) { return libcrypto().name(args...); };
#define KESTRUNE_CALL_LIBCRYPTO_BY_TABLE KESTRUNE_LIBCRYPTO_FUNCTIONS(KESTRUNE_LIBCRYPTO_CALL)

}  // namespace kestrune
