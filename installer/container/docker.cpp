#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"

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
  return std::all_of(words[2].begin(), words[2].end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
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

namespace {

std::mutex compose_files_lock;
std::vector<std::filesystem::path> compose_files_set;

// Compose pulls an image that the engine lacks unless told not to, from whatever registry
// answers to its name.
std::vector<std::string> never_pulling(std::vector<std::string> args) {
  if (!args.empty() && (args[0] == "up" || args[0] == "create")) {
    args.insert(args.begin() + 1, {"--pull", "never"});
  }
  return args;
}

CommandResult plain_compose(const std::vector<std::string>& args, double timeout_s,
                            Decoding decoding = Decoding::strict) {
  std::vector<std::string> cmd = {"docker", "compose"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run(cmd, timeout_s, decoding);
}

}  // namespace

void set_compose_files(std::vector<std::filesystem::path> files) {
  std::lock_guard<std::mutex> lock(compose_files_lock);
  compose_files_set = std::move(files);
}

std::vector<std::filesystem::path> compose_files() {
  std::lock_guard<std::mutex> lock(compose_files_lock);
  return compose_files_set;
}

CommandResult compose(const std::vector<std::string>& given, double timeout_s, Decoding decoding) {
  const auto args = never_pulling(given);
  const auto files = compose_files();
  std::vector<std::string> full;
  if (!files.empty()) full = {"--project-directory", path_to_utf8(app_dir())};
  for (const auto& f : files) full.insert(full.end(), {"-f", path_to_utf8(f)});
  full.insert(full.end(), args.begin(), args.end());
  CommandResult r = plain_compose(full, timeout_s, decoding);
  // Compose quotes the .env line it refuses, value and all, and its error reaches traces and
  // answers: it is told by the line's number instead.
  if (r.rc != 0) {
    if (std::string problem = env_file_problem(app_dir()); !problem.empty()) r.err = problem;
  }
  return r;
}

CommandResult compose_down(double timeout_s, bool volumes) {
  if (volumes) return compose({"down", "-v", "--remove-orphans"}, timeout_s);
  return compose({"down", "--remove-orphans"}, timeout_s);
}

CommandResult compose_without_env(const std::filesystem::path& base,
                                  const std::vector<std::string>& given, double timeout_s) {
  const auto args = never_pulling(given);
  namespace fs = std::filesystem;
  // With no .env Compose refuses to load the product's project at all. It is given a project
  // folder of its own instead, with the product folder's name (so Compose names the project as
  // it would there) and an empty .env, outside the product folder: a .env there would mark the
  // product as installed.
  std::error_code ec;
  const fs::path scratch =
      fs::temp_directory_path(ec) / ("kestrune-compose-" + std::to_string(std::random_device{}()));
  const fs::path name = base.has_filename() ? base.filename() : base.parent_path().filename();
  const fs::path project = scratch / name;
  CommandResult r;
  try {
    if (ec || name.empty() || !fs::create_directories(project, ec) || ec) {
      throw std::runtime_error("cannot make a folder under " + path_to_utf8(scratch));
    }
    write_whole_file(project / ".env", "");
    std::vector<std::string> full = {"--project-directory", path_to_utf8(project), "-f",
                                     path_to_utf8(base / "docker-compose.yml")};
    if (fs::exists(base / "docker-compose.override.yml", ec)) {
      full.insert(full.end(), {"-f", path_to_utf8(base / "docker-compose.override.yml")});
    }
    full.insert(full.end(), args.begin(), args.end());
    r = plain_compose(full, timeout_s);
  } catch (const std::exception& e) {
    trace(std::string("compose: without a project folder of its own: ") + e.what());
    r = plain_compose(args, timeout_s);
  }
  fs::remove_all(scratch, ec);
  return r;
}

CommandResult clear_earlier_installation(const std::filesystem::path& base, double timeout_s) {
  return compose_without_env(base, {"down", "-v", "--remove-orphans"}, timeout_s);
}

bool listing_has_rows(const std::string& out) {
  for (const auto& raw : split_lines(out)) {
    auto line = strip_ws(raw);
    if (line.empty()) continue;
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) return true;
    // Compose before v2.21 prints the whole listing as one array.
    if (parsed.is_array() &&
        std::any_of(parsed.begin(), parsed.end(), [](const auto& r) { return r.is_object(); })) {
      return true;
    }
  }
  return false;
}

std::string failure_text(std::string_view what, const CommandResult& r) {
  std::string err(strip_ws(without_progress_lines(r.err)));
  for (char& c : err) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(what) + " failed (rc " + std::to_string(r.rc) + (err.empty() ? "" : "): ") +
         (err.empty() ? ")" : cut_keeping_cause(err, 200));
}

std::string project_name_in_config(const std::string& config_json) {
  auto parsed = nlohmann::json::parse(config_json, nullptr, /*allow_exceptions=*/false);
  auto name = parsed.is_object() ? parsed.find("name") : parsed.end();
  if (!parsed.is_object() || name == parsed.end() || !name->is_string()) return "";
  return name->get<std::string>();
}

ProjectName compose_project_name() {
  CommandResult config = compose({"config", "--format", "json"}, kComposeConfigTimeoutS);
  if (config.rc != 0) return {"", failure_text("compose config", config)};
  std::string name = project_name_in_config(config.out);
  if (name.empty()) return {"", "compose config named no project"};
  return {std::move(name), ""};
}

std::vector<std::string> images_in_config(const std::string& config_json) {
  std::vector<std::string> images;
  auto parsed = nlohmann::json::parse(config_json, nullptr, /*allow_exceptions=*/false);
  auto services = parsed.is_object() ? parsed.find("services") : parsed.end();
  if (!parsed.is_object() || services == parsed.end() || !services->is_object()) return images;
  for (const auto& [name, service] : services->items()) {
    auto image = service.is_object() ? service.find("image") : service.end();
    if (!service.is_object() || image == service.end() || !image->is_string()) continue;
    const std::string named = image->get<std::string>();
    if (!named.empty() && std::find(images.begin(), images.end(), named) == images.end()) {
      images.push_back(named);
    }
  }
  return images;
}

ImageLookup image_id(const std::string& name, double timeout_s) {
  ImageLookup found;
  found.inspect = run({"docker", "image", "inspect", "--format", "{{.Id}}", name}, timeout_s);
  if (found.inspect.rc == 0) {
    found.answered = true;
    found.id = std::string(strip_ws(found.inspect.out));
  } else {
    // What Docker says when it has nothing under the name.
    found.answered = found.inspect.err.find("No such image") != std::string::npos;
  }
  return found;
}

ComposeImages missing_compose_image() {
  const auto cause = [](std::string_view what, const CommandResult& r) {
    const std::string_view err = strip_ws(r.err);
    return err.empty() ? failure_text(what, r) : std::string(err);
  };
  CommandResult config = compose({"config", "--format", "json"}, kComposeConfigTimeoutS);
  if (config.rc != 0) return {"", cause("compose config", config)};
  for (const auto& image : images_in_config(config.out)) {
    const ImageLookup found = image_id(image);
    if (!found.answered) return {"", cause("image inspect " + image, found.inspect)};
    if (found.id.empty()) return {image, ""};
  }
  return {};
}

ProductData product_data_in_docker(const std::filesystem::path& base) {
  ProductData d;
  // The project's name as Compose makes it: from the folder's name, or `name:` in the file, or
  // COMPOSE_PROJECT_NAME.
  CommandResult config =
      compose_without_env(base, {"config", "--format", "json"}, kComposeConfigTimeoutS);
  if (config.rc != 0) {
    // Compose then cannot take anything of the project down either.
    trace("product data: " + failure_text("compose config", config));
    return d;
  }
  const std::string name = project_name_in_config(config.out);
  if (name.empty()) {
    d.error = "compose config named no project";
    return d;
  }
  CommandResult ps =
      compose_without_env(base, {"ps", "-a", "--format", "json"}, kComposePsTimeoutS);
  if (ps.rc != 0) {
    d.error = failure_text("compose ps", ps);
    return d;
  }
  if (listing_has_rows(ps.out)) {
    d.held = true;
    return d;
  }
  CommandResult volumes = run({"docker", "volume", "ls", "--filter",
                               "label=com.docker.compose.project=" + name, "--format", "{{.Name}}"},
                              kVolumeListTimeoutS);
  if (volumes.rc != 0) {
    d.error = failure_text("docker volume ls", volumes);
    return d;
  }
  d.held = !strip_ws(volumes.out).empty();
  return d;
}

namespace {

// The causes Docker names in its standard error (any letter case), Linux's and Windows's, the
// first that matches deciding; a text none of them matches reads as not running.
constexpr struct {
  std::string_view text;
  const char* state;
} kEngineErrors[] = {
    {"permission denied while trying to connect", kEngineNoAccess},
    {"access is denied", kEngineNoAccess},
    {"500 internal server error", kEngineStarting},
    {"request returned internal server error for api route", kEngineStarting},
    {"cannot connect to the docker daemon", kEngineNotRunning},
    {"the system cannot find the file specified", kEngineNotRunning},
    {"connection refused", kEngineNotRunning},
    {"failed to connect to the docker api", kEngineNotRunning},
};

// The runner's own texts for a command that could not start and one that ran out of time.
constexpr std::string_view kCannotRunPrefix = "cannot run ";
constexpr std::string_view kTimedOutPrefix = "timed out after ";

}  // namespace

std::string engine_state_of(const CommandResult& version) {
  if (version.rc == 0) {
    std::string_view out = strip_ws(version.out);
    const auto space = out.find_first_of(" \t");
    const std::string_view number = out.substr(0, space);
    const std::string os =
        space == std::string_view::npos ? "" : lower_ascii(strip_ws(out.substr(space)));
    if (number.empty()) return kEngineNotRunning;
    return os == "windows" ? kEngineWindowsContainers : kEngineRunning;
  }
  if (version.err.rfind(kCannotRunPrefix, 0) == 0) return kEngineNotInstalled;
  if (version.err.rfind(kTimedOutPrefix, 0) == 0) return kEngineNotAnswering;
  const std::string err = lower_ascii(version.err);
  for (const auto& e : kEngineErrors) {
    if (err.find(e.text) != std::string::npos) return e.state;
  }
  return kEngineNotRunning;
}

std::string engine_state() {
  return engine_state_of(
      run({"docker", "version", "--format", "{{.Server.Version}} {{.Server.Os}}"},
          kDockerEngineTimeoutS));
}

DockerCheck check_docker() {
  DockerCheck c;
  if (run({"docker", "--version"}, kDockerVersionTimeoutS).rc != 0) return c;
  if (run({"docker", "compose", "version"}, kDockerVersionTimeoutS).rc != 0) {
    c.engine = kEngineNoCompose;
    return c;
  }
  c.tool = true;
  // Both of those answer with no engine running; only the engine's own answer tells.
  c.engine = engine_state();
  return c;
}

bool docker_ok() {
  return check_docker().engine == kEngineRunning;
}

}  // namespace kestrune
