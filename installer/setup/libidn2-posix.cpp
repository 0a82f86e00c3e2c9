#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "setup/libidn2.h"

namespace kestrune {

namespace {

// The system's libidn2 2.x, the version the build was made against.
constexpr const char* kLibidn2Name = "libidn2.so.0";

Libidn2 load() {
  void* lib = ::dlopen(kLibidn2Name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    throw std::runtime_error("cannot load " + std::string(kLibidn2Name) + ": " +
                             (e ? e : "unknown error"));
  }
  // Kept loaded for the life of the process, as a linked library would be.
  Libidn2 t;
  t.to_ascii_8z = reinterpret_cast<decltype(t.to_ascii_8z)>(::dlsym(lib, "idn2_to_ascii_8z"));
  t.free = reinterpret_cast<decltype(t.free)>(::dlsym(lib, "idn2_free"));
  if (!t.to_ascii_8z || !t.free)
    throw std::runtime_error(std::string(kLibidn2Name) + " lacks idn2_to_ascii_8z or idn2_free");
  return t;
}

}  // namespace

const Libidn2& libidn2() {
  // A load that throws is tried again at the next call.
  static const Libidn2 table = load();
  return table;
}

}  // namespace kestrune
