// The version file: the first line that holds an '=' and the word "version" (in any case) and
// gives a value after the '=' once white space and quotes are trimmed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base.h"
#include "fuzz_check.h"
#include "launcher/launcher.h"

namespace {

using kestrune::fuzz::is_utf8;

bool assigns_version(std::string_view line) {
  return line.find('=') != std::string_view::npos &&
         kestrune::lower_ascii(line).find("version") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string version = kestrune::version_from_text(text);
  if (!is_utf8(text)) {
    KESTRUNE_CHECK(version.empty());
  } else if (!version.empty()) {
    // Whole characters from inside one line, taken after that line's first '='.
    KESTRUNE_CHECK(is_utf8(version));
    KESTRUNE_CHECK(version.find_first_of("\r\n") == std::string::npos);
    KESTRUNE_CHECK(version.front() != '\'' && version.back() != '\'');
    bool found = false;
    for (const auto& line : kestrune::split_lines(text)) {
      found = found || (assigns_version(line) &&
                        line.find(version, line.find('=') + 1) != std::string::npos);
    }
    KESTRUNE_CHECK(found);
  }

  // The input as a version the build writes: read back as it is, when it has no line break, no
  // white space or quote at either end and is UTF-8.
  if (!text.empty() && is_utf8(text) && text.find_first_of("\r\n") == std::string_view::npos &&
      kestrune::strip_ws(text) == text && text.front() != '"' && text.front() != '\'' &&
      text.back() != '"' && text.back() != '\'') {
    const std::string file =
        "__version__ = \"" + std::string(text) + "\"" + std::string(kestrune::kLineEnd);
    KESTRUNE_CHECK(kestrune::version_from_text(file) == text);
  }
  return 0;
}
