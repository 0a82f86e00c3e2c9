#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"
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

// Puts the kept tags back; what fails is traced, the rest still goes back.
void restore_tags(const std::vector<KeptTag>& kept) {
  for (const auto& k : kept) {
    try {
      tag_or_throw(k.id, k.tag);
    } catch (const std::exception& e) {
      trace(std::string("update: ") + e.what());
    }
  }
}

// The record of an update that failed and put back what ran before: no longer unfinished.
void finish_record(const std::filesystem::path& base, UpdateRecord& record) {
  record.unfinished = false;
  try {
    write_record(base, record);
  } catch (const std::exception& e) {
    trace(std::string("update: cannot write the record: ") + e.what());
  }
}

CommandResult compose_up(const ComposeProject& project) {
  return compose(project, {"up", "-d", "--remove-orphans"});
}

// `base` with these compose files in force; none for the folder's own.
ComposeProject project_with(const std::filesystem::path& base,
                            std::vector<std::filesystem::path> files) {
  return {base, std::move(files), ""};
}

std::filesystem::path running_copy_dir(const std::filesystem::path& base) {
  return update_copy_dir(base) / "running";
}

// The compose files kept in `dir`; none when it holds no docker-compose.yml.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / kComposeFileName, ec)) return {};
  return folder_compose_files(dir);
}

// Whether the copies hold the same compose files as the product folder, byte for byte.
bool copies_match_folder(const std::filesystem::path& base,
                         const std::vector<std::filesystem::path>& copies) {
  const auto own = folder_compose_files(base);
  if (own.size() != copies.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i].filename() != copies[i].filename()) return false;
    auto a = read_file(own[i]);
    auto b = read_file(copies[i]);
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path update_record_path(const std::filesystem::path& base) {
  return folder_record_path(base, UPDATES_DIR_NAME, ".json");
}

std::filesystem::path update_copy_dir(const std::filesystem::path& base) {
  auto p = update_record_path(base);
  p.replace_extension();
  return p;
}

std::string update_record_text(const std::filesystem::path& base, const UpdateRecord& record) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& k : record.kept) kept.push_back({{"tag", k.tag}, {"id", k.id}});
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
                    {"restoreBefore", record.restore_before}});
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
  for (const auto& k : *kept) {
    if (!k.is_object() || !k.contains("tag") || !k.contains("id") || !k["tag"].is_string() ||
        !k["id"].is_string()) {
      return std::nullopt;
    }
    r.kept.push_back({k["tag"].get<std::string>(), k["id"].get<std::string>()});
  }
  r.previous = previous->get<bool>();
  auto unfinished = j.find("unfinished");
  r.unfinished = unfinished != j.end() && unfinished->is_boolean() && unfinished->get<bool>();
  // Records written before versions were kept have neither.
  for (auto [key, out] : {std::pair{"version", &r.version},
                          std::pair{"previousVersion", &r.previous_version},
                          std::pair{"restoring", &r.restoring},
                          std::pair{"restoreBefore", &r.restore_before}}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) *out = it->get<std::string>();
  }
  return r;
}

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

