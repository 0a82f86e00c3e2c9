// Updates and the way back, each one transaction: a backup of the data first, the container
// proven well afterwards, and what ran before put back, with its data, when it is not. The
// record of each, in the local folder, lets the next start finish what a killed app began.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"
#include "setup/backup-file.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

constexpr const char* kComposeFileName = "docker-compose.yml";
constexpr const char* kOverrideFileName = "docker-compose.override.yml";

void write_record(const std::filesystem::path& base, const UpdateRecord& record) {
  write_update_record(base, record);
}

}  // namespace

void write_update_record(const std::filesystem::path& base, const UpdateRecord& record) {
  const auto path = update_record_path(base);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  write_file_atomically(path, update_record_text(base, record));
}

namespace {

// The image the service's container was made from; none when there is no container. Throws
// with the user's text when Docker cannot tell.
RunningImage current_image(const ComposeProject& project) {
  RunningImage image = running_image(project);
  if (!image.ps.ok()) {
    throw std::runtime_error("Could not ask Docker for the container: " +
                             docker_error(image.ps, kInstallErrorCutChars));
  }
  if (!image.answered) {
    throw std::runtime_error("Could not ask Docker for the container's image: " +
                             docker_error(image.inspect, kInstallErrorCutChars));
  }
  return image;
}

// "repo" of "repo:tag", "repo@digest" or "host:port/repo:tag".
std::string repository_of(const std::string& name) {
  // The digest goes first, since its own colon would otherwise be taken for the tag's. After that
  // a colon starts a tag only behind the last slash: "localhost:5000/app:1.2" has its slash at 14
  // and its last colon at 18 and becomes "localhost:5000/app", while "localhost:5000/app" has its
  // colon at 9 and stays whole.
  std::string repo = name.substr(0, name.find('@'));
  const auto slash = repo.rfind('/');
  const auto colon = repo.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    repo.resize(colon);
  }
  return repo;
}

void tag_or_throw(const std::string& id, const std::string& tag) {
  const CommandResult r = tag_image(id, tag);
  if (!r.ok()) {
    throw std::runtime_error("Tagging " + tag +
                             " failed: " + docker_error(r, kInstallErrorCutChars));
  }
}

// Puts the tags back as they were: each under its ID again, and one that was not there taken
// off. Returns what failed, "" when all went back; the rest still goes back.
std::string restore_tags(const std::vector<KeptTag>& kept) {
  std::string failed;
  // Tags go back before any is taken off: the image a tag taken off named may be held by no
  // other until then, and Docker would delete it.
  std::vector<KeptTag> order;
  for (const auto& k : kept) {
    if (!k.id.empty()) order.push_back(k);
  }
  for (const auto& k : kept) {
    if (k.id.empty()) order.push_back(k);
  }
  for (const auto& k : order) {
    const CommandResult r = k.id.empty() ? untag_image(k.tag) : tag_image(k.id, k.tag);
    // A tag to take off that is gone already is as it was.
    if (r.ok() || (k.id.empty() && r.err.find("No such image") != std::string::npos)) continue;
    const std::string why = (k.id.empty() ? "Taking off the tag " : "Tagging ") + k.tag +
                            " failed: " + docker_error(r, kInstallErrorCutChars);
    trace("update: " + why);
    if (failed.empty()) failed = why;
  }
  return failed;
}

CommandResult compose_up(const ComposeProject& project) {
  return compose(project, {"up", "-d", "--remove-orphans"});
}

// `base` with these compose files in force; none for the folder's own.
ComposeProject project_with(const std::filesystem::path& base,
                            std::vector<std::filesystem::path> files) {
  return {base, std::move(files), ""};
}

// Two sets of copies exist: the directory itself holds the files for the way back, "running" below
// it those of the last successful start. update_product fills the first from the second.
std::filesystem::path running_copy_dir(const std::filesystem::path& base) {
  return update_copy_dir(base) / "running";
}

// The compose files kept in `dir`; none when it holds no docker-compose.yml.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / kComposeFileName, ec)) return {};
  return folder_compose_files(dir);
}

// Whether two lists of compose files are the same files by name, byte for byte.
bool same_files(const std::vector<std::filesystem::path>& a,
                const std::vector<std::filesystem::path>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].filename() != b[i].filename()) return false;
    auto ta = read_file(a[i]);
    auto tb = read_file(b[i]);
    if (!ta || !tb || *ta != *tb) return false;
  }
  return true;
}

