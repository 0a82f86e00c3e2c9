// What the command runner does alike on both systems. Written here, not on a process library:
// most of it is what such a library leaves to its caller (a process group or job that the app's
// end takes along, no console window, output decoded strictly).
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/base.h"
#include "base/runner-common.h"

namespace kestrune {

namespace {

std::string with_lf_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone CR is a line end too, and CR LF is a single one: "a\r\nb\rc" becomes "a\nb\nc".
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string not_text(const std::vector<std::string>& cmd) {
  return "the output of " + cmd[0] + " is not valid text in " + output_encoding_name();
}

}  // namespace

CommandResult run_failure(CommandFailure failure, std::string err) {
  return {1, "", std::move(err), failure};
}

CommandResult timed_out(const std::vector<std::string>& cmd, double timeout_s) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", timeout_s);
  std::string line;
  for (const auto& a : cmd) line += (line.empty() ? "" : " ") + a;
  return run_failure(CommandFailure::timed_out,
                     std::string("timed out after ") + secs + " seconds: " + line);
}

CommandResult finished(const std::vector<std::string>& cmd, int code, const std::string& out,
                       const std::string& err, Decoding decoding) {
  if (decoding == Decoding::replace) {
    return {code, with_lf_line_ends(utf8_with_replacement(out)),
            with_lf_line_ends(utf8_with_replacement(err))};
  }
  auto out_text = decode_output(out);
  auto err_text = decode_output(err);
  if (!out_text || !err_text) return run_failure(CommandFailure::not_text, not_text(cmd));
  return {code, std::move(*out_text), std::move(*err_text)};
}

bool hand_out_lines(const std::vector<std::string>& cmd, std::string& pending,
                    const OutputSink& on_output, CommandResult& failure) {
  std::size_t start = 0;
  bool go_on = true;
  for (std::size_t end; go_on && (end = pending.find('\n', start)) != std::string::npos;) {
    std::size_t len = end - start;
    if (len > 0 && pending[end - 1] == '\r') --len;
    auto line = decode_output(pending.substr(start, len));
    start = end + 1;
    if (!line) {
      failure = run_failure(CommandFailure::not_text, not_text(cmd));
      go_on = false;
    } else if (!on_output(*line)) {
      failure = run_failure(CommandFailure::ended_by_reader, cmd[0] + " was ended by its reader");
      go_on = false;
    }
  }
  pending.erase(0, start);
  if (go_on && pending.size() > kFollowedLineMaxBytes) {
    failure = run_failure(CommandFailure::line_too_long,
                          "a line of " + cmd[0] + " is longer than " +
                              std::to_string(kFollowedLineMaxBytes) + " bytes");
    go_on = false;
  }
  return go_on;
}

bool hand_out_last_line(const std::vector<std::string>& cmd, std::string& pending,
                        const OutputSink& on_output, CommandResult& failure) {
  if (pending.empty()) return true;
  pending += '\n';
  return hand_out_lines(cmd, pending, on_output, failure) ||
         failure.failure == CommandFailure::ended_by_reader;
}

void keep_tail(std::string& tail, std::string_view more) {
  tail += more;
  if (tail.size() > kFollowedErrKeptBytes) tail = tail_from_line_start(tail, kFollowedErrKeptBytes);
}

std::optional<std::filesystem::path> program_on_path(
    std::string_view name, std::string_view path_list, std::string_view pathext,
    const std::function<bool(const std::filesystem::path&)>& is_file) {
  const auto items = [](std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
      const auto semi = list.find(';');
      std::string item(list.substr(0, semi));
      item.erase(std::remove(item.begin(), item.end(), '"'), item.end());
      if (!item.empty()) out.push_back(std::move(item));
      list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    }
    return out;
  };
  std::vector<std::string> extensions;
  // A name with an extension is tried as it stands, by way of one empty extension.
  if (path_from_utf8(name).has_extension()) {
    extensions.emplace_back();
  } else {
    // Batch files would run through cmd.exe, which reads the command line by other rules.
    for (auto& ext : items(pathext)) {
      const std::string lower = lower_ascii(ext);
      if (lower == ".com" || lower == ".exe") extensions.push_back(std::move(ext));
    }
    if (extensions.empty()) extensions.emplace_back(".exe");
  }
  for (const auto& dir : items(path_list)) {
    const auto folder = path_from_utf8(dir);
    // A relative entry would resolve against the working folder, which is the product folder.
    if (!folder.is_absolute()) continue;
    // Folders come before extensions: any match in an earlier folder beats a match in a later one,
    // and PATHEXT's order decides only within a folder.
    for (const auto& ext : extensions) {
      auto candidate = folder / path_from_utf8(std::string(name) + ext);
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> decode_output(const std::string& bytes) {
  // Docker's CLI writes UTF-8 to pipes whatever the locale, and its listings may hold non-ASCII
  // text (an ellipsis in cut fields, the folder's path in labels); other programs' localised
  // messages come in the locale's own encoding.
  if (valid_utf8(bytes)) return with_lf_line_ends(bytes);
  // Reached only by bytes that are not valid UTF-8; locale text that happens to be valid UTF-8 has
  // already been taken as such.
  auto text = locale_to_utf8(bytes);
  if (!text) return std::nullopt;
  return with_lf_line_ends(*text);
}

}  // namespace kestrune
