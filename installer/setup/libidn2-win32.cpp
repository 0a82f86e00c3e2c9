/*
 * Fills the table from linked-in functions, so nothing here can throw.
 */
#include "setup/libidn2.h"

namespace kestrune {

const Libidn2& libidn2() {
  static const Libidn2 table{&::idn2_to_ascii_8z, &::idn2_free};
  return table;
}

}  // namespace kestrune
