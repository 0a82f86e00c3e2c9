/*
 * Finds the program's own folder, and passes environment values and path bytes through
 * unconverted.
 */
#include <unistd.h>

#include <cstdlib>

#include "launcher/launcher.h"

namespace kestrune {

std::filesystem::path app_dir() {
  // Worked out once, on the first call; if the link cannot be read, the working folder of that
  // moment is kept.
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
  }();
  return dir;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path path_from_utf8(std::string_view s) {
  return std::filesystem::path(s);
}

std::string path_to_utf8(const std::filesystem::path& p) {
  return p.string();
}

}  // namespace kestrune
