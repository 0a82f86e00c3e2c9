// libidn2, which writes a host name's labels as certificates and browsers compare them, reached
// through one table: on Linux the system's library is loaded on first use, so that a start that
// makes no certificate does without it (and the libunistring it brings); the Windows program has
// it linked in, built from the same Debian source.
#pragma once

#include <idn2.h>

namespace kestrune {

struct Libidn2 {
  decltype(&::idn2_to_ascii_8z) to_ascii_8z = nullptr;
  decltype(&::idn2_free) free = nullptr;
};

// The table, every entry set; loaded at the first call that succeeds. Throws std::runtime_error
// with the reason when the library or one of its functions cannot be found.
const Libidn2& libidn2();

}  // namespace kestrune
