// A poll's since value: a sign and decimal digits within white space, saturating; anything else 0.
// The parsed value then picks events from a short list, as the poll handler does.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/base.h"
#include "fuzz_check.h"
#include "web/web.h"

namespace {

constexpr std::size_t kEvents = 3;

std::int64_t expected_since(std::string_view text) {
  std::string_view s = kestrune::strip_ws(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Accumulated as a negative number, which reaches kMin exactly.
  std::int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    if (!saturated && (v < kMin / 10 || v * 10 < kMin + d)) saturated = true;
    if (!saturated) v = v * 10 - d;
  }
  if (negative) return saturated ? kMin : v;
  return saturated || v == kMin ? kMax : -v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (std::size_t i = 0; i < kEvents; ++i) kestrune::push("step", "event " + std::to_string(i));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int64_t since = kestrune::parse_since(text);
  KESTRUNE_CHECK(since == expected_since(text));

  const kestrune::PollAnswer answer = kestrune::events_since(since);
  KESTRUNE_CHECK(answer.next == kEvents);
  std::size_t want;
  if (since >= 0) {
    want = static_cast<std::uint64_t>(since) >= kEvents ? 0
                                                        : kEvents - static_cast<std::size_t>(since);
  } else {
    want = since < -static_cast<std::int64_t>(kEvents) ? kEvents : static_cast<std::size_t>(-since);
  }
  KESTRUNE_CHECK(answer.events.size() == want);
  return 0;
}
