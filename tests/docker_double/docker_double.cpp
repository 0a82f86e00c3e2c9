// A stand-in for the docker program, for tests: it answers the commands the control app issues
// the way Docker and Compose v2 do, keeps its state in the folder named by KESTRUNE_DOCKER_STATE,
// and records every call in calls.jsonl there.
//
// State folder:
//   container.json       {"state": "running", "health": "", "image": "sha256:..."}; missing when
//                        there is no container; "compose up" sets "image" to the ID that
//                        kestrune/server:latest names in image-ids.json, when it names one;
//                        "compose stop" makes it "exited", "compose start" "running", and
//                        "compose create --pull never" makes one "created" when there is none.
//                        Optional keys: "exit_code" (0), "restarts" (0) and "started_at" (the
//                        UTC time "compose up" and "compose start" set; a fixed one without).
//                        "health" "" is a container without a health check; any other value
//                        ("starting", "healthy", "unhealthy") is its check's status.
//                        "compose up" makes a container that is well at once: "running",
//                        "health" "healthy", code 0, no restarts, unless compose-up.json's
//                        "image_runs" says otherwise for the image it runs:
//                        {"image_runs": {"sha256:...": {"state": "exited", "exit_code": 3}}}
//                        (keys of container.json, over those defaults), so that a new version
//                        can fail its start while the one put back after it starts well.
//                        "inspect --type container --format '{"State":{{json .State}},
//                        "RestartCount":{{.RestartCount}},"Healthcheck":{{json
//                        .Config.Healthcheck}}}' ID" answers from it: a Health object and a
//                        health check (1 s interval, 2 s time-out, 2 retries) while "health"
//                        is not "", a null Healthcheck and no Health while it is
//   images.txt           one line per archive loaded
//   untagged.txt         the IDs of images whose last tag went (the engine still holds them)
//   image-ids.json       {"TAG": "sha256:..."}: the images the engine holds; "load -i" adds the
//                        tags of the archive's manifest.json, "image inspect --format {{.Id}}
//                        NAME" answers from it (NAME a tag, or an ID, with or without
//                        "sha256:"), "tag ID TAG" and "image rm --no-prune TAG" move and take
//                        off tags, and "inspect --format {{.Image}} ID" gives the
//                        container's (container.json's "image", else that of
//                        kestrune/server:latest); "compose ps -q" lists the container's ID
//   volumes-removed      present once "compose down -v" has run
//   volumes.txt          one volume name per line: "PROJECT_data" and the volumes of the service's
//                        mounts, made by "compose up" and "compose create", removed by "compose
//                        down -v"; listed by "volume ls --filter label=com.docker.compose.project=
//                        PROJECT --format {{.Name}}", sized by "system df -v --format
//                        '{{json .Volumes}}'", made by "volume create [--label K=V]... NAME" and
//                        removed by "volume rm NAME" (refused while a container mounts it)
//   volume-labels.json   {"NAME": {"K": "V"}}: each volume's labels, Compose's own for those it
//                        makes; "volume inspect --format '{{json .Labels}}' NAME" answers from it
//   mounts.json          the service container's mounts, as "inspect --format '{{json
//                        .State.Running}} {{json .Mounts}}' ID" gives them (Docker's .Mounts
//                        objects); without it, the folder's data/ bound at /data and the volume
//                        PROJECT_state at /state, PROJECT made of the working folder
//   fillers.json         {"ID": {"image", "mounts", "nocopy"}}: containers "create --mount
//                        type=volume,source=V,target=T[,volume-nocopy] IMAGE" made (it prints the
//                        ID; the image must be one the engine holds), removed by "rm -f ID";
//                        "rm -f ID" of the service's container removes container.json
//   cp-out/NAME.tar      the bytes "cp [-a] CONTAINER:PATH -" writes on stdout, NAME being PATH's
//                        last name; when missing, cp-out.tar's, and when that is missing too,
//                        a tar of NAME/ and NAME/from-the-double.txt, written to cp-out/NAME.tar
//                        first; the behaviour's "stdout_file" names another file (relative: in
//                        the state folder); "stdout_limit" writes only that many of them (a cp
//                        told to fail writes none unless it is given)
//   cp-in-N.tar          what "cp [-a] - CONTAINER:PATH" read on stdin, N counting the calls from
//                        1; the container must be there (container.json, or a filler) and named
//                        by its ID, the ID's first 12 digits or (the service's)
//                        kestrune-kestrune-1, else "No such container". Nothing is unpacked.
//   calls.jsonl          one JSON object per call: argv, cwd, fds (open descriptors above 2), pid
//   behave/NAME.json     how to answer command NAME (version, engine, compose-version,
//                        compose-ps, compose-up, compose-down, compose-logs, compose-config,
//                        compose-stop, compose-start, compose-create, inspect, system, rm,
//                        create, load, cp; volume-ls, volume-inspect, volume-rm and
//                        volume-create, each else volume.json) instead of the default:
//                        {"rc": 1, "stderr": "...", "stdout": "...", "sleep_s": 2.5,
//                         "hang": true, "invalid_bytes": true, "ps_array": true}
//                        {"when_exists": "NAME"} holds the command, once its call is recorded,
//                        until the file NAME is in the state folder (a test's release of it):
//                        it adds its pid to held/NAME first, so that a test knows the command
//                        is held, and keeps waiting/PID while it waits,
//                        and after 120 s without NAME it fails (rc 125) with a message, so that
//                        a test that never releases it ends. Then it answers as the rest of the
//                        file says ("sleep_s" counts from the release).
//                        "times": N makes the file govern the first N calls of the command
//                        only (counted in behave/NAME.used); later ones answer normally, so
//                        that a new version's start can fail and the start after it succeed.
//                        A "compose up" told to fail (an "rc" other than 0) makes the volume
//                        and leaves the container as it was: no failed start reads as running.
//                        "stdout" replaces the normal output; "ps_array" prints the listing
//                        as one JSON array; "invalid_bytes" adds bytes that no encoding in use
//                        here defines. "stdout_bytes" and "stderr_bytes", arrays of byte values,
//                        replace an output with bytes that JSON text cannot carry.
//   behave/events.json   docker events, which has no answer without it (an unknown command):
//                        {"sleep_s": 2, "when_exists": "go", "stdout": "...", "lines": [...],
//                         "stderr": "...", "hang": true, "exit_after_s": 5, "rc": 0}
//                        after "sleep_s", and once the file "when_exists" is in the state folder
//                        (writing held/NAME while it waits, as other commands do),
//                        writes "stdout" and then each of "lines" with a line feed, all at once;
//                        then, with "hang" or "exit_after_s", stays open as the real stream does
//                        between events, until "exit_after_s" seconds from its start (90 with
//                        "hang" alone); then ends with "rc" (0 unless given). The lines are
//                        the events of one container, of Compose project "project" (the name
//                        the double makes of the working folder unless given) made in folder
//                        "working_dir" (the working folder unless given): a label filter of
//                        the command for another project or folder leaves them out.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "setup/setup.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Paths from and to UTF-8 text, whatever the system's narrow encoding.
fs::path from_utf8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}
std::string to_utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path state_dir() {
  const char* dir = std::getenv("KESTRUNE_DOCKER_STATE");
  return dir ? fs::path(dir) : fs::current_path() / ".docker-double";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void append_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

json read_json(const fs::path& p, json fallback) {
  std::string text = read_text(p);
  if (text.empty()) return fallback;
  return json::parse(text, nullptr, false);
}

// Descriptors above 2 that the caller let this process inherit (none are looked for on Windows,
// where the runner passes an explicit handle list).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
#ifndef _WIN32
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(d);
#endif
  return fds;
}

