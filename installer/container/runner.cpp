/*
 * Runs docker commands and shapes how they end into a CommandResult. Failures made here carry code
 * 1, empty output and the reason as error text. Output becomes UTF-8 with LF line ends before it
 * is returned, so callers need not handle the system's encoding.
 */
#include <cstdio>

#include "container/container.h"
#include "container/runner-common.h"

namespace kestrune {

namespace {

// CR LF and a lone CR each become one LF: "a\r\nb\rc" gives "a\nb\nc". The result is never longer
// than the input, so one reservation is enough.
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

CommandResult run_failure(std::string err) {
  return {1, "", std::move(err)};
}

CommandResult timed_out(const std::vector<std::string>& cmd, double timeout_s) {
  char secs[32];
  // %g drops trailing zeros: 30.0 reads as "30", 2.5 as "2.5".
  std::snprintf(secs, sizeof secs, "%g", timeout_s);
  std::string line;
  for (const auto& a : cmd) line += (line.empty() ? "" : " ") + a;
  return run_failure(std::string("timed out after ") + secs + " seconds: " + line);
}

CommandResult finished(const std::vector<std::string>& cmd, int code, const std::string& out,
                       const std::string& err) {
  auto out_text = decode_output(out);
  auto err_text = decode_output(err);
  // One undecodable stream discards both streams and the command's own code; cmd must not be empty
  // here.
  if (!out_text || !err_text) {
    return run_failure("the output of " + cmd[0] + " is not valid text in " +
                       output_encoding_name());
  }
  return {code, std::move(*out_text), std::move(*err_text)};
}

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
  // -v also deletes the project's volumes with their data.
  if (volumes) return compose({"down", "-v", "--remove-orphans"}, timeout_s);
  return compose({"down", "--remove-orphans"}, timeout_s);
}

bool docker_ok() {
  if (run({"docker", "--version"}, kDockerVersionTimeoutS).rc != 0) return false;
  return run({"docker", "compose", "version"}, kDockerVersionTimeoutS).rc == 0;
}

}  // namespace kestrune