// Whether the copies hold the same compose files as the product folder.
bool copies_match_folder(const std::filesystem::path& base,
                         const std::vector<std::filesystem::path>& copies) {
  return same_files(folder_compose_files(base), copies);
}

// The project that the way back runs: the kept copies, unless the folder holds the same files.
ComposeProject way_back_project(const std::filesystem::path& base, const UpdateRecord& record) {
  return project_with(base, copies_match_folder(base, record.compose_copy)
                                ? std::vector<std::filesystem::path>{}
                                : record.compose_copy);
}

nlohmann::json tags_json(const std::vector<KeptTag>& tags) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& k : tags) a.push_back({{"tag", k.tag}, {"id", k.id}});
  return a;
}

std::optional<std::vector<KeptTag>> tags_from(const nlohmann::json& a) {
  if (!a.is_array()) return std::nullopt;
  std::vector<KeptTag> out;
  for (const auto& k : a) {
    if (!k.is_object() || !k.contains("tag") || !k.contains("id") || !k["tag"].is_string() ||
        !k["id"].is_string()) {
      return std::nullopt;
    }
    out.push_back({k["tag"].get<std::string>(), k["id"].get<std::string>()});
  }
  return out;
}

nlohmann::json underway_json(const SwitchUnderWay& u) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : u.files) files.push_back(path_to_utf8(f));
  return {{"kind", u.kind},         {"stage", u.stage},
          {"backup", u.backup},     {"files", files},
          {"tags", tags_json(u.tags)}, {"fromVersion", u.from_version},
          {"toVersion", u.to_version}, {"ran", u.ran},
          {"afterBackup", u.after_backup}};
}

std::optional<SwitchUnderWay> underway_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  SwitchUnderWay u;
  for (auto [key, out] : {std::pair{"kind", &u.kind}, std::pair{"stage", &u.stage},
                          std::pair{"backup", &u.backup}, std::pair{"fromVersion", &u.from_version},
                          std::pair{"toVersion", &u.to_version},
                          std::pair{"afterBackup", &u.after_backup}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  auto files = j.find("files");
  auto tags = j.find("tags");
  auto ran = j.find("ran");
  if (files == j.end() || !files->is_array() || tags == j.end() || ran == j.end() ||
      !ran->is_boolean()) {
    return std::nullopt;
  }
  for (const auto& f : *files) {
    if (!f.is_string()) return std::nullopt;
    u.files.push_back(path_from_utf8(f.get<std::string>()));
  }
  auto t = tags_from(*tags);
  if (!t) return std::nullopt;
  u.tags = std::move(*t);
  u.ran = ran->get<bool>();
  return u;
}

}  // namespace

std::filesystem::path update_record_path(const std::filesystem::path& base) {
  return folder_record_path(base, UPDATES_DIR_NAME, ".json");
}

std::filesystem::path update_copy_dir(const std::filesystem::path& base) {
  auto p = update_record_path(base);
  // Without an argument this drops the extension: the copies of "abc.json" lie in the directory
  // "abc" next to it.
  p.replace_extension();
  return p;
}

std::string update_record_text(const std::filesystem::path& base, const UpdateRecord& record) {
  const nlohmann::json kept = tags_json(record.kept);
  auto paths = [](const std::vector<std::filesystem::path>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& p : v) a.push_back(path_to_utf8(p));
    return a;
  };
  return json_text({{"folder", folder_record_key(base)},
                    {"kept", kept},
                    {"composeCopy", paths(record.compose_copy)},
                    {"previous", record.previous},
                    {"inForce", paths(record.in_force)},
                    {"unfinished", record.unfinished},
                    {"version", record.version},
                    {"previousVersion", record.previous_version},
                    {"restoring", record.restoring},
                    {"restoreBefore", record.restore_before},
                    {"previousImage", record.previous_image},
                    {"previousBackup", record.previous_backup},
                    {"underway", record.underway ? underway_json(*record.underway)
                                                 : nlohmann::json(nullptr)}});
}

