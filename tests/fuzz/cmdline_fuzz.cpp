// Windows command lines: the arguments (the input split at NUL bytes) after a plain program name
// must read back whole by the standard rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "launcher/launcher.h"
#include "windows_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv = {"docker.exe"};
  for (;;) {
    const auto nul = input.find('\0');
    argv.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  const std::string line = kestrune::windows_command_line(argv);
  KESTRUNE_CHECK(kestrune::testing::parse_windows_args(line) == argv);
  return 0;
}