long own_pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

void record_call(const std::vector<std::string>& args) {
  json call = {{"argv", args},
               {"cwd", to_utf8(fs::current_path())},
               {"fds", open_descriptors()},
               {"pid", own_pid()}};
  append_text(state_dir() / "calls.jsonl", call.dump() + "\n");
}

std::string container_listing(bool as_array) {
  json c = read_json(state_dir() / "container.json", nullptr);
  if (!c.is_object()) return as_array ? "[]\n" : "";
  json row = {{"Name", "kestrune-kestrune-1"},
              {"Service", "kestrune"},
              {"Image", "kestrune/server:latest"},
              {"Project", to_utf8(fs::current_path().filename())},
              {"State", c.value("state", "running")},
              {"Health", c.value("health", "")},
              {"Publishers", json::array({{{"URL", "0.0.0.0"},
                                           {"TargetPort", 5009},
                                           {"PublishedPort", 5009},
                                           {"Protocol", "tcp"}}})}};
  return (as_array ? json::array({row}) : row).dump() + "\n";
}

struct Answer {
  int rc = 0;
  std::string out, err;
};

constexpr const char* kContainerId =
    "c0ffee0123456789c0ffee0123456789c0ffee0123456789c0ffee0123456789";

json image_ids() {
  json ids = read_json(state_dir() / "image-ids.json", json::object());
  return ids.is_object() ? ids : json::object();
}

// The tags from now on; an image that loses its last tag stays in the engine, untagged, as
// Docker keeps it until it is pruned.
void write_image_ids(const json& ids) {
  std::string untagged;
  const json before = image_ids();
  for (const auto& [tag, id] : before.items()) {
    bool named = false;
    for (const auto& [t, other] : ids.items()) named = named || other == id;
    if (!named && id.is_string()) untagged += id.get<std::string>() + "\n";
  }
  if (!untagged.empty()) append_text(state_dir() / "untagged.txt", untagged);
  const fs::path part = state_dir() / "image-ids.json.part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << ids.dump();
  fs::rename(part, state_dir() / "image-ids.json");
}

// The whole ID of the image `name` names as an ID (with or without "sha256:"), tagged or not;
// "" when the engine holds none.
std::string held_image(const std::string& name) {
  const auto is = [&name](const std::string& id) { return id == name || id == "sha256:" + name; };
  const json ids = image_ids();
  for (const auto& [tag, id] : ids.items()) {
    if (id.is_string() && is(id.get<std::string>())) return id.get<std::string>();
  }
  std::istringstream in(read_text(state_dir() / "untagged.txt"));
  for (std::string id; std::getline(in, id);) {
    if (is(id)) return id;
  }
  return "";
}

// docker load -i: the tags of the archive's manifest now name its images.
Answer load(const std::string& archive) {
  if (!fs::is_regular_file(from_utf8(archive))) {
    return {1, "", "open " + archive + ": no such file or directory\n"};
  }
  append_text(state_dir() / "images.txt", archive + "\n");
  std::string out;
  if (auto images = kestrune::archive_images(from_utf8(archive))) {
    json ids = image_ids();
    for (const auto& image : *images) {
      for (const auto& tag : image.tags) {
        ids[tag] = image.id;
        out += "Loaded image: " + tag + "\n";
      }
    }
    write_image_ids(ids);
  }
  return {0, out.empty() ? "Loaded image: kestrune/server:latest\n" : out, ""};
}

// The project name Compose makes of a folder's name: lower case, only a-z 0-9 _ -.
std::string project_name(const fs::path& folder) {
  std::string name;
  for (char c : to_utf8(folder.filename())) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-') name += l;
  }
  return name;
}

