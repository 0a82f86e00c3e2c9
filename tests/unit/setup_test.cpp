#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "launcher/launcher.h"
#include "setup/setup.h"

namespace kestrune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert load_cert(const std::filesystem::path& p) {
  std::string pem = read_file(p);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Cert(x);
}

std::vector<std::string> alt_names(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(gn->d.iPAddress);
      char buf[32];
      std::snprintf(buf, sizeof buf, "IP:%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
      out.push_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(Certificate, HasTheFieldsTheProductReliesOn) {
  TempDir dir;
  auto cert_path = dir.path() / "server.crt", key_path = dir.path() / "server.key";
  std::time_t before = std::time(nullptr);
  make_self_signed(cert_path, key_path, "kestrel-box", "192.168.1.20");
  std::time_t after = std::time(nullptr);

  Cert x = load_cert(cert_path);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);  // v3

  // Subject and issuer: one UTF8String common name, the host.
  const X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value))),
            "kestrel-box");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  // Serial: positive, at most 159 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);

  // Validity: from a day before to 3650 days after, in whole seconds.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())),
            1);
  EXPECT_EQ(days, 3651);
  EXPECT_EQ(secs, 0);
  ASN1_TIME* day_before = ASN1_TIME_set(nullptr, before - 86400);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, day_before, X509_get0_notBefore(x.get())), 1);
  ASN1_TIME_free(day_before);
  EXPECT_EQ(days, 0);
  EXPECT_GE(secs, 0);
  EXPECT_LE(secs, after - before);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x.get())), V_ASN1_UTCTIME);

  // Exactly two extensions: the alternative names, then critical basic constraints, CA false.
  ASSERT_EQ(X509_get_ext_count(x.get()), 2);
  X509_EXTENSION* san = X509_get_ext(x.get(), 0);
  X509_EXTENSION* bc_ext = X509_get_ext(x.get(), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(san)), NID_subject_alt_name);
  EXPECT_FALSE(X509_EXTENSION_get_critical(san));
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(bc_ext)), NID_basic_constraints);
  EXPECT_TRUE(X509_EXTENSION_get_critical(bc_ext));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(bc_ext));
  ASSERT_TRUE(bc);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(alt_names(x.get()), (std::vector<std::string>{"DNS:kestrel-box", "DNS:localhost",
                                                          "IP:127.0.0.1", "IP:192.168.1.20"}));

  // Signed with SHA-256 by its own RSA 2048 key, e = 65537.
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);

  // The key: unencrypted PKCS#1 PEM with LF endings, owner-only, matching the certificate.
  std::string key_pem = read_file(key_path);
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(key_pem.find('\r'), std::string::npos);
  EXPECT_EQ(read_file(cert_path).find('\r'), std::string::npos);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(priv);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
}

TEST(Certificate, AlternativeNamesFollowTheAddress) {
  struct Case {
    const char* ipv4;
    std::size_t names;
  } cases[] = {{"127.0.0.1", 3}, {"not-an-address", 3}, {"10.0.0.300", 3}, {"10.1.2.3", 4}};
  for (const auto& c : cases) {
    TempDir dir;
    make_self_signed(dir.path() / "c", dir.path() / "k", "host", c.ipv4);
    Cert x = load_cert(dir.path() / "c");
    ASSERT_TRUE(x);
    EXPECT_EQ(alt_names(x.get()).size(), c.names) << c.ipv4;
  }
}

// A-labels as browsers write them (UTS #46, non-transitional).
TEST(Certificate, HostNamesBecomeDnsNames) {
  struct Case {
    const char* host;
    std::optional<std::string> dns;
  } cases[] = {
      {"kestrel-box", "kestrel-box"},
      {"DESKTOP-7Q2", "DESKTOP-7Q2"},  // ASCII stays as the computer gives it
      {"j\xC3\xBCrgen-laptop", "xn--jrgen-laptop-dlb"},
      {"J\xC3\x9CRGEN-LAPTOP", "xn--jrgen-laptop-dlb"},
      {"b\xC3\xBC"
       "cher",
       "xn--bcher-kva"},
      {"M\xC3\xBCnchen-PC", "xn--mnchen-pc-q9a"},
      {"\xC3\x86r\xC3\xB8sk\xC3\xB8"
       "bing",
       "xn--rskbing-lxa7nc"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80", "xn--e1afmkfd"},
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0", "xn--e1afmkfd"},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE7\x94\xB5\xE8\x84\x91", "xn--fiq228cc8k8ql"},
      {"caf\xC3\xA9.local", "xn--caf-dma.local"},
      {"\xC3\xBF", "xn--wda"},
      {"stra\xC3\x9F"
       "e",
       "xn--strae-oqa"},  // non-transitional: not "strasse"
      {"u\xCC\x88"
       "ber",
       "xn--ber-goa"},  // a decomposed letter as its composed form
      {"", std::nullopt},
      {"caf\xE9", std::nullopt},              // not UTF-8
      {"caf\xC3\xA9 box", std::nullopt},      // a space beside other letters
      {"caf\xC3\xA9\xC2\xA7", std::nullopt},  // a sign, not a letter
      {"caf\xC3\xA9_box", std::nullopt},      // "_" beside other letters
      {"a..b", std::nullopt},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       std::nullopt},  // over 63 characters as an A-label
  };
  for (const auto& c : cases) EXPECT_EQ(dns_name_of(c.host), c.dns) << c.host;
}

