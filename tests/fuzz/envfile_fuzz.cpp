// Reading and rewriting .env text. The input is an update list, a NUL, then the .env text; the
// update list has one KEY=VALUE a line (split at the first '='). Without a NUL the whole input is
// the text and the update is the one the set-up makes when no certificate can be made.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "container/container.h"
#include "fuzz_check.h"
#include "launcher/launcher.h"

namespace {

using kestrune::fuzz::is_utf8;

bool is_entry_of(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

// Lines as Compose splits them: at LF, the CRs right before it (or at the end) dropped.
std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '\n') continue;
    if (i == s.size() && start == s.size()) break;
    std::size_t end = i;
    while (end > start && s[end - 1] == '\r') --end;
    lines.emplace_back(s.substr(start, end - start));
    start = i + 1;
  }
  return lines;
}

// Letters, digits and _ (and . - for a value, which may also be empty), the name not starting
// with a digit.
bool plain(std::string_view s, bool name) {
  if (name && (s.empty() || (s[0] >= '0' && s[0] <= '9'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || (!name && (c == '.' || c == '-'));
    if (!ok) return false;
  }
  return true;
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

  // Reading never fails, whatever the bytes; Compose's reader takes stray bytes too.
  const bool utf8 = is_utf8(text);
  for (const auto& [key, value] : updates) (void)kestrune::env_value_from_text(text, key);
  const auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };

  const auto result = kestrune::env_text_with(text, updates);
  KESTRUNE_CHECK(result.has_value() == utf8);
  if (!result) return 0;

  // The rewrite, line by line (LF ends a line, with the CRs right before it): an entry of an
  // updated key written KEY= becomes KEY=VALUE, every other line stays byte for byte; keys with
  // no entry follow in order; every line ends in the platform's line ending. After that come
  // only KEY=VALUE lines of updated keys, in their order: the ones that make the new value win.
  const std::string eol(kestrune::kLineEnd);
  std::string expected;
  std::vector<bool> seen(updates.size(), false);
  for (const auto& line : lines_of(text)) {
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
  KESTRUNE_CHECK(result->compare(0, expected.size(), expected) == 0);
  std::string_view extra =
      std::string_view(*result).substr(std::min(expected.size(), result->size()));
  for (const auto& [key, value] : updates) {
    const std::string line = key + "=" + value + eol;
    if (extra.substr(0, line.size()) == line) extra.remove_prefix(line.size());
  }
  KESTRUNE_CHECK(extra.empty());

  // With keys and values in UTF-8 too: a plain name set to a plain value is what Compose reads
  // afterwards, unless Compose refuses the file; and rewriting again with the same values changes
  // nothing.
  if (!is_utf8(*result)) return 0;
  if (const auto entries = kestrune::env_entries_from_text(*result, none)) {
    for (const auto& [key, value] : updates) {
      if (!plain(key, true) || !plain(value, false)) continue;
      KESTRUNE_CHECK(entries->contains(key) && entries->at(key) == value);
    }
  }
  KESTRUNE_CHECK(kestrune::env_text_with(*result, updates) == result);
  return 0;
}