std::vector<std::string> volumes() {
  std::vector<std::string> names;
  std::istringstream in(read_text(state_dir() / "volumes.txt"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// Replaces a file whole, so that a reader never sees half of it.
void write_whole(const fs::path& p, const std::string& text) {
  fs::path part = p;
  part += ".part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
  fs::rename(part, p);
}

void write_json(const fs::path& p, const json& j) {
  write_whole(p, j.dump());
}

void add_volume(const std::string& name, const json& labels) {
  const auto made = volumes();
  if (std::find(made.begin(), made.end(), name) != made.end()) return;
  append_text(state_dir() / "volumes.txt", name + "\n");
  json all = read_json(state_dir() / "volume-labels.json", json::object());
  if (!all.is_object()) all = json::object();
  if (labels.is_object() && !labels.empty()) all[name] = labels;
  write_json(state_dir() / "volume-labels.json", all);
}

json volume_mount(const std::string& name, const std::string& destination) {
  return {{"Type", "volume"},
          {"Name", name},
          {"Source", "/var/lib/docker/volumes/" + name + "/_data"},
          {"Destination", destination},
          {"Driver", "local"},
          {"Mode", "z"},
          {"RW", true},
          {"Propagation", ""}};
}

// The service container's mounts: mounts.json's, else what the product's compose file gives it,
// its folder's data/ and a volume of the project.
json service_mounts(const fs::path& folder) {
  json given = read_json(state_dir() / "mounts.json", nullptr);
  if (given.is_array()) return given;
  return json::array({{{"Type", "bind"},
                       {"Source", to_utf8(folder / "data")},
                       {"Destination", "/data"},
                       {"Mode", ""},
                       {"RW", true},
                       {"Propagation", "rprivate"}},
                      volume_mount(project_name(folder) + "_state", "/state")});
}

// The volumes Compose makes for a project before its container: PROJECT_data, and those the
// service mounts, with Compose's labels.
void make_project_volumes(const fs::path& folder, const std::string& project) {
  std::vector<std::string> names = {project + "_data"};
  for (const auto& m : service_mounts(folder)) {
    if (m.value("Type", "") == "volume") names.push_back(m.value("Name", ""));
  }
  for (const auto& name : names) {
    if (name.empty()) continue;
    const std::string prefix = project + "_";
    add_volume(name, {{"com.docker.compose.project", project},
                      {"com.docker.compose.version", "2.36.2"},
                      {"com.docker.compose.volume",
                       name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name}});
  }
}

json fillers() {
  json f = read_json(state_dir() / "fillers.json", json::object());
  return f.is_object() ? f : json::object();
}

// The ID of the container `name` names, as docker takes it: its whole ID or its first 12 digits,
// and the service's container by its name too; "" when there is no such container.
std::string container_id(const std::string& name) {
  const std::string id = kContainerId;
  if ((name == id || name == id.substr(0, 12) || name == "kestrune-kestrune-1") &&
      read_json(state_dir() / "container.json", nullptr).is_object()) {
    return id;
  }
  const json made = fillers();
  for (const auto& [filler, _] : made.items()) {
    if (name.size() >= 12 && filler.rfind(name, 0) == 0) return filler;
  }
  return "";
}

// The mounts of container `id`, and whether it runs.
std::pair<bool, json> container_mounts(const std::string& id) {
  if (id == kContainerId) {
    const std::string state =
        read_json(state_dir() / "container.json", json::object()).value("state", "running");
    const bool runs = state == "running" || state == "paused" || state == "restarting";
    return {runs, service_mounts(fs::current_path())};
  }
  return {false, fillers()[id].value("mounts", json::array())};
}

// The IDs of the containers that mount volume `name`.
std::vector<std::string> volume_users(const std::string& name) {
  std::vector<std::string> users;
  const auto uses = [&name](const json& mounts) {
    return std::any_of(mounts.begin(), mounts.end(), [&name](const json& m) {
      return m.value("Type", "") == "volume" && m.value("Name", "") == name;
    });
  };
  if (read_json(state_dir() / "container.json", nullptr).is_object() &&
      uses(service_mounts(fs::current_path()))) {
    users.push_back(kContainerId);
  }
  const json made = fillers();
  for (const auto& [id, f] : made.items()) {
    if (uses(f.value("mounts", json::array()))) users.push_back(id);
  }
  return users;
}

Answer inspect(const std::vector<std::string>& a) {
  const bool image = a[0] == "image";
  const std::size_t at = image ? 1 : 0;
  if (a.size() != at + 4 || a[at] != "inspect" || a[at + 1] != "--format") {
    return {1, "", "unknown inspect command\n"};
  }
  const json ids = image_ids();
  const std::string& what = a[at + 3];
  if (image && a[at + 2] == "{{.Id}}") {
    if (ids.contains(what) && ids[what].is_string())
      return {0, ids[what].get<std::string>() + "\n", ""};
    if (const std::string id = held_image(what); !id.empty()) return {0, id + "\n", ""};
    return {1, "", "Error response from daemon: No such image: " + what + "\n"};
  }
  if (image) return {1, "", "unknown inspect format\n"};
  // A container by its whole ID, as the app names it.
  const std::string id = what.size() == 64 ? container_id(what) : "";
  if (id.empty()) return {1, "", "Error response from daemon: No such object: " + what + "\n"};
  if (a[at + 2] == "{{.Image}}") {
    std::string image_id;
    if (id == kContainerId) {
      image_id = read_json(state_dir() / "container.json", json::object()).value("image", "");
      if (image_id.empty()) image_id = ids.value("kestrune/server:latest", "");
    } else {
      image_id = fillers()[id].value("image", "");
    }
    return {0, image_id + "\n", ""};
  }
  if (a[at + 2] == "{{json .State.Running}} {{json .Mounts}}") {
    const auto [runs, mounts] = container_mounts(id);
    return {0, json(runs).dump() + " " + mounts.dump() + "\n", ""};
  }
  return {1, "", "unknown inspect format\n"};
}

// What an update asks beside the check: "tag ID TAG" makes TAG name ID; "inspect --format
// '{{.Image}} {{.Config.Image}}' ID" gives the container's image and kestrune/server:latest;
// "compose ps -a -q kestrune" lists the container's ID as "compose ps -q" does.
Answer tag(const std::vector<std::string>& a) {
  if (a.size() != 3) return {1, "", "unknown tag command\n"};
  const std::string id = held_image(a[1]);
  if (id.empty()) return {1, "", "Error response from daemon: No such image: " + a[1] + "\n"};
  json ids = image_ids();
  ids[a[2]] = id;
  write_image_ids(ids);
  return {0, "", ""};
}

// docker image rm --no-prune TAG: the tag alone goes; the image stays for the others.
Answer untag(const std::string& tag) {
  json ids = image_ids();
  if (!ids.contains(tag))
    return {1, "", "Error response from daemon: No such image: " + tag + "\n"};
  ids.erase(tag);
  write_image_ids(ids);
  return {0, "Untagged: " + tag + "\n", ""};
}

// Now as Docker writes a container's times: RFC 3339 in UTC, to the nanosecond.
std::string utc_now_text() {
  using namespace std::chrono;
  const auto now = floor<nanoseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> t{now - day};
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(t.hours().count()),
                int(t.minutes().count()), int(t.seconds().count()),
                static_cast<long long>(t.subseconds().count()));
  return out;
}

constexpr const char* kHealthFormat =
    "{\"State\":{{json .State}},\"RestartCount\":{{.RestartCount}},"
    "\"Healthcheck\":{{json .Config.Healthcheck}}}";

// What the wait for a new container to be well asks: its state, restarts and health check, from
// container.json (a filler is a container that was never started).
std::optional<Answer> health_inspect(const std::vector<std::string>& a) {
  if (a.size() != 6 || a[0] != "inspect" || a[1] != "--type" || a[2] != "container" ||
      a[3] != "--format" || a[4] != kHealthFormat) {
    return std::nullopt;
  }
  const std::string id = container_id(a[5]);
  if (id.empty()) return Answer{1, "", "Error: No such container: " + a[5] + "\n"};
  json c = id == kContainerId ? read_json(state_dir() / "container.json", json::object())
                              : json{{"state", "created"}};
  if (!c.is_object()) c = json::object();
  const std::string status = c.value("state", "running");
  const std::string health = c.value("health", "");
  const bool runs = status == "running" || status == "paused" || status == "restarting";
  const std::string never = "0001-01-01T00:00:00Z";
  const std::string started =
      status == "created" ? never : c.value("started_at", "2027-01-04T17:30:00.000000000Z");
  json state = {{"Status", status},
                {"Running", runs},
                {"Paused", status == "paused"},
                {"Restarting", status == "restarting"},
                {"OOMKilled", false},
                {"Dead", status == "dead"},
                {"Pid", runs ? 4242 : 0},
                {"ExitCode", c.value("exit_code", 0)},
                {"Error", ""},
                {"StartedAt", started},
                {"FinishedAt", runs || status == "created" ? never : started}};
  json check = nullptr;
  if (!health.empty()) {
    json log = json::array();
    if (health != "starting") {
      const bool well = health == "healthy";
      log.push_back({{"Start", started},
                     {"End", started},
                     {"ExitCode", well ? 0 : 1},
                     {"Output", well ? "ok\n" : "the double's health check fails\n"}});
    }
    state["Health"] = {
        {"Status", health}, {"FailingStreak", health == "unhealthy" ? 2 : 0}, {"Log", log}};
    check = {{"Test", {"CMD", "/bin/health"}},
             {"Interval", 1000000000},
             {"Timeout", 2000000000},
             {"StartPeriod", 0},
             {"Retries", 2}};
  }
  const json out = {
      {"State", state}, {"RestartCount", c.value("restarts", 0)}, {"Healthcheck", check}};
  return Answer{0, out.dump() + "\n", ""};
}

std::optional<Answer> update_inspect(const std::vector<std::string>& a) {
  if (a.size() != 4 || a[0] != "inspect" || a[2] != "{{.Image}} {{.Config.Image}}") {
    return std::nullopt;
  }
  Answer r = inspect({"inspect", "--format", "{{.Image}}", a[3]});
  if (r.rc == 0) r.out = r.out.substr(0, r.out.size() - 1) + " kestrune/server:latest\n";
  return r;
}

// Compose's options before its command: the project folder and the compose files.
struct ComposeOptions {
  fs::path project_dir;
  std::vector<std::string> files;
  std::vector<std::string> command;  // "compose" followed by the command and its arguments
};

ComposeOptions compose_options(const std::vector<std::string>& a) {
  ComposeOptions o;
  o.command.push_back("compose");
  std::size_t i = 1;
  for (; i + 1 < a.size(); i += 2) {
    if (a[i] == "-f" || a[i] == "--file") {
      o.files.push_back(a[i + 1]);
    } else if (a[i] == "--project-directory") {
      o.project_dir = from_utf8(a[i + 1]);
    } else if (a[i] != "--project-directory" && a[i] != "-p" && a[i] != "--project-name") {
      break;
    }
  }
  o.command.insert(o.command.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  return o;
}

Answer volume(const std::vector<std::string>& a) {
  const std::string label = "label=com.docker.compose.project=";
  if (a.size() == 6 && a[1] == "ls" && a[2] == "--filter" && a[3].rfind(label, 0) == 0 &&
      a[4] == "--format" && a[5] == "{{.Name}}") {
    const std::string prefix = a[3].substr(label.size()) + "_";
    std::string out;
    for (const auto& v : volumes()) {
      if (v.rfind(prefix, 0) == 0) out += v + "\n";
    }
    return {0, out, ""};
  }
  const auto held = volumes();
  const auto there = [&held](const std::string& name) {
    return std::find(held.begin(), held.end(), name) != held.end();
  };
  if (a.size() == 5 && a[1] == "inspect" && a[2] == "--format" && a[3] == "{{json .Labels}}") {
    if (!there(a[4]))
      return {1, "", "Error response from daemon: get " + a[4] + ": no such volume\n"};
    const json labels = read_json(state_dir() / "volume-labels.json", json::object());
    return {0, (labels.is_object() && labels.contains(a[4]) ? labels[a[4]] : json()).dump() + "\n",
            ""};
  }
  if (a.size() == 3 && a[1] == "rm") {
    const std::string& name = a[2];
    if (!there(name)) {
      return {1, "", "Error response from daemon: get " + name + ": no such volume\n"};
    }
    if (const auto users = volume_users(name); !users.empty()) {
      return {1, "",
              "Error response from daemon: remove " + name + ": volume is in use - [" +
                  users.front() + "]\n"};
    }
    std::string kept;
    for (const auto& v : held) kept += v == name ? "" : v + "\n";
    write_whole(state_dir() / "volumes.txt", kept);
    json labels = read_json(state_dir() / "volume-labels.json", json::object());
    if (labels.is_object()) labels.erase(name);
    write_json(state_dir() / "volume-labels.json", labels.is_object() ? labels : json::object());
    return {0, name + "\n", ""};
  }
  if (a.size() >= 3 && a[1] == "create") {
    json labels = json::object();
    std::size_t i = 2;
    for (; i + 1 < a.size() && a[i] == "--label"; i += 2) {
      const auto eq = a[i + 1].find('=');
      if (eq == std::string::npos) return {1, "", "invalid label: " + a[i + 1] + "\n"};
      labels[a[i + 1].substr(0, eq)] = a[i + 1].substr(eq + 1);
    }
    if (i + 1 != a.size()) return {1, "", "unknown volume command\n"};
    add_volume(a[i], labels);
    return {0, a[i] + "\n", ""};
  }
  return {1, "", "unknown volume command\n"};
}

// A size as Docker writes it: "0B", "1.234kB", "56.7MB".
std::string docker_size(std::uintmax_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  std::size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(kUnits)) {
    v /= 1000;
    ++u;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%.4g%s", v, kUnits[u]);
  return out;
}

fs::path cp_out_file(const std::string& path);

// docker system df -v --format '{{json .Volumes}}': each volume, sized as the tar that cp writes
// of the service's mount of it (0B when there is none yet).
Answer system_df(const std::vector<std::string>& a) {
  if (a != std::vector<std::string>{"system", "df", "-v", "--format", "{{json .Volumes}}"}) {
    return {1, "", "unknown system command\n"};
  }
  json out = json::array();
  const json mounts = service_mounts(fs::current_path());
  for (const auto& name : volumes()) {
    std::uintmax_t bytes = 0;
    for (const auto& m : mounts) {
      if (m.value("Name", "") != name) continue;
      std::error_code ec;
      const auto size = fs::file_size(cp_out_file(m.value("Destination", "")), ec);
      if (!ec) bytes = size;
    }
    out.push_back({{"Driver", "local"},
                   {"Links", std::to_string(volume_users(name).size())},
                   {"Mountpoint", "/var/lib/docker/volumes/" + name + "/_data"},
                   {"Name", name},
                   {"Scope", "local"},
                   {"Size", docker_size(bytes)}});
  }
  return {0, out.dump() + "\n", ""};
}

// docker rm -f ID: the service's container or a filler. Forced, a missing one is told on stderr
// only, as Docker does.
Answer remove(const std::vector<std::string>& a) {
  if (a.size() != 3 || a[1] != "-f") return {1, "", "unknown rm command\n"};
  const std::string id = container_id(a[2]);
  if (id.empty()) return {0, "", "Error response from daemon: No such container: " + a[2] + "\n"};
  if (id == kContainerId) {
    fs::remove(state_dir() / "container.json");
  } else {
    json all = fillers();
    all.erase(id);
    write_json(state_dir() / "fillers.json", all);
  }
  return {0, a[2] + "\n", ""};
}

// docker create --mount type=volume,source=V,target=T[,volume-nocopy] IMAGE: a container that is
// never started, for filling a volume; its ID on stdout. A volume not there yet is made.
Answer create(const std::vector<std::string>& a) {
  if (a.size() != 4 || a[1] != "--mount") return {1, "", "unknown create command\n"};
  std::string type, source, target;
  bool nocopy = false;
  std::istringstream spec(a[2]);
  for (std::string part; std::getline(spec, part, ',');) {
    const auto eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (key == "type") {
      type = value;
    } else if (key == "source" || key == "src") {
      source = value;
    } else if (key == "target" || key == "destination" || key == "dst") {
      target = value;
    } else if (key == "volume-nocopy") {
      nocopy = value.empty() || value == "true";
    } else {
      return {125, "", "invalid argument \"" + a[2] + "\" for \"--mount\" flag\n"};
    }
  }
  if (type != "volume" || source.empty() || target.empty() || target.front() != '/') {
    return {125, "", "invalid argument \"" + a[2] + "\" for \"--mount\" flag\n"};
  }
  const std::string& image = a[3];
  if (!image_ids().contains(image) && held_image(image).empty()) {
    const std::string unknown = "Unable to find image '" + image + "' locally\n";
    return {125, "", unknown + "Error response from daemon: No such image: " + image + "\n"};
  }
  add_volume(source, json::object());
  json all = fillers();
  char id[65];
  for (std::size_t n = all.size() + 1; n == all.size() + 1 || all.contains(id); ++n) {
    std::snprintf(id, sizeof id, "f111e5%058zx", n);
  }
  all[id] = {{"image", image},
             {"mounts", json::array({volume_mount(source, target)})},
             {"nocopy", nocopy}};
  write_json(state_dir() / "fillers.json", all);
  return {0, std::string(id) + "\n", ""};
}

// `how`: the command's behaviour file; `failing`: it makes the command fail, so that it must not
// leave what success leaves.
Answer compose(const std::vector<std::string>& all, const json& how, bool failing) {
  const bool ps_array = how.value("ps_array", false);
  const fs::path dir = state_dir();
  const ComposeOptions o = compose_options(all);
  const fs::path folder = o.project_dir.empty() ? fs::current_path() : o.project_dir;
  const std::string project = project_name(folder);
  const std::vector<std::string>& a = o.command;
  if (a.size() == 2 && a[1] == "version") return {0, "Docker Compose version v2.36.2\n", ""};
  bool configured =
      !o.files.empty() || fs::exists("docker-compose.yml") || fs::exists("compose.yaml");
  for (const auto& f : o.files) configured = configured && fs::exists(from_utf8(f));
  if (!configured) return {1, "", "no configuration file provided: not found\n"};
  if (a.size() == 4 && a[1] == "ps" && a[2] == "--format" && a[3] == "json") {
    return {0, container_listing(ps_array), ""};
  }
  // Exited containers too; the double's container is listed whatever its state.
  if (a.size() == 5 && a[1] == "ps" && a[2] == "-a" && a[3] == "--format" && a[4] == "json") {
    return {0, container_listing(ps_array), ""};
  }
  if ((a.size() == 3 && a[1] == "ps" && a[2] == "-q") ||
      (a.size() == 5 && a[1] == "ps" && a[2] == "-a" && a[3] == "-q" && a[4] == "kestrune")) {
    const bool there = read_json(state_dir() / "container.json", nullptr).is_object();
    return {0, there ? std::string(kContainerId) + "\n" : "", ""};
  }
  if (a.size() == 4 && a[1] == "config" && a[2] == "--format" && a[3] == "json") {
    return {0, json({{"name", project}, {"services", json::object()}}).dump(2) + "\n", ""};
  }
  // Only with --pull never: any other up might fetch an image from a registry.
  if (a.size() == 6 && a[1] == "up" && a[2] == "--pull" && a[3] == "never" && a[4] == "-d" &&
      a[5] == "--remove-orphans") {
    // Compose makes the volume before the container; a start that fails runs no container,
    // and the listing, which leaves containers that do not run out, shows what was there.
    make_project_volumes(folder, project);
    if (failing) return {1, "", ""};
    json c = read_json(dir / "container.json", json::object());
    if (!c.is_object()) c = json::object();
    // Made again, it runs, well at once, the image its tag names now, until it is made again.
    c["state"] = "running";
    c["health"] = "healthy";
    c["exit_code"] = 0;
    c["restarts"] = 0;
    c["started_at"] = utc_now_text();
    const json ids = image_ids();
    if (ids.contains("kestrune/server:latest")) c["image"] = ids["kestrune/server:latest"];
    // Unless its image is one that does not run well.
    const json runs = how.value("image_runs", json::object());
    const std::string image =
        c.contains("image") && c["image"].is_string() ? c["image"].get<std::string>() : "";
    if (runs.is_object() && runs.contains(image) && runs[image].is_object()) c.update(runs[image]);
    std::ofstream(dir / "container.json", std::ios::trunc) << c.dump();
    return {0, "", " Container kestrune-kestrune-1  Started\n"};
  }
  const bool there = read_json(dir / "container.json", nullptr).is_object();
  const auto set_state = [&dir](const char* state) {
    json c = read_json(dir / "container.json", json::object());
    c["state"] = state;
    if (std::string(state) == "running") c["started_at"] = utc_now_text();
    write_json(dir / "container.json", c);
  };
  if (a.size() == 2 && a[1] == "stop") {
    if (!there) return {0, "", ""};
    if (!failing) set_state("exited");
    return {0, "",
            " Container kestrune-kestrune-1  Stopping\n Container kestrune-kestrune-1  Stopped\n"};
  }
  if (a.size() == 2 && a[1] == "start") {
    if (!there) return {1, "", "service \"kestrune\" has no container to start\n"};
    if (!failing) set_state("running");
    return {0, "",
            " Container kestrune-kestrune-1  Starting\n Container kestrune-kestrune-1  Started\n"};
  }
  // Only with --pull never, as up.
  if (a.size() == 4 && a[1] == "create" && a[2] == "--pull" && a[3] == "never") {
    make_project_volumes(folder, project);
    if (failing) return {1, "", ""};
    if (!there) {
      const json ids = image_ids();
      write_json(dir / "container.json", {{"state", "created"},
                                          {"health", ""},
                                          {"image", ids.value("kestrune/server:latest", "")}});
    }
    return {0, "", " Container kestrune-kestrune-1  Created\n"};
  }
  if (a.size() == 6 && a[1] == "logs" && a[2] == "--no-color" && a[3] == "--tail" &&
      a[4] == "200" && a[5] == "kestrune") {
    return {0, "kestrune-1  | kestrune server starting\nkestrune-1  | serving on port 5009\n", ""};
  }
  bool down = a.size() >= 3 && a[1] == "down" && a.back() == "--remove-orphans";
  if (down && (a.size() == 3 || (a.size() == 4 && a[2] == "-v"))) {
    fs::remove(dir / "container.json");
    if (a.size() == 4) {
      std::ofstream(dir / "volumes-removed").put('\n');
      fs::remove(dir / "volumes.txt");
    }
    return {0, "", " Container kestrune-kestrune-1  Removed\n"};
  }
  return {1, "", "unknown compose command\n"};
}

// A tar of NAME/ and NAME/from-the-double.txt, as docker cp writes a folder: ustar headers,
// the archive's two blocks of zeros at its end.
std::string generated_tar(const std::string& name, const std::string& path) {
  const auto header = [](const std::string& member, char type, unsigned mode, std::size_t size) {
    std::string h(512, '\0');
    member.copy(h.data(), std::min<std::size_t>(member.size(), 99));
    std::snprintf(h.data() + 100, 8, "%07o", mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0u);
    std::snprintf(h.data() + 116, 8, "%07o", 0u);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    std::snprintf(h.data() + 136, 12, "%011o", 1700000000u);
    h[156] = type;
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
  };
  const std::string text = "What the docker double holds at " + path + ".\n";
  std::string tar = header(name + "/", '5', 0755, 0);
  tar += header(name + "/from-the-double.txt", '0', 0644, text.size());
  tar += text + std::string((512 - text.size() % 512) % 512, '\0');
  return tar + std::string(1024, '\0');
}

// The file whose bytes "docker cp CONTAINER:PATH -" writes: cp-out/NAME.tar (NAME being PATH's
// last name), else cp-out.tar, else a tar made into cp-out/NAME.tar.
fs::path cp_out_file(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty()) name = "root";
  const fs::path own = state_dir() / "cp-out" / from_utf8(name + ".tar");
  if (fs::exists(own) || !fs::exists(state_dir() / "cp-out.tar")) return own;
  return state_dir() / "cp-out.tar";
}

fs::path cp_source(const json& how, const std::string& path) {
  if (how.contains("stdout_file")) {
    const fs::path named = from_utf8(how["stdout_file"].get<std::string>());
    return named.is_absolute() ? named : state_dir() / named;
  }
  const fs::path file = cp_out_file(path);
  if (!fs::exists(file)) {
    fs::create_directories(file.parent_path());
    write_whole(file, generated_tar(to_utf8(file.stem()), path));
  }
  return file;
}

// docker cp [-a] CONTAINER:PATH - writes the source file's bytes on stdout a piece at a time, at
// most "stdout_limit" of them (none when told to fail, unless given); docker cp [-a] -
// CONTAINER:PATH reads stdin to its end into cp-in-N.tar in the state folder, N counting from 1,
// and told to fail reads none of it.
Answer cp(const std::vector<std::string>& all, const json& how, bool failing) {
  std::vector<std::string> a;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i] != "-a" && all[i] != "--archive") a.push_back(all[i]);
  }
  const auto container_of = [](const std::string& arg) {
    const auto colon = arg.find(':');
    return colon == std::string::npos ? std::optional<std::string>() : arg.substr(0, colon);
  };
  const bool out = a.size() == 2 && container_of(a[0]) && a[1] == "-";
  const bool in = a.size() == 2 && a[0] == "-" && container_of(a[1]);
  if (!out && !in) return {1, "", "unknown cp command\n"};
  const std::string container = *container_of(out ? a[0] : a[1]);
  if (container_id(container).empty()) {
    return {1, "", "Error response from daemon: No such container: " + container + "\n"};
  }
  std::vector<char> buf(1 << 16);
  if (out) {
    std::ifstream src(cp_source(how, a[0].substr(container.size() + 1)), std::ios::binary);
    if (!src) {
      return {1, "",
              "Error response from daemon: Could not find the file " +
                  a[0].substr(container.size() + 1) + " in container " + container + "\n"};
    }
    std::uint64_t left = how.value("stdout_limit", failing ? 0 : UINT64_MAX);
    while (left > 0 && src) {
      src.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
      const auto got = static_cast<std::size_t>(src.gcount());
      if (got == 0) break;
      if (std::fwrite(buf.data(), 1, got, stdout) != got) return {1, "", "write: broken pipe\n"};
      left -= got;
    }
    std::fflush(stdout);
    return {0, "", ""};
  }
  if (failing) return {1, "", ""};
  int n = 1;
  while (fs::exists(state_dir() / ("cp-in-" + std::to_string(n) + ".tar"))) ++n;
  const fs::path kept = state_dir() / ("cp-in-" + std::to_string(n) + ".tar");
  const fs::path part = kept.string() + ".part";
  {
    std::ofstream dst(part, std::ios::binary | std::ios::trunc);
    for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), stdin)) > 0;) {
      dst.write(buf.data(), static_cast<std::streamsize>(got));
    }
  }
  // Whole or not at all, so that a test that finds the file finds all of it.
  fs::rename(part, kept);
  return {0, "", ""};
}

