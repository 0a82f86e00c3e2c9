#include <cstdio>

#include "container/container.h"

namespace kestrune {

namespace {

std::string with_lf_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Defined per platform: strict conversion of the locale's (ANSI) encoding to UTF-8.
std::optional<std::string> locale_to_utf8(const std::string& bytes);

std::optional<std::string> decode_output(const std::string& bytes) {
  auto text = locale_to_utf8(bytes);
  if (!text) return std::nullopt;
  return with_lf_line_ends(*text);
}

CommandResult compose(const std::vector<std::string>& args, double timeout_s) {
  std::vector<std::string> cmd = {"docker", "compose"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run(cmd, timeout_s);
}

CommandResult compose_down(double timeout_s, bool volumes) {
  if (volumes) return compose({"down", "-v", "--remove-orphans"}, timeout_s);
  return compose({"down", "--remove-orphans"}, timeout_s);
}

bool docker_ok() {
  if (run({"docker", "--version"}, kDockerVersionTimeoutS).rc != 0) return false;
  return run({"docker", "compose", "version"}, kDockerVersionTimeoutS).rc == 0;
}

}  // namespace kestrune
