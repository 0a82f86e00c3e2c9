#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <iterator>
#include <string_view>

#include "container/container.h"
#include "base/base.h"

namespace kestrune {

namespace {

// Whether a line is one of Compose's progress lines: a resource kind, its name and a status,
// as in " Container kestrune-kestrune-1  Starting".
bool is_progress_line(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() != 3) return false;
  static constexpr std::string_view kKinds[] = {"Container", "Network", "Volume",
                                                "Image",     "Secret",  "Config"};
  if (std::find(std::begin(kKinds), std::end(kKinds), words[0]) == std::end(kKinds)) return false;
  return std::all_of(words[2].begin(), words[2].end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

std::string without_progress_lines(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string_view line(err.data() + start, end - start);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!is_progress_line(bare)) kept += line;
    start = end;
  }
  return strip_ws(kept).empty() ? err : kept;
}

CommandResult compose(const std::vector<std::string>& args, double timeout_s, Decoding decoding) {
  std::vector<std::string> cmd = {"docker", "compose"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run(cmd, timeout_s, decoding);
}

CommandResult compose_down(double timeout_s, bool volumes) {
  if (volumes) return compose({"down", "-v", "--remove-orphans"}, timeout_s);
  return compose({"down", "--remove-orphans"}, timeout_s);
}

CommandResult clear_earlier_installation(const std::filesystem::path& base, double timeout_s) {
  namespace fs = std::filesystem;
  // The product's service names `env_file: .env`, and with no .env Compose refuses to take
  // anything down. It is given a project folder of its own instead, with the product folder's
  // name (so Compose names the project as it would there) and an empty .env, outside the
  // product folder: a .env there would mark the product as installed.
  std::error_code ec;
  const fs::path scratch =
      fs::temp_directory_path(ec) / ("kestrune-clear-" + std::to_string(std::random_device{}()));
  const fs::path name = base.has_filename() ? base.filename() : base.parent_path().filename();
  const fs::path project = scratch / name;
  CommandResult r;
  try {
    if (ec || name.empty() || !fs::create_directories(project, ec) || ec) {
      throw std::runtime_error("cannot make a folder under " + path_to_utf8(scratch));
    }
    write_whole_file(project / ".env", "");
    std::vector<std::string> args = {"--project-directory", path_to_utf8(project), "-f",
                                     path_to_utf8(base / "docker-compose.yml")};
    if (fs::exists(base / "docker-compose.override.yml", ec)) {
      args.insert(args.end(), {"-f", path_to_utf8(base / "docker-compose.override.yml")});
    }
    args.insert(args.end(), {"down", "-v", "--remove-orphans"});
    r = compose(args, timeout_s);
  } catch (const std::exception& e) {
    trace(std::string("install: clearing without a project folder of its own: ") + e.what());
    r = compose_down(timeout_s, /*volumes=*/true);
  }
  fs::remove_all(scratch, ec);
  return r;
}

bool engine_answers() {
  CommandResult r =
      run({"docker", "version", "--format", "{{.Server.Version}}"}, kDockerEngineTimeoutS);
  return r.rc == 0 && !strip_ws(r.out).empty();
}

DockerCheck check_docker() {
  DockerCheck c;
  c.tool = run({"docker", "--version"}, kDockerVersionTimeoutS).rc == 0 &&
           run({"docker", "compose", "version"}, kDockerVersionTimeoutS).rc == 0;
  // Both of those answer with no engine running; only the engine's own version proves it is.
  c.engine = c.tool && engine_answers();
  return c;
}

bool docker_ok() {
  return check_docker().engine;
}

}  // namespace kestrune
