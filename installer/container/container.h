// Container control: the docker commands, the environment file and the product address,
// and the service state with its status snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"

namespace kestrune {

// --- Docker commands ---
// Each docker command the app runs has one time-out, in docker.cpp.

// The product's Compose project: the folder Compose runs in, with its .env, and the compose files
// it is given. A value: each command is given the project it is for.
struct ComposeProject {
  std::filesystem::path folder;
  // None for the folder's own (docker-compose.yml and its override when there is one); else
  // these files, with `folder` as Compose's project folder, so that the project keeps its name
  // and .env.
  std::vector<std::filesystem::path> files;
  // Compose's name for the project once asked (compose_project_name); commands do not pass it,
  // as Compose makes the same from the folder, `name:` or COMPOSE_PROJECT_NAME.
  std::string name;
  bool operator==(const ComposeProject&) const = default;
};
// The product folder's own project.
ComposeProject folder_project(const std::filesystem::path& base);
// The product folder's own compose files: docker-compose.yml and its override when there is one.
std::vector<std::filesystem::path> folder_compose_files(const std::filesystem::path& base);

// "docker" "compose" followed by args, for `project`, with the time-out of the command named by
// args[0]. An "up" or "create" is told "--pull" "never" right after its word: the product's
// images come from its folder only, never from a registry under the same name. When it fails and
// Compose refuses the folder's .env, err is env_file_problem's text instead of Compose's.
CommandResult compose(const ComposeProject& project, const std::vector<std::string>& args,
                      Decoding decoding = Decoding::strict);
// "docker" "compose" "down" ["-v"] "--remove-orphans".
CommandResult compose_down(const ComposeProject& project, bool volumes = false);
// "docker" "compose" followed by args for the product in `base` as if run there, also when base
// holds no .env (which its service names as env_file): Compose is given a project folder of its
// own, with base's name and an empty .env.
CommandResult compose_without_env(const std::filesystem::path& base,
                                  const std::vector<std::string>& args);
// Takes down the containers, networks and volumes of an earlier installation of the product in
// `base` ("down" "-v" "--remove-orphans"), also when base holds no .env yet.
CommandResult clear_earlier_installation(const std::filesystem::path& base);
struct ProductData {
  bool held = false;  // Docker holds containers (also exited ones) or volumes of the project
  std::string error;  // why Docker could not tell; "" when it could
};
// What Docker holds of the product's Compose project in `base`, asked without base's .env. When
// Compose cannot read the project at all, nothing is held and there is no error: it could not
// take anything down either.
ProductData product_data_in_docker(const std::filesystem::path& base);
// The project's name in the JSON text of `compose config --format json`; "" when it names none.
std::string project_name_in_config(const std::string& config_json);
struct ProjectName {
  std::string name;   // "" when Compose could not tell
  std::string error;  // why, in one line
};
// The name Compose gives the project (the folder's name as Compose makes it, `name:` in the
// compose file, or COMPOSE_PROJECT_NAME in .env), asked with `compose config`.
ProjectName compose_project_name(const ComposeProject& project);
// The images that the services of `compose config --format json` text name, each once, in the
// order given; none when it names none or is not such a text.
std::vector<std::string> images_in_config(const std::string& config_json);
struct ImageLookup {
  bool answered = false;  // the engine said what it holds under the name, maybe nothing
  std::string id;         // "" when it holds nothing under the name
  CommandResult inspect;  // docker's answer, for the cause when it could not tell
};
// What the engine holds under an image name (`docker image inspect --format {{.Id}} NAME`).
ImageLookup image_id(const std::string& name);
struct ComposeImages {
  std::string missing;  // the first image the compose files name that the engine lacks; "" none
  std::string error;    // why Docker could not tell, within 200 characters; "" when it could
};
// Whether the engine holds every image that the project's compose files name (`compose config`,
// then `image inspect` for each), so that starting them needs nothing from a registry.
ComposeImages missing_compose_image(const ComposeProject& project);
struct RunningImage {
  bool answered = false;  // Docker told; when not, `ps` or `inspect` holds why
  std::string container;  // "" when the project has no container for the service
  std::string id;         // the ID of the image the container was made from
  std::string name;       // the image name it was made from
  CommandResult ps;       // Compose's answer for the container
  CommandResult inspect;  // docker's answer for its image, when there is a container
};
// The image of the product service's container, running or not (`compose ps -a -q`, then
// `docker inspect`).
RunningImage running_image(const ComposeProject& project);
// "docker" "tag" ID TAG.
CommandResult tag_image(const std::string& id, const std::string& tag);
// Removes the tag alone (`docker image rm --no-prune TAG`): the image stays while another tag
// or a container holds it.
CommandResult untag_image(const std::string& tag);
// What Docker says of a container while the app waits for it to be well.
struct ContainerHealth {
  bool answered = false;  // Docker told; when not, `inspect` holds why
  std::string status;     // "created", "running", "restarting", "exited", "dead", ...
  int exit_code = 0;
  std::string started_at;
  long long restarts = 0;
  bool has_check = false;    // a health check that runs (a test of ["NONE"] is none)
  std::string health;        // "starting", "healthy" or "unhealthy"; "" without a check
  std::string last_output;   // the health check's last output, on one line
  // The check's timings in seconds, Docker's defaults where it gives none.
  double interval_s = 30, timeout_s = 30, start_period_s = 0;
  int retries = 3;
  CommandResult inspect;
};
// `docker inspect` of `container` for its state, restarts and health check.
ContainerHealth container_health(const std::string& container);
// The same from inspect's answer to container_health's format; answered false when it is not one.
ContainerHealth container_health_from(std::string_view answer);
// Loads each archive into the engine in order (`docker load -i`), telling `progress` "Loading
// image I of N (NAME)..." before each. The result of the first that fails, else of the last.
CommandResult load_image_archives(const std::vector<std::filesystem::path>& archives,
                                  const std::function<void(const std::string&)>& progress);
// --- The service container's mounts, copied to and from files ---

struct ContainerMount {
  std::string type;         // "bind" or "volume"
  std::string name;         // a volume's name; "" for a bind
  std::string source;       // a bind's folder on the host, or where the engine keeps a volume
  std::string destination;  // where the container sees it: an absolute path
};
struct ContainerFacts {
  bool answered = false;  // Docker told; when not, `inspect` holds why
  bool running = false;
  std::vector<ContainerMount> mounts;
  CommandResult inspect;
};
// Whether a container runs, and its mounts (`docker inspect`).
ContainerFacts container_facts(const std::string& container);
// A size as Docker writes it ("0B", "1.99MB", "2.4GB": decimal units), in bytes.
std::optional<std::uint64_t> size_from_docker_text(std::string_view text);
struct VolumeSizes {
  bool answered = false;
  std::map<std::string, std::uint64_t> bytes;  // by volume name
  CommandResult answer;
};
// The size of each named volume, as `docker system df -v` estimates it.
VolumeSizes volume_sizes();
// `docker cp -a CONTAINER:PATH -`: the tar stream of PATH, owners kept, appended to `file`.
CommandResult copy_out_of_container(const std::string& container, const std::string& path,
                                    const std::filesystem::path& file);
// `docker cp -a - CONTAINER:PATH`: the tar stream in `region` unpacked into PATH.
CommandResult copy_into_container(const std::string& container, const std::string& path,
                                  const FileRegion& region);
// `docker rm -f CONTAINER`.
CommandResult remove_container(const std::string& container);
// Removes the named volume and makes it again, empty, with the same labels. No container may
// use it.
CommandResult recreate_volume(const std::string& name);
// Creates (does not start) a container of `image` that mounts `volume` at `destination` without
// Docker's copy of the image's files into it; its ID in `container`.
CommandResult volume_filler(const std::string& image, const std::string& volume,
                            const std::string& destination, std::string& container);

// Whether a `compose ps --format json` listing holds any row.
bool listing_has_rows(const std::string& out);
// The engine's state in the words the set-up page, the status page and the snapshot use.
inline constexpr const char* kEngineRunning = "running";
inline constexpr const char* kEngineNotInstalled = "not-installed";
inline constexpr const char* kEngineNoCompose = "no-compose";
inline constexpr const char* kEngineNotRunning = "not-running";
inline constexpr const char* kEngineStarting = "starting";
inline constexpr const char* kEngineNoAccess = "no-access";
inline constexpr const char* kEngineWindowsContainers = "windows-containers";
inline constexpr const char* kEngineNotAnswering = "not-answering";
// What the answer to `docker version --format "{{.Server.Version}} {{.Server.Os}}"` says of the
// engine: running, windows-containers (a server OS "windows"), not-installed (docker could not
// be started), not-answering (it ran past its time-out), no-access, starting, else not-running,
// also for an error text it does not know. Docker tells the cause only in its standard error.
std::string engine_state_of(const CommandResult& version);
// Asks the engine for its version and OS, in engine_state_of's words.
std::string engine_state();
struct DockerCheck {
  bool tool = false;                         // the docker program and its Compose plugin answer
  std::string engine = kEngineNotInstalled;  // one of the kEngine words
};
// Asks the docker program, its Compose plugin and then the engine for their versions; the engine
// is asked only when the first two answer.
DockerCheck check_docker();
// Whether the docker program, its Compose plugin and the engine all answer, and the engine runs
// Linux containers.
bool docker_ok();

// Docker's error text without Compose's progress lines (" Network x  Creating", " Container x
// Starting", ...), which come before the error itself; the whole text when nothing else is left.
std::string without_progress_lines(const std::string& err);
// The error of a docker command's result as it is told: its standard error without Compose's
// progress lines, within `cut_chars` characters with its cause kept (cut_keeping_cause).
std::string docker_error(const CommandResult& r, std::size_t cut_chars);
// "WHAT failed (rc N): ERROR" in one line, for traces: docker_error within 200 characters.
std::string failure_text(std::string_view what, const CommandResult& r);
// `text` with each line ending made a space, for a trace line.
std::string on_one_line(std::string text);

// --- Environment file ---

inline constexpr int HOST_PORT = 5009;

using EnvUpdates = std::vector<std::pair<std::string, std::string>>;

// A variable's value in the environment Compose runs in; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// .env text as Docker Compose reads it: every entry, or the line (from 1) of the entry for which
// Compose refuses the whole file, and then no entry.
struct EnvReading {
  std::map<std::string, std::string> entries;
  int refused_line = 0;  // 0: Compose reads the file
};
EnvReading env_reading_from_text(std::string_view text, const EnvLookup& lookup);
// Every entry of .env text as Docker Compose reads it (the last assignment of a key wins;
// variables are looked up first in `lookup`, then in the entries before); nullopt where
// Compose refuses the file.
std::optional<std::map<std::string, std::string>> env_entries_from_text(std::string_view text,
                                                                        const EnvLookup& lookup);
// The value of key in .env text as Compose reads it with this process's environment, or "" when
// there is no such entry or Compose would refuse the file.
std::string env_value_from_text(std::string_view text, const std::string& key);
// .env text with every key of updates set (replaced in place on each of its KEY= lines, else
// appended in order, and appended once more when another line would still win in Compose's
// reading); every other line kept. nullopt when the text is not valid UTF-8.
std::optional<std::string> env_text_with(std::string_view text, const EnvUpdates& updates);
// The value of key in base/.env, or "" when the file or the entry is missing or unreadable.
std::string env_value_in(const std::filesystem::path& base, const std::string& key);
// What the user is told when Compose refuses base/.env: that it is not valid, and at which line
// (never what the line holds: .env holds secrets). "" when the file is missing, unreadable or
// one Compose reads.
std::string env_file_problem(const std::filesystem::path& base);
// Rewrites base/.env so that each key of updates has its value; other lines stay as they are.
// Throws, leaving the file untouched, when it cannot be read or written.
void env_set(const std::filesystem::path& base, const EnvUpdates& updates);
// "http" when TLS_DISABLE in the product folder's .env is exactly "1", else "https".
std::string app_scheme();
// The product's address, e.g. https://localhost:5009.
std::string app_url();
std::string url_for_scheme(const std::string& scheme);

// --- Service state and status snapshot ---

struct StatusSnapshot {
  std::string state;
  std::string scheme;
  std::string url;
  std::string version;
  std::string engine = kEngineNotRunning;  // the engine's state at the refresher's last pass
};

// The product service's state from a `compose ps --format json` listing; throws on a listing
// it cannot rely on (a non-object before the product's row, a State or Health that is neither
// text nor empty).
std::string state_from_listing(const std::string& out);
struct ServiceState {
  std::string state;
  std::string error;  // why `compose ps` failed, in one line; "" when it answered
};
// Asks Compose: "running", "starting", "stopped" or Compose's own word; "stopped" with the error
// when `compose ps` fails.
ServiceState service_state(const ComposeProject& project);
// Makes `project` the one the refresher asks Compose about from its next pass, and the one the
// next docker events child is started for (a child already running goes on following the project
// name it was started with). Told by whatever changes which compose files run the product (the
// start-up, an installation, Stop, Restart, an update, a way back). Any thread.
void publish_compose_project(ComposeProject project);
// The project last published; the product folder's own before any.
ComposeProject published_compose_project();
// Starts the background refresher once per process; later calls do nothing. Beside it, one
// `docker events` child for the product's containers is followed: each event asks for a pass,
// and with none the refresher asks every 30 s; when docker events cannot start or ends, it asks
// every 3 s and starts docker events again 30 s later.
void start_states_refresher();
// Asks the refresher for a pass now instead of after its pause; never blocks on Docker. Requests
// that come while a pass runs share one further pass. Returns the number of the pass that
// answers this request, for wait_for_states_pass.
std::uint64_t request_states_refresh();
// Waits up to timeout_s until pass `pass` has written the snapshot; false on time-out, and at
// once when the refresher has not been started.
bool wait_for_states_pass(std::uint64_t pass, double timeout_s);
// Sets what the refresher calls after a pass that changed the service's state or the engine's
// answer, and only then: on the refresher's thread, with no lock held. One at a time; the last
// set is called.
void on_states_change(std::function<void()> changed);
// The refresher's latest state with the product address and version; never blocks on Docker.
StatusSnapshot cached_states();
std::string snapshot_json(const StatusSnapshot& s);

}  // namespace kestrune