Answer answer(const std::vector<std::string>& a, const json& how, bool failing) {
  if (a.size() == 1 && a[0] == "--version")
    return {0, "Docker version 28.2.2, build e6534b4\n", ""};
  if (a.size() == 3 && a[0] == "version" && a[1] == "--format" &&
      a[2] == "{{.Server.Version}} {{.Server.Os}}")
    return {0, "28.2.2 linux\n", ""};
  if (!a.empty() && a[0] == "compose") return compose(a, how, failing);
  if (!a.empty() && a[0] == "volume") return volume(a);
  if (!a.empty() && a[0] == "system") return system_df(a);
  if (!a.empty() && a[0] == "rm") return remove(a);
  if (!a.empty() && a[0] == "create") return create(a);
  if (a.size() == 3 && a[0] == "load" && a[1] == "-i") return load(a[2]);
  if (auto r = update_inspect(a)) return *r;
  if (auto r = health_inspect(a)) return *r;
  if (a.size() == 4 && a[0] == "image" && a[1] == "rm" && a[2] == "--no-prune") return untag(a[3]);
  if (!a.empty() && (a[0] == "inspect" || a[0] == "image")) return inspect(a);
  if (!a.empty() && a[0] == "tag") return tag(a);
  if (!a.empty() && a[0] == "cp") return cp(a, how, failing);
  return {1, "", "docker: unknown command: docker " + (a.empty() ? "" : a[0]) + "\n"};
}