std::optional<UpdateRecord> update_record(const std::filesystem::path& base) {
  auto text = read_file(update_record_path(base));
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto folder = j.find("folder");
  if (folder == j.end() || !folder->is_string() ||
      folder->get<std::string>() != folder_record_key(base)) {
    return std::nullopt;
  }
  UpdateRecord r;
  auto paths = [&j](const char* key, std::vector<std::filesystem::path>& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return false;
    for (const auto& p : *it) {
      if (!p.is_string()) return false;
      out.push_back(path_from_utf8(p.get<std::string>()));
    }
    return true;
  };
  auto kept = j.find("kept");
  auto previous = j.find("previous");
  if (kept == j.end() || !kept->is_array() || previous == j.end() || !previous->is_boolean() ||
      !paths("composeCopy", r.compose_copy) || !paths("inForce", r.in_force)) {
    return std::nullopt;
  }
  auto kept_tags = tags_from(*kept);
  if (!kept_tags) return std::nullopt;
  r.kept = std::move(*kept_tags);
  r.previous = previous->get<bool>();
  auto unfinished = j.find("unfinished");
  r.unfinished = unfinished != j.end() && unfinished->is_boolean() && unfinished->get<bool>();
  // Records written before versions were kept have neither.
  for (auto [key, out] : {std::pair{"version", &r.version},
                          std::pair{"previousVersion", &r.previous_version},
                          std::pair{"restoring", &r.restoring},
                          std::pair{"restoreBefore", &r.restore_before},
                          std::pair{"previousImage", &r.previous_image},
                          std::pair{"previousBackup", &r.previous_backup}}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) *out = it->get<std::string>();
  }
  if (auto u = j.find("underway"); u != j.end() && !u->is_null()) {
    // A switch under way that cannot be read is not guessed at: the record is not one.
    r.underway = underway_from(*u);
    if (!r.underway) return std::nullopt;
  }
  return r;
}