bool way_back_exists(const std::filesystem::path& base) {
  auto r = update_record(base);
  return r && r->previous;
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

ComposeProject compose_project_at_start(const std::filesystem::path& base) {
  auto r = update_record(base);
  if (r && r->unfinished) {
    // A load may have moved tags before the crash: Restart must not start half an update.
    trace("update: the last update did not end; its kept tags name what ran before again");
    restore_tags(r->kept);
    r->unfinished = false;
    try {
      write_record(base, *r);
    } catch (const std::exception& e) {
      trace(std::string("update: cannot write the record: ") + e.what());
    }
  }
  return compose_project_in_force(base);
}

ComposeProject compose_project_in_force(const std::filesystem::path& base) {
  auto r = update_record(base);
  if (r && !r->in_force.empty()) return project_with(base, r->in_force);
  // A release unpacked over the folder runs only once the user presses Update.
  auto ran = files_in(running_copy_dir(base));
  if (ran.empty() || copies_match_folder(base, ran)) return folder_project(base);
  return project_with(base, std::move(ran));
}

void update_product(const std::filesystem::path& base, const Progress& progress) {
  UpdateRecord record = update_record(base).value_or(UpdateRecord{});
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

  progress("Keeping the current image for a way back...");
  const RunningImage running = current_image(ran_with);
  std::vector<KeptTag> kept;
  if (!running.id.empty() && !running.name.empty()) {
    const std::string previous = repository_of(running.name) + ":" + kPreviousTag;
    tag_or_throw(running.id, previous);
    kept.push_back({previous, running.id});
  }
  for (const auto& c : changed) {
    for (const auto& tag : c.changed_tags) {
      const std::string id = image_id(tag).id;
      if (!id.empty()) kept.push_back({tag, id});
    }
  }
  // The files that ran the container, as they were when it started: by now the folder's own may
  // be the new version's.
  std::vector<std::filesystem::path> ran = files_in(running_copy_dir(base));
  if (ran.empty()) ran = record.in_force.empty() ? folder_compose_files(base) : record.in_force;
  std::vector<std::filesystem::path> copies;
  const auto dir = update_copy_dir(base);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const auto& f : ran) {
    const auto copy = dir / f.filename();
    copies.push_back(copy);
    if (std::filesystem::equivalent(f, copy, ec)) continue;
    auto text = read_file(f);
    if (!text) throw std::runtime_error("Cannot read " + path_to_utf8(f) + ".");
    write_file_atomically(copy, *text);
  }
  if (copies.size() == 1) std::filesystem::remove(dir / kOverrideFileName, ec);
  record.kept = kept;
  record.compose_copy = copies;
  record.previous = true;
  record.in_force = copies;  // the copies hold what ran until the new container runs
  record.unfinished = true;
  write_record(base, record);
  const ComposeProject before = project_with(base, copies);
  publish_compose_project(before);

  std::vector<std::filesystem::path> archives;
  for (const auto& c : changed) archives.push_back(c.archive);
  const CommandResult loaded = load_image_archives(archives, progress);
  if (!loaded.ok()) {
    // The tags that loaded images took name what ran before again, for Restart.
    restore_tags(kept);
    finish_record(base, record);
    throw std::runtime_error("Image load failed: " + docker_error(loaded, kInstallErrorCutChars));
  }

  progress("Recreating the container...");
  const ComposeProject after = folder_project(base);
  publish_compose_project(after);
  CommandResult up = compose_up(after);
  if (!up.ok()) {
    const std::string cause = "Start failed: " + docker_error(up, kInstallErrorCutChars);
    // The old container may be gone already: what ran before runs again.
    restore_tags(kept);
    publish_compose_project(before);
    CommandResult again = compose_up(before);
    if (!again.ok()) trace("update: the earlier container did not start again: " + again.err);
    finish_record(base, record);
    throw std::runtime_error(cause);
  }
  record.in_force.clear();
  record.unfinished = false;
  record.previous_version = version_running(base);
  record.version = read_version_from({base});
  write_record(base, record);
  note_compose_files_ran(base, after);
  progress("Done.");
  request_update_check();
}

void roll_back(const std::filesystem::path& base, const Progress& progress) {
  auto found = update_record(base);
  if (!found || !found->previous) {
    throw std::runtime_error("There is no earlier image to go back to.");
  }
  UpdateRecord record = *found;
  progress("Tagging the earlier image again...");
  for (const auto& k : record.kept) {
    try {
      tag_or_throw(k.id, k.tag);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Going back failed: ") + e.what());
    }
  }
  // The folder's files may name other images (a versioned tag): then the copies run.
  const auto files = copies_match_folder(base, record.compose_copy)
                         ? std::vector<std::filesystem::path>{}
                         : record.compose_copy;
  progress("Recreating the container...");
  const ComposeProject before = compose_project_in_force(base);
  const ComposeProject back = project_with(base, files);
  publish_compose_project(back);
  CommandResult up = compose_up(back);
  if (!up.ok()) {
    publish_compose_project(before);
    throw std::runtime_error("Start failed: " + docker_error(up, kInstallErrorCutChars));
  }
  record.previous = false;
  record.in_force = files;
  if (!record.previous_version.empty()) record.version = record.previous_version;
  write_record(base, record);
  note_compose_files_ran(base, back);
  progress("Done.");
  request_update_check();
}

}  // namespace kestrune