// The name of the behaviour file that governs this command line.
std::string behaviour_name(const std::vector<std::string>& a) {
  if (a.empty()) return "none";
  if (a[0] == "--version") return "version";
  if (a[0] == "version") return "engine";
  if (a[0] == "compose") {
    const auto command = compose_options(a).command;
    if (command.size() > 1) return "compose-" + command[1];
  }
  // One volume command alone, else all of them.
  if (a[0] == "volume" && a.size() > 1 &&
      fs::exists(state_dir() / "behave" / from_utf8("volume-" + a[1] + ".json"))) {
    return "volume-" + a[1];
  }
  return a[0];
}

// Whether every label filter of a docker events command line matches the container whose events
// the behaviour file gives, as Docker matches them: the whole value, case and all.
bool events_match(const std::vector<std::string>& a, const json& how) {
  const std::string project = how.value("project", project_name(fs::current_path()));
  const std::string folder = how.value("working_dir", to_utf8(fs::current_path()));
  for (std::size_t i = 1; i + 1 < a.size(); ++i) {
    if (a[i] != "--filter" || a[i + 1].rfind("label=", 0) != 0) continue;
    const std::string label = a[i + 1].substr(6);
    if (label != "com.docker.compose.project=" + project &&
        label != "com.docker.compose.project.working_dir=" + folder) {
      return false;
    }
  }
  return true;
}

