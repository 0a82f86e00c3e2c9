// The `compose ps --format json` listing: one object a line (Compose 2.21 on) or one array.
// A listing that cannot be relied on throws std::exception; anything else gives a state word.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "container/container.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  // Asked of the same listing, with every container shown: never throws.
  (void)kestrune::listing_has_rows(listing);
  std::string state;
  try {
    state = kestrune::state_from_listing(listing);
  } catch (const std::exception&) {
    return 0;
  }
  if (state == "running" || state == "starting" || state == "stopped") return 0;
  // Compose's own word, lower-cased: never empty, no capitals, whole UTF-8 characters.
  KESTRUNE_CHECK(!state.empty());
  for (char c : state) KESTRUNE_CHECK(c < 'A' || c > 'Z');
  KESTRUNE_CHECK(kestrune::fuzz::is_utf8(state));
  return 0;
}