TEST(Certificate, AHostNameOutsideAsciiGoesInAsItsALabel) {
  struct Case {
    const char* host;
    std::vector<std::string> names;
    const char* common_name;
  } cases[] = {
      {"j\xC3\xBCrgen-laptop",
       {"DNS:xn--jrgen-laptop-dlb", "DNS:localhost", "IP:127.0.0.1", "IP:10.0.0.1"},
       "xn--jrgen-laptop-dlb"},
      {"caf\xE9", {"DNS:localhost", "IP:127.0.0.1", "IP:10.0.0.1"}, "localhost"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_self_signed(dir.path() / "c", dir.path() / "k", c.host, "10.0.0.1");
    Cert x = load_cert(dir.path() / "c");
    ASSERT_TRUE(x) << c.host;
    EXPECT_EQ(alt_names(x.get()), c.names) << c.host;
    const ASN1_STRING* cn =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(x.get()), 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          ASN1_STRING_length(cn)),
              c.common_name)
        << c.host;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "k")) << c.host;
  }
}

#ifdef _WIN32
// The user running the test, as a SID string.
std::string user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD user[64];
  DWORD n = sizeof user;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user, n, &n));
  CloseHandle(token);
  LPSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text));
  std::string sid = text ? text : "";
  LocalFree(text);
  return sid;
}

// The access list the key is created with: protected from what the folder hands down, and one
// entry, full access for the user.
TEST(Certificate, TheKeysAccessListLetsTheUserAloneIn) {
  std::vector<unsigned char> sd = owner_only_security();
  ASSERT_TRUE(IsValidSecurityDescriptor(sd.data()));
  LPSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
      sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string sddl = text;
  LocalFree(text);
  EXPECT_EQ(sddl, "D:P(A;;FA;;;" + user_sid() + ")");
}

// What Wine shows of the key file's access list: no entry for everyone, which a file that takes
// its rights from the folder has.
TEST(Certificate, TheKeyFileIsNotEveryonesToRead) {
  TempDir dir;
  make_self_signed(dir.path() / "c", dir.path() / "k", "host", "10.0.0.1");
  const auto sddl_of = [](const std::filesystem::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    LPSTR text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    std::string sddl = text ? text : "";
    LocalFree(text);
    LocalFree(sd);
    return sddl;
  };
  const std::string key = sddl_of(dir.path() / "k");
  EXPECT_EQ(key.find(";;;WD)"), std::string::npos) << key;
  EXPECT_EQ(key.find(";;;BU)"), std::string::npos) << key;
  EXPECT_NE(key.find(";;;" + user_sid() + ")"), std::string::npos) << key;
}
#endif

