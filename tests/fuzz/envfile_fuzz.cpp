// Reading and rewriting .env text. The input is an update list, a NUL, then the .env text; the
// update list has one KEY=VALUE a line (split at the first '='). Without a NUL the whole input is
// the text and the update is the one the set-up makes when no certificate can be made.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container/container.h"
#include "base/base.h"
#include "fuzz_check.h"
#include "launcher/launcher.h"

namespace {

using kestrune::fuzz::is_utf8;

bool is_entry_of(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

kestrune::EnvUpdates updates_from(std::string_view list) {
  kestrune::EnvUpdates updates;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    std::string_view item = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    const auto eq = item.find('=');
    // A key is never empty; neither key nor value holds a line break.
    if (eq == 0 || eq == std::string_view::npos || item.find('\r') != std::string_view::npos) {
      continue;
    }
    std::string key(item.substr(0, eq));
    // Each key once: the first value given for it counts.
    if (std::any_of(updates.begin(), updates.end(),
                    [&](const auto& u) { return u.first == key; })) {
      continue;
    }
    updates.emplace_back(std::move(key), std::string(item.substr(eq + 1)));
  }
  return updates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  std::string_view text = input;
  kestrune::EnvUpdates updates = {{"TLS_DISABLE", "1"}};
  if (nul != std::string_view::npos) {
    updates = updates_from(input.substr(0, nul));
    text = input.substr(nul + 1);
  }

  const bool utf8 = is_utf8(text);
  for (const auto& [key, value] : updates) {
    // Reading alone: "" for text that is not UTF-8, else the first entry's value.
    const std::string read = kestrune::env_value_from_text(text, key);
    if (!utf8) KESTRUNE_CHECK(read.empty());
  }

  const auto result = kestrune::env_text_with(text, updates);
  KESTRUNE_CHECK(result.has_value() == utf8);
  if (!result) return 0;

  // The rewrite, line by line: an entry of an updated key becomes KEY=VALUE, every other line
  // stays byte for byte; keys with no entry follow in order; every line ends in the platform's
  // line ending.
  const std::string eol(kestrune::kLineEnd);
  std::string expected;
  std::vector<bool> seen(updates.size(), false);
  for (const auto& line : kestrune::split_lines(text)) {
    bool replaced = false;
    for (std::size_t k = 0; k < updates.size() && !replaced; ++k) {
      if (is_entry_of(line, updates[k].first)) {
        expected += updates[k].first + "=" + updates[k].second;
        seen[k] = replaced = true;
      }
    }
    if (!replaced) expected += line;
    expected += eol;
  }
  for (std::size_t k = 0; k < updates.size(); ++k) {
    if (!seen[k]) expected += updates[k].first + "=" + updates[k].second + eol;
  }
  KESTRUNE_CHECK(*result == expected);

  // With keys and values in UTF-8 too, each value set reads back (when white space around it
  // would not be trimmed), and rewriting again with the same values changes nothing.
  if (!is_utf8(*result)) return 0;
  for (const auto& [key, value] : updates) {
    if (kestrune::strip_ws(value) != value) continue;
    KESTRUNE_CHECK(kestrune::env_value_from_text(*result, key) == value);
  }
  KESTRUNE_CHECK(kestrune::env_text_with(*result, updates) == result);
  return 0;
}
