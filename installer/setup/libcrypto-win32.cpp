/*
 * Fills the function table with the addresses of the linked-in functions, once, at the first call
 * of libcrypto().
 */
#include "setup/libcrypto.h"

namespace kestrune {

namespace {

Libcrypto linked_in() {
  Libcrypto t;
#define KESTRUNE_LIBCRYPTO_ADDRESS(name) t.name = &::name;
  KESTRUNE_LIBCRYPTO_FUNCTIONS(KESTRUNE_LIBCRYPTO_ADDRESS)
#undef KESTRUNE_LIBCRYPTO_ADDRESS
  return t;
}

}  // namespace

const Libcrypto& libcrypto() {
  static const Libcrypto table = linked_in();
  return table;
}

}  // namespace kestrune
