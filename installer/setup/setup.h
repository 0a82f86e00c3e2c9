// First-run installation: the installation sequence and the self-signed TLS certificate.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

using Progress = std::function<void(const std::string&)>;

// Failure texts from Docker are cut to this many characters.
inline constexpr std::size_t kInstallErrorCutChars = 300;

// What the set-up page says, and a refused installation answers, when a first installation
// would delete what Docker holds of the product.
inline constexpr const char* kDataHeldText =
    "Kestrune is already installed in Docker, with its data. Installing again deletes that data.";

// Installs the product in the product folder, reporting each stage; throws on failure with the
// text the user sees. A first installation clears what Docker holds of the product only with
// `delete_data`; without it, it refuses with kDataHeldText before anything runs.
void do_install(const Progress& progress, bool delete_data = false);
// The same for the product folder `base`.
void install_into(const std::filesystem::path& base, const Progress& progress,
                  bool delete_data = false);
// Whether an installation in `base` now would take down what Docker holds of the product: a
// first one that has not cleared yet.
bool installation_clears(const std::filesystem::path& base);
// Entries of base/images whose whole name matches *.tar, sorted by code point.
std::vector<std::filesystem::path> image_archives(const std::filesystem::path& base);
// The text of a new .env with this SECRET_KEY.
std::string new_env_text(const std::string& secret_key, bool tls_disabled);
// 40 lowercase hex digits: one random UUID's 32 and the first 8 of a second one.
std::string new_secret_key();

// True when base/data/tls holds a certificate and key afterwards (found or made); false when
// making them failed, which is traced and reported.
bool ensure_tls_cert(const std::filesystem::path& base, const Progress& progress);
// Makes a new key and certificate for this computer; throws on any failure.
void generate_self_signed(const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path);
// The same for a given host name and its IPv4 address (left out when it is 127.0.0.1 or not an
// IPv4 address).
void make_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                      const std::string& host, const std::string& ipv4);
// The host name as a certificate's DNS name: labels with letters outside ASCII as their IDNA
// A-label (xn--...); nothing when it cannot be written so.
std::optional<std::string> dns_name_of(std::string_view host);
// This computer's host name without its domain; throws when it cannot be had.
std::string host_name();
// The host's first IPv4 address, or "127.0.0.1" when it does not resolve.
std::string first_ipv4(const std::string& host);

}  // namespace kestrune
