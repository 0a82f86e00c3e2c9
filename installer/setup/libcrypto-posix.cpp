#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "setup/libcrypto.h"

namespace kestrune {

namespace {

// The system's OpenSSL 3, the version the build was made against.
constexpr const char* kLibcryptoName = "libcrypto.so.3";

std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

Libcrypto load() {
  void* lib = ::dlopen(kLibcryptoName, RTLD_NOW | RTLD_LOCAL);
  if (!lib)
    throw std::runtime_error("cannot load " + std::string(kLibcryptoName) + ": " + dl_error());
  Libcrypto t;
  // Kept loaded for the life of the process, as a linked library would be.
#define KESTRUNE_LIBCRYPTO_LOOKUP(name)                             \
  t.name = reinterpret_cast<decltype(t.name)>(::dlsym(lib, #name)); \
  if (!t.name) throw std::runtime_error(std::string(kLibcryptoName) + " has no " #name);
  KESTRUNE_LIBCRYPTO_FUNCTIONS(KESTRUNE_LIBCRYPTO_LOOKUP)
#undef KESTRUNE_LIBCRYPTO_LOOKUP
  return t;
}

}  // namespace

const Libcrypto& libcrypto() {
  // A load that throws is tried again at the next call.
  static const Libcrypto table = load();
  return table;
}

}  // namespace kestrune
