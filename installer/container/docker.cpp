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
  // Exactly three words are required, so an error sentence that merely starts with "Network" or
  // "Volume" is kept.
  if (words.size() != 3) return false;
  static constexpr std::string_view kKinds[] = {"Container", "Network", "Volume",
                                                "Image",     "Secret",  "Config"};
  if (std::find(std::begin(kKinds), std::end(kKinds), words[0]) == std::end(kKinds)) return false;
  // A status must be ASCII letters only: "Network x Creating" is progress, "Network x 404:" is
  // not.
  return std::all_of(words[2].begin(), words[2].end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

std::string without_progress_lines(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // The range takes in the newline, so kept lines are joined again with their own endings; a
    // last line without one ends at the text's end.
    end = end == std::string::npos ? err.size() : end + 1;
    std::string_view line(err.data() + start, end - start);
    // Line endings are removed only for the test: a trailing CR would stay attached to the status
    // word and fail the letters check.
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!is_progress_line(bare)) kept += line;
    start = end;
  }
  // Output made up of progress lines alone is returned whole, so a failure never loses the little
  // text it had.
  return strip_ws(kept).empty() ? err : kept;
}

namespace {

constexpr double kDockerVersionTimeoutS = 15;
constexpr double kDockerEngineTimeoutS = 15;
constexpr double kVolumeListTimeoutS = 30;
constexpr double kImageInspectTimeoutS = 30;
constexpr double kContainerInspectTimeoutS = 30;
constexpr double kImageTagTimeoutS = 30;
constexpr double kDockerLoadTimeoutS = 1800;
constexpr const char* kComposeFileName = "docker-compose.yml";
constexpr const char* kOverrideFileName = "docker-compose.override.yml";
constexpr const char* kServiceName = "kestrune";

// The time-out of each Compose command by its word: an `up` may create the container from a
// large image, a `down` waits for the product to stop.
double compose_timeout(const std::vector<std::string>& args) {
  static constexpr struct {
    std::string_view word;
    double timeout_s;
  } kTimeouts[] = {{"up", 900},   {"down", 300},   {"ps", 30},   {"logs", 30},
                    {"config", 30}, {"create", 900}, {"stop", 300}, {"start", 900}};
  for (const auto& t : kTimeouts) {
    if (!args.empty() && args[0] == t.word) return t.timeout_s;
  }
  return kRunTimeoutS;
}

// Compose pulls an image that the engine lacks unless told not to, from whatever registry
// answers to its name.
std::vector<std::string> never_pulling(std::vector<std::string> args) {
  if (!args.empty() && (args[0] == "up" || args[0] == "create")) {
    args.insert(args.begin() + 1, {"--pull", "never"});
  }
  return args;
}

// `flags` (project folder and files) before args, which say the command and so its time-out.
CommandResult plain_compose(const std::vector<std::string>& flags,
                            const std::vector<std::string>& args,
                            Decoding decoding = Decoding::strict) {
  std::vector<std::string> cmd = {"docker", "compose"};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  const auto with_never = never_pulling(args);
  cmd.insert(cmd.end(), with_never.begin(), with_never.end());
  return run(cmd, compose_timeout(args), decoding);
}

}  // namespace

ComposeProject folder_project(const std::filesystem::path& base) {
  return {base, {}, ""};
}

std::vector<std::filesystem::path> folder_compose_files(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> files = {base / kComposeFileName};
  std::error_code ec;
  if (std::filesystem::exists(base / kOverrideFileName, ec)) {
    files.push_back(base / kOverrideFileName);
  }
  return files;
}

CommandResult compose(const ComposeProject& project, const std::vector<std::string>& args,
                      Decoding decoding) {
  // Commands run in the product folder, where Compose finds the folder's own files unasked; any
  // other project is named by flags.
  std::vector<std::string> flags;
  std::error_code ec;
  const bool in_run_folder = std::filesystem::equivalent(project.folder, app_dir(), ec);
  if (!project.files.empty() || !in_run_folder) {
    flags = {"--project-directory", path_to_utf8(project.folder)};
    const auto files = project.files.empty() ? folder_compose_files(project.folder) : project.files;
    for (const auto& f : files) flags.insert(flags.end(), {"-f", path_to_utf8(f)});
  }
  CommandResult r = plain_compose(flags, args, decoding);
  // Compose quotes the .env line it refuses, value and all, and its error reaches traces and
  // answers: it is told by the line's number instead.
  if (!r.ok()) {
    if (std::string problem = env_file_problem(project.folder); !problem.empty()) r.err = problem;
  }
  return r;
}

CommandResult compose_down(const ComposeProject& project, bool volumes) {
  if (volumes) return compose(project, {"down", "-v", "--remove-orphans"});
  return compose(project, {"down", "--remove-orphans"});
}