// Says that this process waits for the file `name`: held/NAME in the state folder, one line per
// process that has waited, and waiting/PID while it waits (for a test to end it at its end).
fs::path mark_held(const std::string& name) {
  const fs::path held = state_dir() / "held";
  const fs::path waiting = state_dir() / "waiting" / std::to_string(own_pid());
  fs::create_directories(held);
  fs::create_directories(waiting.parent_path());
  std::ofstream(waiting, std::ios::trunc) << name;
  append_text(held / from_utf8(name), std::to_string(own_pid()) + "\n");
  return waiting;
}

// Holds the command until the file "when_exists" names is in the state folder; false when it is
// not there within 120 s.
bool wait_released(const json& how) {
  if (!how.contains("when_exists")) return true;
  using Clock = std::chrono::steady_clock;
  const std::string name = how["when_exists"].get<std::string>();
  const fs::path go = state_dir() / from_utf8(name);
  const fs::path waiting = mark_held(name);
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (!fs::exists(go) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ignored;
  fs::remove(waiting, ignored);
  return fs::exists(go);
}

// docker events: the output the behaviour file names, then, with "hang", an open stream.
int events(const std::vector<std::string>& a, const json& how) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double hang_s = how.value("hang", false) ? 90.0 : 0.0;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(how.value("exit_after_s", hang_s)));
  if (how.contains("sleep_s")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(how["sleep_s"].get<double>()));
  }
  if (how.contains("when_exists")) {
    const std::string name = how["when_exists"].get<std::string>();
    const fs::path go = state_dir() / from_utf8(name);
    const fs::path waiting = mark_held(name);
    while (!fs::exists(go) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ignored;
    fs::remove(waiting, ignored);
  }
  std::string out = how.value("stdout", "");
  if (events_match(a, how)) {
    for (const auto& line : how.value("lines", json::array()))
      out += line.get<std::string>() + "\n";
  }
  const std::string err = how.value("stderr", "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  std::this_thread::sleep_until(end);
  return how.value("rc", 0);
}

}  // namespace