namespace {

const Progress kQuiet = [](const std::string&) {};

// "3 s", "1 min 40 s", "2 min".
std::string duration_text(double seconds) {
  const long n = std::lround(std::max(0.0, seconds));
  if (n < 60) return std::to_string(n) + " s";
  return std::to_string(n / 60) + " min" + (n % 60 ? " " + std::to_string(n % 60) + " s" : "");
}

// "<text>" without the full stops and line ends at its end.
std::string without_end(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::mutex kept_log_lock;
KeptLog kept_log_value;
std::function<void()> step_failed;  // under kept_log_lock

void tell_step_failed() {
  std::function<void()> tell;
  {
    std::lock_guard<std::mutex> lock(kept_log_lock);
    tell = step_failed;
  }
  if (tell) tell();
}

void keep_log(const std::string& version, const std::string& text) {
  std::lock_guard<std::mutex> lock(kept_log_lock);
  kept_log_value = {version, text};
}

// The service's container of `project`; "" when it has none or Docker cannot tell.
std::string container_of(const ComposeProject& project) {
  const RunningImage image = running_image(project);
  if (!image.ps.ok()) trace("update: " + failure_text("compose ps", image.ps));
  return image.container;
}

// Waits until the project's container is well: healthy when it has a health check, else running
// for kRunningProvesWellS without a restart. "" when it is; else why not, in a few words.
std::string wait_until_well(const ComposeProject& project, const Progress& progress) {
  using Clock = std::chrono::steady_clock;
  progress("Waiting for Kestrune to start...");
  const auto begun = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(Clock::now() - begun).count();
  };
  const std::string container = container_of(project);
  if (container.empty()) return "its container was not made";
  ContainerHealth first = container_health(container);
  for (int tries = 0; !first.answered && tries < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first = container_health(container);
  }
  if (!first.answered) {
    return "Docker could not tell how it runs: " +
           docker_error(first.inspect, kInstallErrorCutChars);
  }
  const double limit =
      first.has_check
          ? std::min(kHealthWaitMaxS, first.start_period_s +
                                          first.retries * (first.interval_s + first.timeout_s) + 30)
          : kRunningProvesWellS;
  std::string shown = first.has_check ? first.health : first.status;
  ContainerHealth h = first;
  for (;;) {
    if (h.answered) {
      if (h.status == "exited" || h.status == "dead") {
        return "exited with code " + std::to_string(h.exit_code) + " after " +
               duration_text(elapsed());
      }
      if (h.restarts != first.restarts || h.status == "restarting" ||
          h.started_at != first.started_at) {
        return h.exit_code != 0 ? "exited with code " + std::to_string(h.exit_code) +
                                      " and was restarted after " + duration_text(elapsed())
                                : "restarted after " + duration_text(elapsed());
      }
      if (h.has_check) {
        if (h.health == "healthy") return "";
        if (h.health == "unhealthy") {
          trace("update: the health check said: " + h.last_output);
          return "unhealthy after " + duration_text(elapsed());
        }
      } else if (h.status == "running" && elapsed() >= limit) {
        return "";
      }
      const std::string now = h.has_check ? h.health : h.status;
      if (now != shown && !now.empty()) {
        shown = now;
        progress("Waiting for Kestrune to start (" + now + ")...");
      }
    }
    if (elapsed() >= limit) {
      if (!h.answered) return "Docker no longer tells how it runs";
      return (h.has_check ? "not healthy after " : "not running after ") +
             duration_text(elapsed());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    h = container_health(container);
  }
}

// Copies `files` into a folder of the record's of their own, so that a later update cannot write
// over them while a way back names them. Returns the copies, docker-compose.yml first.
std::vector<std::filesystem::path> keep_copies(const std::filesystem::path& base,
                                               const std::vector<std::filesystem::path>& files) {
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::filesystem::path dir;
  std::error_code ec;
  for (int n = 0;; ++n) {
    dir = update_copy_dir(base) /
          ("ran-before-" + std::to_string(stamp) + (n ? "-" + std::to_string(n) : ""));
    if (!std::filesystem::exists(dir, ec)) break;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("Cannot create the folder " + path_to_utf8(dir) + ".");
  std::vector<std::filesystem::path> copies;
  for (const auto& f : files) {
    auto text = read_file(f);
    if (!text) throw std::runtime_error("Cannot read " + path_to_utf8(f) + ".");
    const auto copy = dir / f.filename();
    write_file_atomically(copy, *text);
    copies.push_back(copy);
  }
  return copies;
}

// Removes the folders of copies that the record no longer names.
void remove_unnamed_copies(const std::filesystem::path& base, const UpdateRecord& record) {
  std::set<std::filesystem::path> named;
  for (const auto* v : {&record.compose_copy, &record.in_force}) {
    for (const auto& f : *v) named.insert(f.parent_path());
  }
  if (record.underway) {
    for (const auto& f : record.underway->files) named.insert(f.parent_path());
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(update_copy_dir(base), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!path_to_utf8(it->path().filename()).starts_with("ran-before-")) continue;
    if (named.count(it->path())) continue;
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
  }
}

// The compose files that started the container: the copy made when it started, else those in
// force then.
std::vector<std::filesystem::path> files_that_ran(const std::filesystem::path& base,
                                                  const UpdateRecord& record) {
  std::vector<std::filesystem::path> ran = files_in(running_copy_dir(base));
  if (ran.empty()) ran = record.in_force.empty() ? folder_compose_files(base) : record.in_force;
  return ran;
}

// Whether both projects are known to have other names: then the earlier one must be taken down,
// or both would run on one data folder.
bool other_names(const ComposeProject& a, const ComposeProject& b) {
  // The same files name the same project: Compose is not asked.
  const auto files = [](const ComposeProject& p) {
    return p.files.empty() ? folder_compose_files(p.folder) : p.files;
  };
  if (a.folder == b.folder && same_files(files(a), files(b))) return false;
  const ProjectName na = compose_project_name(a);
  const ProjectName nb = compose_project_name(b);
  return !na.name.empty() && !nb.name.empty() && na.name != nb.name;
}

void write_underway(const std::filesystem::path& base, UpdateRecord& record,
                    const SwitchUnderWay& u) {
  record.underway = u;
  write_record(base, record);
}

// The record as it was before the switch, with nothing under way: tags and files are back.
void drop_underway(const std::filesystem::path& base, UpdateRecord& record) {
  record.underway.reset();
  record.unfinished = false;
  write_record(base, record);
  remove_unnamed_copies(base, record);
  publish_compose_project(compose_project_in_force(base));
}

// Puts back what ran before the switch `u`: its tags, its compose files and, once the switch may
// have changed the data, the data from its backup (what the new version wrote saved first);
// then it runs and is proven well. Throws with the cause when it cannot.
void put_back(const std::filesystem::path& base, UpdateRecord& record, SwitchUnderWay u,
              const ComposeProject& failed) {
  const ComposeProject before = project_with(base, u.files);
  const bool data_changed = u.stage == "switching" || u.stage == "going-back";
  u.stage = "going-back";
  write_underway(base, record, u);
  if (data_changed) {
    if (u.after_backup.empty() && !container_of(failed).empty()) {
      const SavedBackup after =
          save_backup_of(base, failed, u.to_version, kBackupBeforeRestore, kQuiet, false);
      u.after_backup = after.name;
      write_underway(base, record, u);
    }
    if (other_names(before, failed)) {
      const CommandResult down = compose_down(failed);
      if (!down.ok()) throw std::runtime_error("Stop failed: " + docker_error(down, 200));
    }
  }
  publish_compose_project(before);
  if (const std::string failed_tag = restore_tags(u.tags); !failed_tag.empty()) {
    throw std::runtime_error(failed_tag);
  }
  if (data_changed && !u.backup.empty()) {
    const std::string kept = put_back_and_start(
        base, base / BACKUPS_DIR_NAME / path_from_utf8(u.backup), before, kQuiet, /*stale=*/true);
    if (!kept.empty()) trace("update:" + kept);
  } else if (data_changed || u.ran) {
    const CommandResult up = compose_up(before);
    if (!up.ok()) throw std::runtime_error("Start failed: " + docker_error(up, 200));
  }
  if (data_changed || u.ran) {
    const std::string cause = wait_until_well(before, kQuiet);
    if (!cause.empty()) throw std::runtime_error("version " + u.from_version + " " + cause);
  }
  drop_underway(base, record);
}

// What the outcome says of the data that is back.
const char* data_from(const SwitchUnderWay& u) {
  return u.kind == "update" ? "with its data from before the update"
                            : "with its data from before the way back";
}

// The switch `u` did not start well (`cause`): its log is kept, what ran before goes back, and
// the outcome is thrown.
[[noreturn]] void go_back(const std::filesystem::path& base, UpdateRecord& record,
                          const SwitchUnderWay& u, const ComposeProject& failed,
                          const std::string& cause, const Progress& progress) {
  const std::string first = "Version " + u.to_version + " did not start: " + without_end(cause) +
                            ".";
  tell_step_failed();
  progress("Keeping the log of version " + u.to_version + "...");
  const CommandResult logs =
      compose(failed, {"logs", "--no-color", "--tail", "200", "kestrune"}, Decoding::replace);
  if (logs.ok()) {
    keep_log(u.to_version, without_terminal_codes(logs.out));
  } else {
    trace("update: " + failure_text("compose logs", logs));
  }
  progress("Going back to version " + u.from_version + "...");
  try {
    put_back(base, record, u, failed);
  } catch (const std::exception& e) {
    trace(std::string("update: going back failed: ") + e.what());
    throw std::runtime_error(first + " Going back to version " + u.from_version +
                             " failed too: " + without_end(e.what()) +
                             ". The app tries again at its next start.");
  }
  request_update_check();
  throw PutBackFailure(first + " Kestrune runs version " + u.from_version + " again, " +
                       data_from(u) + ".");
}

// The tags as they are now, for putting back; throws when Docker cannot tell.
std::vector<KeptTag> tags_now(const std::vector<std::string>& tags) {
  std::vector<KeptTag> out;
  for (const auto& tag : tags) {
    if (std::any_of(out.begin(), out.end(), [&](const KeptTag& k) { return k.tag == tag; })) {
      continue;
    }
    const ImageLookup found = image_id(tag);
    if (!found.answered) {
      throw std::runtime_error("Could not ask Docker for the image " + tag + ": " +
                               docker_error(found.inspect, kInstallErrorCutChars));
    }
    out.push_back({tag, found.id});
  }
  return out;
}

// The image that runs now and its name: the container's, else (stopped) the one the compose
// files name, so that the way back is kept under a tag either way.
struct ImageNow {
  std::string id;
  std::string name;
  bool ran = false;
};
ImageNow image_now(const ComposeProject& project) {
  ImageNow now;
  const RunningImage running = current_image(project);
  if (!running.container.empty()) {
    now.id = running.id;
    now.name = running.name;
    now.ran = container_facts(running.container).running;
    return now;
  }
  const CommandResult config = compose(project, {"config", "--format", "json"});
  if (!config.ok()) {
    throw std::runtime_error("Could not read the compose files: " +
                             docker_error(config, kInstallErrorCutChars));
  }
  const auto images = images_in_config(config.out);
  if (images.empty()) return now;
  const ImageLookup found = image_id(images.front());
  if (!found.answered) {
    throw std::runtime_error("Could not ask Docker for the image " + images.front() + ": " +
                             docker_error(found.inspect, kInstallErrorCutChars));
  }
  now.id = found.id;
  now.name = found.id.empty() ? "" : images.front();
  return now;
}

// Refuses a new switch while one has not ended.
void refuse_while_unfinished(const std::optional<UpdateRecord>& r) {
  if (r && (r->underway || r->unfinished)) {
    throw std::runtime_error(
        "The last update or way back did not end, and putting back what ran before it failed; "
        "the app tries again at its next start.");
  }
}

// The before-update backup of the last update, when it is still there.
std::optional<BackupReading> previous_backup_of(const std::filesystem::path& base,
                                                const UpdateRecord& r) {
  if (r.previous_backup.empty()) return std::nullopt;
  try {
    BackupReading reading = read_backup(backup_path(base, r.previous_backup));
    if (reading.readable) return reading;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string version_running(const std::filesystem::path& base) {
  auto r = update_record(base);
  if (r && !r->version.empty()) return r->version;
  return read_version_from({base});
}

void note_version_running(const std::filesystem::path& base, const std::string& version) {
  try {
    UpdateRecord record = update_record(base).value_or(UpdateRecord{});
    record.version = version;
    write_record(base, record);
  } catch (const std::exception& e) {
    trace(std::string("update: cannot record the version that runs: ") + e.what());
  }
}

void note_version_at_start(const std::filesystem::path& base) {
  const auto r = update_record(base);
  if (!r || r->version.empty()) note_version_running(base, read_version_from({base}));
}

std::string way_back_image(const UpdateRecord& r) {
  if (!r.previous_image.empty()) return r.previous_image;
  // Records of older apps name it by the kept tag alone.
  for (const auto& k : r.kept) {
    if (k.tag.ends_with(std::string(":") + kPreviousTag)) return k.id;
  }
  return r.kept.empty() ? "" : r.kept.front().id;
}

// The record outlives a way back with `previous` off, so the flag decides and not the file's
// existence.
bool way_back_exists(const std::filesystem::path& base) {
  auto r = update_record(base);
  return r && r->previous;
}

std::string way_back_line(const std::filesystem::path& base) {
  const auto r = update_record(base);
  if (!r || !r->previous) return "";
  const std::string to = r->previous_version.empty()
                             ? "the version that ran before the last update"
                             : "version " + r->previous_version;
  if (const auto backup = previous_backup_of(base, *r)) {
    return "Go back to " + to + " and its data from before the update (" +
           local_time_text(backup->info.created) + "). The data of now is kept in a backup.";
  }
  return "Go back to " + to +
         ". Its data from before the update is no longer there: the data of now is kept.";
}

bool update_unfinished(const std::filesystem::path& base) {
  const auto r = update_record(base);
  return r && (r->underway || r->unfinished);
}

void on_step_failed(std::function<void()> told) {
  std::lock_guard<std::mutex> lock(kept_log_lock);
  step_failed = std::move(told);
}

KeptLog kept_log() {
  std::lock_guard<std::mutex> lock(kept_log_lock);
  return kept_log_value;
}

void forget_kept_log() {
  std::lock_guard<std::mutex> lock(kept_log_lock);
  kept_log_value = {};
}

void note_compose_files_ran(const std::filesystem::path& base, const ComposeProject& project) {
  try {
    const auto files = project.files.empty() ? folder_compose_files(base) : project.files;
    const auto dir = running_copy_dir(base);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const auto& f : files) {
      auto text = read_file(f);
      if (!text) throw std::runtime_error("cannot read " + path_to_utf8(f));
      write_file_atomically(dir / f.filename(), *text);
    }
    if (files.size() == 1) std::filesystem::remove(dir / kOverrideFileName, ec);
  } catch (const std::exception& e) {
    // Without the copy an update keeps the folder's files as they are then.
    trace(std::string("update: cannot keep the compose files that ran: ") + e.what());
  }
}

ComposeProject compose_project_in_force(const std::filesystem::path& base) {
  auto r = update_record(base);
  // Until a switch has ended, what ran before it is what is in force.
  if (r && r->underway && !r->underway->files.empty()) {
    return project_with(base, r->underway->files);
  }
  if (r && !r->in_force.empty()) return project_with(base, r->in_force);
  // A release unpacked over the folder runs only once the user presses Update.
  auto ran = files_in(running_copy_dir(base));
  if (ran.empty() || copies_match_folder(base, ran)) return folder_project(base);
  return project_with(base, std::move(ran));
}

void finish_unfinished_update(const std::filesystem::path& base, const Progress& progress) {
  auto found = update_record(base);
  if (!found) return;
  UpdateRecord record = *found;
  if (!record.underway) {
    if (!record.unfinished) return;
    // An update begun by an earlier app: its load may have moved tags.
    trace("update: the last update did not end; its kept tags name what ran before again");
    restore_tags(record.kept);
    record.unfinished = false;
    write_record(base, record);
    return;
  }
  const SwitchUnderWay u = *record.underway;
  trace("update: the last " + std::string(u.kind == "update" ? "update" : "way back") +
        " did not end (" + u.stage + "); what ran before it goes back");
  progress("The last " + std::string(u.kind == "update" ? "update" : "way back") +
           " did not end: going back to version " + u.from_version + "...");
  // The new version's files, for what it wrote and to take it down.
  const ComposeProject failed =
      u.kind == "update" ? folder_project(base) : way_back_project(base, record);
  try {
    put_back(base, record, u, failed);
  } catch (const std::exception& e) {
    throw std::runtime_error("Going back to version " + u.from_version +
                             " failed: " + without_end(e.what()) +
                             ". The app tries again at its next start.");
  }
  progress("Done.");
  request_update_check();
}

void update_product(const std::filesystem::path& base, const Progress& progress) {
  const auto found = update_record(base);
  refuse_while_unfinished(found);
  UpdateRecord record = found.value_or(UpdateRecord{});
  std::vector<ArchiveComparison> changed;
  for (auto& c : compare_archives_with_engine(base)) {
    if (c.differs) changed.push_back(std::move(c));
  }
  // After a way back, or with new compose files over the same images, the images may all be in
  // the engine already: only the container changes.
  const ComposeProject ran_with = compose_project_in_force(base);
  if (changed.empty() && ran_with.files.empty()) {
    throw std::runtime_error("Docker already holds every image in this folder.");
  }

  // What runs now, asked before anything changes.
  const ImageNow now = image_now(ran_with);
  const std::string previous_tag =
      now.name.empty() ? "" : repository_of(now.name) + ":" + kPreviousTag;
  std::vector<std::string> moved;
  if (!previous_tag.empty()) moved.push_back(previous_tag);
  for (const auto& c : changed) {
    for (const auto& tag : c.changed_tags) moved.push_back(tag);
  }
  SwitchUnderWay u;
  u.kind = "update";
  u.stage = "saving";
  u.tags = tags_now(moved);
  u.from_version = version_running(base);
  u.to_version = read_version_from({base});
  u.ran = now.ran;
  // The files that ran the container, as they were when it started: by now the folder's own may
  // be the new version's.
  u.files = keep_copies(base, files_that_ran(base, record));
  write_underway(base, record, u);
  const ComposeProject before = project_with(base, u.files);
  publish_compose_project(before);

  // 1. The data as it is, with the container stopped until the new one runs: nothing written
  // after the backup can be lost by going back.
  progress("Saving a backup of the data...");
  try {
    u.backup = save_backup_of(base, before, u.from_version, kBackupBeforeUpdate, kQuiet, false).name;
  } catch (const std::exception& e) {
    drop_underway(base, record);
    throw;
  }
  u.stage = "keeping";
  write_underway(base, record, u);

  // 2. What runs now under a tag of its own, and the new images.
  const auto back_before_recreating = [&](std::string cause) {
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    try {
      put_back(base, record, u, folder_project(base));
    } catch (const std::exception& e) {
      throw std::runtime_error(cause + " Putting back what ran before failed: " +
                               without_end(e.what()) + ". The app tries again at its next start.");
    }
    throw std::runtime_error(cause);
  };
  progress("Keeping the current image for a way back...");
  if (!previous_tag.empty()) {
    const CommandResult tagged = tag_image(now.id, previous_tag);
    if (!tagged.ok()) {
      back_before_recreating("Tagging " + previous_tag +
                             " failed: " + docker_error(tagged, kInstallErrorCutChars));
    }
  }
  std::vector<std::filesystem::path> archives;
  for (const auto& c : changed) archives.push_back(c.archive);
  const CommandResult loaded = load_image_archives(archives, progress);
  if (!loaded.ok()) {
    back_before_recreating("Image load failed: " + docker_error(loaded, kInstallErrorCutChars));
  }

  // 3. The new container, with what ran before taken down when its project has another name.
  progress("Recreating the container...");
  u.stage = "switching";
  write_underway(base, record, u);
  const ComposeProject after = folder_project(base);
  std::string cause;
  if (other_names(before, after)) {
    const CommandResult down = compose_down(before);
    if (!down.ok()) cause = "Stop failed: " + docker_error(down, kInstallErrorCutChars);
  }
  publish_compose_project(after);
  if (cause.empty()) {
    const CommandResult up = compose_up(after);
    cause = up.ok() ? "" : docker_error(up, kInstallErrorCutChars);
  }
  // 4. Proven well, or everything goes back.
  if (cause.empty()) cause = wait_until_well(after, progress);
  if (!cause.empty()) go_back(base, record, u, after, cause, progress);

  std::vector<KeptTag> kept;
  if (!previous_tag.empty()) kept.push_back({previous_tag, now.id});
  for (const auto& t : u.tags) {
    if (t.tag != previous_tag && !t.id.empty()) kept.push_back(t);
  }
  record.kept = kept;
  record.compose_copy = u.files;
  record.previous = true;
  record.previous_image = now.id;
  record.previous_backup = u.backup;
  record.in_force.clear();
  record.previous_version = u.from_version;
  record.version = u.to_version;
  record.underway.reset();
  record.unfinished = false;
  write_record(base, record);
  remove_unnamed_copies(base, record);
  note_compose_files_ran(base, after);
  progress("Done.");
  request_update_check();
}

void roll_back(const std::filesystem::path& base, const Progress& progress) {
  const auto found = update_record(base);
  refuse_while_unfinished(found);
  if (!found || !found->previous) {
    throw std::runtime_error("There is no earlier image to go back to.");
  }
  UpdateRecord record = *found;
  const std::string image = way_back_image(record);
  if (const ImageLookup there = image_id(image); !there.answered || there.id.empty()) {
    throw std::runtime_error(
        there.answered ? "The image that ran before the last update is no longer in Docker."
                       : "Could not ask Docker for the earlier image: " +
                             docker_error(there.inspect, kInstallErrorCutChars));
  }
  const ComposeProject now_project = compose_project_in_force(base);
  SwitchUnderWay u;
  u.kind = "way-back";
  u.stage = "saving";
  std::vector<std::string> moved;
  for (const auto& k : record.kept) moved.push_back(k.tag);
  u.tags = tags_now(moved);
  u.from_version = version_running(base);
  u.to_version = record.previous_version;
  u.ran = image_now(now_project).ran;
  u.files = keep_copies(base, now_project.files.empty() ? folder_compose_files(base)
                                                        : now_project.files);
  write_underway(base, record, u);
  const ComposeProject before = project_with(base, u.files);
  publish_compose_project(before);

  progress("Saving a backup of the data...");
  try {
    u.backup =
        save_backup_of(base, before, u.from_version, kBackupBeforeRestore, kQuiet, false).name;
  } catch (const std::exception& e) {
    drop_underway(base, record);
    throw;
  }
  u.stage = "switching";
  write_underway(base, record, u);

  // The folder's files may name other images (a versioned tag): then the copies run.
  const ComposeProject back = way_back_project(base, record);
  const auto& files = back.files;
  std::string cause;
  PutBack data;
  try {
    progress("Tagging the earlier image again...");
    for (const auto& k : record.kept) tag_or_throw(k.id, k.tag);
    if (other_names(before, back)) {
      const CommandResult down = compose_down(before);
      if (!down.ok()) {
        throw std::runtime_error("Stop failed: " + docker_error(down, kInstallErrorCutChars));
      }
    }
    if (const auto backup = previous_backup_of(base, record)) {
      progress("Putting back the data from before the update...");
      data = put_back_data(base, backup_path(base, record.previous_backup), back, kQuiet);
    }
    progress("Recreating the container...");
    publish_compose_project(back);
    const CommandResult up = compose_up(back);
    if (!up.ok()) throw std::runtime_error(docker_error(up, kInstallErrorCutChars));
  } catch (const std::exception& e) {
    cause = e.what();
  }
  if (cause.empty()) cause = wait_until_well(back, progress);
  if (!cause.empty()) go_back(base, record, u, back, cause, progress);

  if (const std::string kept = remove_asides(data); !kept.empty()) trace("update:" + kept);
  record.previous = false;
  record.in_force = files;
  if (!record.previous_version.empty()) record.version = record.previous_version;
  // The way back is taken: its backup is one like the others, kept or let go by their rule.
  record.previous_image.clear();
  record.previous_backup.clear();
  record.underway.reset();
  write_record(base, record);
  remove_unnamed_copies(base, record);
  note_compose_files_ran(base, back);
  progress("Done.");
  request_update_check();
}

}  // namespace kestrune
