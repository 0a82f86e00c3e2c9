// The app window on Linux: the default browser that xdg-settings names, read from its desktop
// entry. The few desktop-entry rules needed (the [Desktop Entry] group, string escapes, Exec
// quoting) are read here: GLib's reader would bring GLib into a program that links no desktop
// library.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/base.h"
#include "launcher/launcher.h"

namespace kestrune {

namespace {

constexpr double kXdgSettingsTimeoutS = 5;

// A desktop entry's string value with its escapes (\s \n \t \r \\) read; any other backslash is
// left for the Exec quoting rules (\" inside quotes).
std::string unescape_desktop_string(std::string_view v) {
  constexpr std::string_view kEscapes = "sntr\\", kMeanings = " \n\t\r\\";
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto k = i + 1 < v.size() && v[i] == '\\' ? kEscapes.find(v[i + 1]) : std::string_view::npos;
    if (k == std::string_view::npos) {
      out += v[i];
    } else {
      out += kMeanings[k];
      ++i;
    }
  }
  return out;
}

// The entries of a colon-separated list, empty ones left out.
std::vector<std::string> colon_list(const std::string& list) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= list.size();) {
    auto end = std::min(list.find(':', start), list.size());
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The arguments of an Exec value: separated by spaces, each maybe in double quotes, inside which
// a backslash takes the next character as it is.
std::vector<std::string> exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ' || exec[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        arg += exec[i];
      }
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) arg += exec[i];
    }
    args.push_back(arg);
  }
  return args;
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where desktop entries are looked for: $XDG_DATA_HOME (~/.local/share), then each of
// $XDG_DATA_DIRS (/usr/local/share:/usr/share); relative ones are left out.
std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> dirs;
  auto absolute = [](const std::string& s) { return !s.empty() && s.front() == '/'; };
  auto data_home = env_var("XDG_DATA_HOME").value_or("");
  auto home = env_var("HOME").value_or("");
  if (absolute(data_home)) {
    dirs.emplace_back(data_home);
  } else if (absolute(home)) {
    dirs.push_back(std::filesystem::path(home) / ".local" / "share");
  }
  auto data_dirs = env_var("XDG_DATA_DIRS").value_or("");
  if (data_dirs.empty()) data_dirs = "/usr/local/share/:/usr/share/";
  for (const auto& dir : colon_list(data_dirs)) {
    if (absolute(dir)) dirs.emplace_back(dir);
  }
  return dirs;
}

// The Exec program of desktop entry `id` in the first data folder that holds it.
std::string desktop_entry_program_of(const std::string& id) {
  if (id.find('/') != std::string::npos) {
    throw std::runtime_error("xdg-settings named no desktop entry: " + id);
  }
  for (const auto& dir : xdg_data_dirs()) {
    const auto file = dir / "applications" / id;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    auto text = read_file(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    auto program = desktop_entry_program(*text);
    if (!program) throw std::runtime_error(id + " has no Exec line");
    return *program;
  }
  throw std::runtime_error("no desktop entry " + id + " in the applications folders");
}

}  // namespace

std::optional<std::string> desktop_entry_program(std::string_view desktop_file_text) {
  bool in_entry = false;
  for (const auto& raw : split_lines(desktop_file_text)) {
    std::string_view line = strip_ws(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos || strip_ws(line.substr(0, eq)) != "Exec") {
      continue;
    }
    auto args = exec_arguments(unescape_desktop_string(strip_ws(line.substr(eq + 1))));
    std::size_t at = 0;
    // "env NAME=VALUE ... program": the program comes after the variables.
    if (at < args.size() && file_name(args[at]) == "env") {
      for (++at; at < args.size() && args[at].find('=') != std::string::npos; ++at) {
      }
    }
    if (at >= args.size() || args[at].empty()) return std::nullopt;
    return args[at];
  }
  return std::nullopt;
}

std::string find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  // An empty entry would be the working folder, which is no place to find a browser in.
  for (const auto& dir : colon_list(env_var("PATH").value_or("/usr/bin:/bin"))) {
    std::string file = dir + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
  }
  return "";
}

bool graphical_session() {
  return !env_var("DISPLAY").value_or("").empty() ||
         !env_var("WAYLAND_DISPLAY").value_or("").empty();
}

std::optional<std::string> default_browser_exe() {
  if (!graphical_session()) return std::nullopt;
  CommandResult r = run({"xdg-settings", "get", "default-web-browser"}, kXdgSettingsTimeoutS);
  if (r.rc != 0) {
    // Its first line: a trace line holds one line.
    auto lines = split_lines(strip_ws(r.err));
    throw std::runtime_error(
        lines.empty() ? "xdg-settings ended with status " + std::to_string(r.rc) : lines.front());
  }
  const std::string id(strip_ws(r.out));
  if (id.empty()) throw std::runtime_error("xdg-settings names no default web browser");
  const std::string exe = find_on_path(desktop_entry_program_of(id));
  std::error_code ec;
  if (exe.empty() || !std::filesystem::exists(exe, ec) ||
      lower_ascii(exe).find("firefox") != std::string::npos) {
    return std::nullopt;
  }
  return exe;
}

std::string expand_env_refs(const std::string& s) {
  return s;
}

}  // namespace kestrune