// The arguments as UTF-8 text.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), len, nullptr, nullptr);
    args.push_back(a);
  }
  LocalFree(wide);
  // Bytes go in and out as they are: line endings are the caller's to handle.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  fs::create_directories(state_dir());
  record_call(args);

  const std::string name = behaviour_name(args);
  json how = read_json(state_dir() / "behave" / (name + ".json"), json::object());
  if (!how.is_object()) how = json::object();
  if (how.contains("times")) {
    const fs::path used_file = state_dir() / "behave" / (name + ".used");
    const int used = std::atoi(read_text(used_file).c_str());
    if (used >= how["times"].get<int>()) {
      how = json::object();
    } else {
      write_whole(used_file, std::to_string(used + 1));
    }
  }
  if (args.size() >= 1 && args[0] == "events" && !how.empty()) return events(args, how);
  if (!wait_released(how)) {
    const std::string msg = "docker double: " + how["when_exists"].get<std::string>() +
                            " was not released within 120 s\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 125;
  }
  if (how.value("hang", false)) {
    // Long enough to outlast every time-out under test, short enough that a double orphaned by
    // a killed app does not linger.
    std::this_thread::sleep_for(std::chrono::seconds(90));
    return 1;
  }
  if (how.contains("sleep_s")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(how["sleep_s"].get<double>()));
  }

  const bool failing = how.contains("rc") && how["rc"].is_number() && how["rc"].get<int>() != 0;
  Answer a = answer(args, how, failing);
  if (how.contains("rc")) a.rc = how["rc"].get<int>();
  if (how.contains("stdout")) a.out = how["stdout"].get<std::string>();
  if (how.contains("stderr")) a.err = how["stderr"].get<std::string>();
  if (how.value("invalid_bytes", false)) a.out += "\xFF\xFE caf\xE9\n";
  const auto bytes = [&how](const char* key, std::string& out) {
    if (!how.contains(key)) return;
    out.clear();
    for (const auto& b : how[key]) out += static_cast<char>(b.get<int>());
  };
  bytes("stdout_bytes", a.out);
  bytes("stderr_bytes", a.err);
  std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  return a.rc;
}
