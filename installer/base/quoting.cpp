// Windows quoting, written here: Windows reads a command line back (CommandLineToArgvW) but has
// nothing that writes one.
#include "base/base.h"

namespace kestrune {

std::string quote_windows_arg(const std::string& arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes at the end stay as they are, unless the closing quote follows them.
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += quote_windows_arg(a);
  }
  return line;
}

}  // namespace kestrune