TEST(EnsureCertificate, KeepsAPairAndRemakesAHalfOne) {
  struct Case {
    const char* name;
    bool crt, key;
    bool remade;
  } cases[] = {
      {"both present", true, true, false},
      {"only the certificate", true, false, true},
      {"only the key", false, true, true},
      {"none", false, false, true},
  };
  for (const auto& c : cases) {
    TempDir base;
    auto dir = base.path() / "data" / "tls";
    if (c.crt) write_file(dir / "server.crt", "old cert");
    if (c.key) write_file(dir / "server.key", "old key");
    std::vector<std::string> progress;
    EXPECT_TRUE(ensure_tls_cert(base.path(), [&](const std::string& m) { progress.push_back(m); }))
        << c.name;
    EXPECT_EQ(progress, c.remade ? std::vector<std::string>{"Generating TLS certificate..."}
                                 : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(read_file(dir / "server.crt") != "old cert", c.remade) << c.name;
    EXPECT_EQ(read_file(dir / "server.key") != "old key", c.remade) << c.name;
  }
}

TEST(EnsureCertificate, AFailureFallsBackToHttp) {
  TempDir base;
  // A folder where the key file should go: the key cannot be written.
  std::filesystem::create_directories(base.path() / "data" / "tls" / "server.key");
  std::vector<std::string> progress;
  EXPECT_FALSE(ensure_tls_cert(base.path(), [&](const std::string& m) { progress.push_back(m); }));
  EXPECT_EQ(progress, (std::vector<std::string>{"Generating TLS certificate...",
                                                "Certificate generation failed -- falling back to "
                                                "HTTP."}));
  EXPECT_FALSE(std::filesystem::exists(base.path() / "data" / "tls" / "server.crt"));
}

TEST(Installation, ArchivesMatchTheWholeNameAndSortByCodePoint) {
  TempDir dir;
  // Glob characters in the product folder's own path are taken literally.
#ifdef _WIN32
  auto base = dir.path() / "pro[d]uct";  // * and ? cannot stand in a Windows file name
#else
  auto base = dir.path() / "pro[d]uct *?";
#endif
  for (const char* f : {"a.tar", "B.tar", ".hidden.tar", "notes.txt", "x.tar.gz", "\xC3\xA9.tar",
                        "Z.TAR", ".tar"}) {
    write_file(base / "images" / path_from_utf8(f), "");
  }
  std::filesystem::create_directories(base / "images" / "dir.tar");
  std::vector<std::string> names;
  for (const auto& p : image_archives(base)) names.push_back(path_to_utf8(p.filename()));
#ifdef _WIN32
  EXPECT_EQ(names,
            (std::vector<std::string>{"B.tar", "Z.TAR", "a.tar", "dir.tar", "\xC3\xA9.tar"}));
#else
  EXPECT_EQ(names, (std::vector<std::string>{"B.tar", "a.tar", "dir.tar", "\xC3\xA9.tar"}));
#endif
  EXPECT_TRUE(image_archives(dir.path() / "no such folder").empty());
}

TEST(Installation, NewEnvironmentFileText) {
  std::string key = new_secret_key();
  ASSERT_EQ(key.size(), 40u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key[12], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(key[16]), std::string::npos);  // RFC 4122 variant
  EXPECT_NE(new_secret_key(), key);

  const std::string nl(kLineEnd);
  const std::string text = new_env_text(key, /*tls_disabled=*/false);
  const std::string expected =
      "# Kestrune Server -- environment (generated by the control app)" + nl + "SECRET_KEY=" + key +
      nl + nl + "# TLS. The control app generated a self-signed certificate into" + nl +
      "# data\\tls. Point these at your own cert/key (paths as seen" + nl +
      "# INSIDE the container) to replace it, or set TLS_DISABLE=1 to" + nl +
      "# serve plain HTTP behind your own reverse proxy." + nl + "TLS_CERT=" + nl +
      "TLS_KEY=" + nl + "TLS_DISABLE=" + nl;
  EXPECT_EQ(text, expected);
  EXPECT_EQ(new_env_text(key, true), expected.substr(0, expected.size() - nl.size()) + "1" + nl);
}

// The record of an unfinished first installation decides whether it clears Docker again: an
// attempt that got past the clearing left only what it made itself.
TEST(Installation, AnUnfinishedRecordDecidesTheClearing) {
  struct Case {
    const char* name;
    const char* record;  // the stage recorded for this folder, "other" for another folder's
    bool clears;
  } cases[] = {
      {"no record", nullptr, true},
      {"begun, killed during the clearing", "begun", true},
      {"cleared, killed before .env was written", "cleared", false},
      {"another folder's record", "other", true},
  };
  for (const auto& c : cases) {
    TempDir bin, state, local, dir;
    testing::ScopedEnv env;
    env.set("PATH",
            (path_to_utf8(bin.path()) + testing::kPathListSeparator + env_var("PATH").value_or(""))
                .c_str());
    env.set("KESTRUNE_DOCKER_STATE", path_to_utf8(state.path()).c_str());
    env.set("LOCALAPPDATA", path_to_utf8(local.path()).c_str());
    testing::DockerDouble docker(bin.path(), state.path());
    // The start fails: the installation stays unfinished, at the stage it reached.
    docker.behave("compose-up", {{"rc", 1}, {"stderr", "no space left on device\n"}});
    const auto base = dir.path() / "product";
    write_file(base / "docker-compose.yml", "services: {}\n");
    write_file(base / "data" / "tls" / "server.crt", "mine");
    write_file(base / "data" / "tls" / "server.key", "mine");
    const auto record = unfinished_record_path(base);
    if (c.record) {
      const std::string other = unfinished_record_text(dir.path() / "elsewhere", "cleared");
      write_file(record,
                 std::string(c.record) == "other" ? other : unfinished_record_text(base, c.record));
    }

    std::vector<std::string> progress;
    try {
      install_into(base, [&](const std::string& m) { progress.push_back(m); });
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Start failed: no space left on device\n") << c.name;
    }
    const bool cleared = std::find(progress.begin(), progress.end(),
                                   "Clearing any previous installation...") != progress.end();
    EXPECT_EQ(cleared, c.clears) << c.name;
    std::size_t downs = 0;
    for (const auto& argv : docker.argvs()) {
      downs += std::count(argv.begin(), argv.end(), "down");
    }
    EXPECT_EQ(downs, c.clears ? 1u : 0u) << c.name;
    EXPECT_TRUE(std::filesystem::exists(base / ".env")) << c.name;
    EXPECT_EQ(unfinished_stage(base), "cleared") << c.name << ": still unfinished";
  }
}

}  // namespace
}  // namespace kestrune