CommandResult compose_without_env(const std::filesystem::path& base,
                                  const std::vector<std::string>& args) {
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
    std::vector<std::string> flags = {"--project-directory", path_to_utf8(project)};
    for (const auto& f : folder_compose_files(base))
      flags.insert(flags.end(), {"-f", path_to_utf8(f)});
    r = plain_compose(flags, args);
  } catch (const std::exception& e) {
    trace(std::string("compose: without a project folder of its own: ") + e.what());
    r = plain_compose({}, args);
  }
  fs::remove_all(scratch, ec);
  return r;
}

CommandResult clear_earlier_installation(const std::filesystem::path& base) {
  return compose_without_env(base, {"down", "-v", "--remove-orphans"});
}

bool listing_has_rows(const std::string& out) {
  for (const auto& raw : split_lines(out)) {
    auto line = strip_ws(raw);
    if (line.empty()) continue;
    // Text that is not JSON yields a discarded value, neither object nor array, so warnings
    // between rows are passed over. "[]" counts as no rows, "[{}]" as one.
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

std::string on_one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

namespace {

std::string error_of(const CommandResult& r) {
  return without_progress_lines(r.err);
}

}  // namespace

std::string docker_error(const CommandResult& r, std::size_t cut_chars) {
  return cut_keeping_cause(error_of(r), cut_chars);
}

std::string failure_text(std::string_view what, const CommandResult& r) {
  const std::string err = on_one_line(std::string(strip_ws(error_of(r))));
  return std::string(what) + " failed (rc " + std::to_string(r.rc) +
         (err.empty() ? ")" : "): " + cut_keeping_cause(err, 200));
}

std::string project_name_in_config(const std::string& config_json) {
  auto parsed = nlohmann::json::parse(config_json, nullptr, /*allow_exceptions=*/false);
  auto name = parsed.is_object() ? parsed.find("name") : parsed.end();
  // The string check comes before get, which would throw on a name of another type.
  if (!parsed.is_object() || name == parsed.end() || !name->is_string()) return "";
  return name->get<std::string>();
}

ProjectName compose_project_name(const ComposeProject& project) {
  CommandResult config = compose(project, {"config", "--format", "json"});
  if (!config.ok()) return {"", failure_text("compose config", config)};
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

ImageLookup image_id(const std::string& name) {
  ImageLookup found;
  found.inspect =
      run({"docker", "image", "inspect", "--format", "{{.Id}}", name}, kImageInspectTimeoutS);
  if (found.inspect.ok()) {
    found.answered = true;
    found.id = std::string(strip_ws(found.inspect.out));
  } else if (found.inspect.failure == CommandFailure::none) {
    // What Docker says when it has nothing under the name.
    found.answered = found.inspect.err.find("No such image") != std::string::npos;
  }
  return found;
}

ComposeImages missing_compose_image(const ComposeProject& project) {
  // Docker's own words when it gave some, else which command failed and how.
  const auto cause = [](std::string_view what, const CommandResult& r) {
    const std::string err(strip_ws(docker_error(r, 200)));
    return err.empty() ? failure_text(what, r) : err;
  };
  CommandResult config = compose(project, {"config", "--format", "json"});
  if (!config.ok()) return {"", cause("compose config", config)};
  for (const auto& image : images_in_config(config.out)) {
    const ImageLookup found = image_id(image);
    if (!found.answered) return {"", cause("image inspect " + image, found.inspect)};
    if (found.id.empty()) return {image, ""};
  }
  return {};
}

RunningImage running_image(const ComposeProject& project) {
  RunningImage image;
  image.ps = compose(project, {"ps", "-a", "-q", kServiceName});
  if (!image.ps.ok()) return image;
  for (const auto& line : split_lines(image.ps.out)) {
    if (!strip_ws(line).empty()) {
      image.container = std::string(strip_ws(line));
      break;
    }
  }
  if (image.container.empty()) {
    image.answered = true;
    return image;
  }
  image.inspect =
      run({"docker", "inspect", "--format", "{{.Image}} {{.Config.Image}}", image.container},
          kContainerInspectTimeoutS);
  if (!image.inspect.ok()) return image;
  image.answered = true;
  // "ID NAME": split before trimming, so that an empty ID is not taken for the name.
  const std::string_view out = image.inspect.out;
  const auto space = out.find(' ');
  image.id = std::string(strip_ws(out.substr(0, space)));
  if (space != std::string_view::npos) image.name = std::string(strip_ws(out.substr(space + 1)));
  return image;
}

CommandResult tag_image(const std::string& id, const std::string& tag) {
  return run({"docker", "tag", id, tag}, kImageTagTimeoutS);
}

CommandResult untag_image(const std::string& tag) {
  return run({"docker", "image", "rm", "--no-prune", tag}, kImageTagTimeoutS);
}

namespace {

constexpr const char* kHealthFormat =
    "{\"State\":{{json .State}},\"RestartCount\":{{.RestartCount}},"
    "\"Healthcheck\":{{json .Config.Healthcheck}}}";

// A duration of Docker's (nanoseconds); `fallback` for none or zero, as Docker takes it.
double seconds_or(const nlohmann::json& j, const char* key, double fallback) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number() || it->get<double>() <= 0) return fallback;
  return it->get<double>() / 1e9;
}

}  // namespace

ContainerHealth container_health_from(std::string_view answer) {
  ContainerHealth h;
  const auto j = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return h;
  const auto state = j.find("State");
  if (state == j.end() || !state->is_object()) return h;
  const auto text = [](const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  h.status = text(*state, "Status");
  h.started_at = text(*state, "StartedAt");
  if (auto c = state->find("ExitCode"); c != state->end() && c->is_number_integer()) {
    h.exit_code = c->get<int>();
  }
  if (auto r = j.find("RestartCount"); r != j.end() && r->is_number_integer()) {
    h.restarts = r->get<long long>();
  }
  const auto check = j.find("Healthcheck");
  if (check != j.end() && check->is_object()) {
    const auto test = check->find("Test");
    const bool none = test != check->end() && test->is_array() && !test->empty() &&
                      (*test)[0].is_string() && (*test)[0].get<std::string>() == "NONE";
    h.has_check = !none && test != check->end() && test->is_array() && !test->empty();
    h.interval_s = seconds_or(*check, "Interval", 30);
    h.timeout_s = seconds_or(*check, "Timeout", 30);
    h.start_period_s = seconds_or(*check, "StartPeriod", 0);
    if (auto r = check->find("Retries"); r != check->end() && r->is_number_integer() &&
                                         r->get<int>() > 0) {
      h.retries = r->get<int>();
    }
  }
  if (auto health = state->find("Health"); h.has_check && health != state->end() &&
                                           health->is_object()) {
    h.health = text(*health, "Status");
    if (auto log = health->find("Log"); log != health->end() && log->is_array() && !log->empty() &&
                                        log->back().is_object()) {
      h.last_output = std::string(strip_ws(on_one_line(text(log->back(), "Output"))));
    }
  }
  h.answered = !h.status.empty();
  return h;
}

ContainerHealth container_health(const std::string& container) {
  CommandResult r = run({"docker", "inspect", "--type", "container", "--format", kHealthFormat,
                         container},
                        kContainerInspectTimeoutS);
  ContainerHealth h = r.ok() ? container_health_from(r.out) : ContainerHealth{};
  h.inspect = std::move(r);
  return h;
}

CommandResult load_image_archives(const std::vector<std::filesystem::path>& archives,
                                  const std::function<void(const std::string&)>& progress) {
  CommandResult r{0, "", "", CommandFailure::none};
  for (std::size_t i = 0; i < archives.size(); ++i) {
    progress("Loading image " + std::to_string(i + 1) + " of " + std::to_string(archives.size()) +
             " (" + path_to_utf8(archives[i].filename()) + ")...");
    r = run({"docker", "load", "-i", path_to_utf8(archives[i])}, kDockerLoadTimeoutS);
    if (!r.ok()) break;
  }
  return r;
}

ProductData product_data_in_docker(const std::filesystem::path& base) {
  ProductData d;
  // The project's name as Compose makes it: from the folder's name, or `name:` in the file, or
  // COMPOSE_PROJECT_NAME.
  CommandResult config = compose_without_env(base, {"config", "--format", "json"});
  if (!config.ok()) {
    // Nothing counts as held: what Compose cannot read, it cannot take down either.
    trace("product data: " + failure_text("compose config", config));
    return d;
  }
  const std::string name = project_name_in_config(config.out);
  if (name.empty()) {
    d.error = "compose config named no project";
    return d;
  }
  CommandResult ps = compose_without_env(base, {"ps", "-a", "--format", "json"});
  if (!ps.ok()) {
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
  if (!volumes.ok()) {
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
  // Must be written in lower case, since it is searched for in lowered text. Row order matters: a
  // message holding both "failed to connect to the docker api" and "access is denied" reads as
  // no-access.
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

}  // namespace

std::string engine_state_of(const CommandResult& version) {
  if (version.failure == CommandFailure::not_started) return kEngineNotInstalled;
  if (version.failure == CommandFailure::timed_out) return kEngineNotAnswering;
  if (version.ok()) {
    std::string_view out = strip_ws(version.out);
    const auto space = out.find_first_of(" \t");
    const std::string_view number = out.substr(0, space);
    const std::string os =
        space == std::string_view::npos ? "" : lower_ascii(strip_ws(out.substr(space)));
    if (number.empty()) return kEngineNotRunning;
    return os == "windows" ? kEngineWindowsContainers : kEngineRunning;
  }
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
  if (!run({"docker", "--version"}, kDockerVersionTimeoutS).ok()) return c;
  if (!run({"docker", "compose", "version"}, kDockerVersionTimeoutS).ok()) {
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
