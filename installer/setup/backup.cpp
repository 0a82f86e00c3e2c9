// Backups of the product: its data (each mount of the service's container, as `docker cp`
// writes it), .env, the certificate and the compose files in one file in the product folder's
// backups/, so that a folder copied to a new computer brings them along.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"
#include "setup/backup-file.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPartialSuffix = ".partial";
// Free space asked for beyond the data's estimated size: the estimate is Docker's, rounded.
constexpr double kSpaceMargin = 1.1;
// How many backups of each automatic kind are kept; manual ones are never deleted.
constexpr std::size_t kKeptOfAKind = 3;
// The largest small member (.env, a certificate, a compose file) a backup may hold.
constexpr std::size_t kSmallMemberMaxBytes = 4u << 20;

// The record of a backup under way, in the local folder: what to remove and whether to start the
// container again when the app ends before the backup does.
fs::path backup_record_path(const fs::path& base) {
  return folder_record_path(base, BACKUPS_DIR_NAME, ".json");
}

void write_backup_record(const fs::path& base, const fs::path& partial, bool restart) {
  const auto path = backup_record_path(base);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  write_file_atomically(path, json_text({{"folder", folder_record_key(base)},
                                         {"partial", path_to_utf8(partial)},
                                         {"restart", restart}}));
}

void remove_backup_record(const fs::path& base) {
  std::error_code ec;
  fs::remove(backup_record_path(base), ec);
}

std::string utc_stamp(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char out[32];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

// A version as a file name may hold it.
std::string name_safe(std::string_view version) {
  std::string out;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  return out.empty() ? "unknown" : out.substr(0, 40);
}

// A name in backups/ that no file holds yet: the stamp's name, else with -2, -3, ...
fs::path free_name(const fs::path& dir, const std::string& stem) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".tar";
    if (!fs::exists(dir / name, ec) && !fs::exists(dir / (name + kPartialSuffix), ec)) {
      return dir / name;
    }
  }
}

// The bytes under a folder, links not followed.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

// The source of a bind mount as the backup names it: relative to the product folder when it
// lies inside it.
std::string bind_source(const fs::path& base, const std::string& source) {
  std::error_code ec;
  const fs::path canon_base = fs::weakly_canonical(base, ec);
  const fs::path canon = fs::weakly_canonical(path_from_utf8(source), ec);
  const fs::path rel = canon.lexically_relative(canon_base);
  if (!rel.empty() && *rel.begin() != "..") return path_to_utf8(rel.generic_string());
  return source;
}

std::string bytes_text(std::uint64_t bytes) {
  char out[32];
  if (bytes >= 1000000000) {
    std::snprintf(out, sizeof out, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else if (bytes >= 1000000) {
    std::snprintf(out, sizeof out, "%.0f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 1000) {
    std::snprintf(out, sizeof out, "%.0f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(out, sizeof out, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return out;
}

// The size of the data in a container's mounts: named volumes as Docker estimates them, bind
// folders by walking them.
std::uint64_t data_estimate(const ContainerFacts& facts) {
  std::uint64_t estimate = 0;
  VolumeSizes volumes;
  for (const auto& m : facts.mounts) {
    if (m.type == "volume") {
      if (!volumes.answered) volumes = volume_sizes();
      auto it = volumes.bytes.find(m.name);
      if (it != volumes.bytes.end()) estimate += it->second;
    } else {
      estimate += folder_bytes(path_from_utf8(m.source));
    }
  }
  return estimate;
}

// Refuses `what` when the disk of `dir` has less free space than the data needs, with room.
void check_space(const fs::path& dir, std::uint64_t bytes, const std::string& what) {
  std::error_code ec;
  const fs::space_info space = fs::space(dir, ec);
  const auto needed = static_cast<std::uint64_t>(static_cast<double>(bytes) * kSpaceMargin);
  if (!ec && space.available < needed) {
    throw std::runtime_error("Not enough free space for " + what + ": it needs about " +
                             bytes_text(needed) + ", and the disk of the product folder has " +
                             bytes_text(space.available) + " free.");
  }
}

// The service's container of `project`, made by `compose create` from the compose files when
// there is none (Stop removes it); throws with the user's text when Docker cannot tell or make it.
struct Source {
  std::string container;
  bool made = false;  // made here: a backup removes it again after its copy
  std::string image;
};

Source service_container(const ComposeProject& project) {
  RunningImage image = running_image(project);
  bool made = false;
  if (image.answered && image.container.empty()) {
    const CommandResult created = compose(project, {"create"});
    if (!created.ok()) {
      throw std::runtime_error("Could not make the container: " +
                               docker_error(created, kInstallErrorCutChars));
    }
    made = true;
    image = running_image(project);
  }
  if (!image.answered || image.container.empty()) {
    throw std::runtime_error(
        "Could not ask Docker for the container: " +
        docker_error(image.ps.ok() ? image.inspect : image.ps, kInstallErrorCutChars));
  }
  return {image.container, made, image.id};
}

// Keeps the newest kKeptOfAKind backups of `kind`, deleting older ones; traced, never thrown.
// A backup that the update record names (a way back's data, one under way) is never deleted.
void apply_retention(const fs::path& base, const std::string& kind) {
  if (kind == kBackupManual) return;
  std::set<std::string> named;
  if (const auto r = update_record(base)) {
    named = {r->previous_backup, r->restore_before, r->restoring};
    if (r->underway) {
      named.insert(r->underway->backup);
      named.insert(r->underway->after_backup);
    }
  }
  std::size_t seen = 0;
  for (const auto& b : list_backups(base)) {
    if (!b.readable || b.kind != kind || named.count(b.name)) continue;
    if (++seen <= kKeptOfAKind) continue;
    std::error_code ec;
    fs::remove(base / BACKUPS_DIR_NAME / path_from_utf8(b.name), ec);
    trace("backup: removed the older " + kind + " backup " + b.name +
          (ec ? " failed: " + ec.message() : ""));
  }
}

}  // namespace

bool is_backup_file_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 200 || !name.starts_with("kestrune-") ||
      !name.ends_with(".tar")) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::vector<BackupListing> list_backups(const fs::path& base) {
  std::vector<std::pair<BackupListing, fs::file_time_type>> found;
  std::error_code ec;
  const fs::path dir = base / BACKUPS_DIR_NAME;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    std::error_code e2;
    if (!is_backup_file_name(name) || it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    BackupListing b;
    b.name = name;
    b.bytes = it->file_size(e2);
    const BackupReading reading = read_backup(it->path());
    b.readable = reading.readable;
    b.why = reading.why;
    if (reading.readable) {
      b.created = reading.info.created;
      b.version = reading.info.version;
      b.kind = reading.info.kind;
    }
    found.emplace_back(std::move(b), it->last_write_time(e2));
  }
  // Newest first: by the time the backup names, then, within its second, by when it was written.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.created != b.first.created) return a.first.created > b.first.created;
    if (a.second != b.second) return a.second > b.second;
    return a.first.name > b.first.name;
  });
  std::vector<BackupListing> out;
  for (auto& f : found) out.push_back(std::move(f.first));
  return out;
}

namespace {

using Saved = SavedBackup;

}  // namespace

SavedBackup save_backup_of(const fs::path& base, const ComposeProject& project,
                           const std::string& version, const std::string& kind,
                           const Progress& progress, bool start_after) {
  const Source source = service_container(project);
  // From here on a container made for the copy goes again, whatever happens.
  struct MadeContainer {
    const Source& s;
    ~MadeContainer() {
      if (s.made) remove_container(s.container);
    }
  } made{source};

  const ContainerFacts facts = container_facts(source.container);
  if (!facts.answered) {
    throw std::runtime_error("Could not ask Docker for the container's mounts: " +
                             docker_error(facts.inspect, kInstallErrorCutChars));
  }

  // Whether the data fits, before anything stops.
  const fs::path dir = base / BACKUPS_DIR_NAME;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("Cannot create the folder " + path_to_utf8(dir) + ".");
  check_space(dir, data_estimate(facts), "a backup");

  const auto now = std::chrono::system_clock::now();
  const fs::path final_path =
      free_name(dir, "kestrune-" + utc_stamp(now, "%Y%m%d-%H%M%S") + "-" + name_safe(version));
  fs::path partial = final_path;
  partial += kPartialSuffix;

  const bool restart = facts.running;
  write_backup_record(base, partial, restart);
  const auto start_again = [&] {
    if (!restart) return;
    const CommandResult r = compose(project, {"start"});
    if (!r.ok()) trace("backup: " + failure_text("compose start", r));
  };
  try {
    if (restart) {
      progress("Stopping the container...");
      const CommandResult stopped = compose(project, {"stop"});
      if (!stopped.ok()) {
        throw std::runtime_error("Stop failed: " + docker_error(stopped, kInstallErrorCutChars));
      }
    }

    BackupInfo info;
    info.created = utc_stamp(now, "%Y-%m-%dT%H:%M:%SZ");
    info.kind = kind;
    info.version = version;
    if (!source.image.empty()) info.images.push_back(source.image);
    info.project = compose_project_name(project).name;
    BackupWriter writer(partial);
    for (std::size_t i = 0; i < facts.mounts.size(); ++i) {
      const ContainerMount& m = facts.mounts[i];
      progress("Saving the data (" + std::to_string(i + 1) + " of " +
               std::to_string(facts.mounts.size()) + ": " + m.destination + ")...");
      writer.begin_streamed(backup_mount_member_name(i + 1), 0600);
      const std::uint64_t offset = writer.streamed_offset();
      const CommandResult copied = copy_out_of_container(source.container, m.destination, partial);
      if (!copied.ok()) {
        throw std::runtime_error("Saving " + m.destination +
                                 " failed: " + docker_error(copied, kInstallErrorCutChars));
      }
      const std::uint64_t size = writer.end_streamed();
      const TarSummary summary = summarize_tar_region(partial, offset, size);
      if (!summary.ok) {
        throw std::runtime_error("Saving " + m.destination + " failed: " + summary.why);
      }
      info.mounts.push_back({m.destination, m.type,
                             m.type == "volume" ? m.name : bind_source(base, m.source),
                             summary.entries, summary.bytes});
    }

    progress("Saving the configuration...");
    const auto add_file = [&](const fs::path& file, const std::string& member) {
      if (!fs::is_regular_file(file, ec)) return;
      auto text = read_file(file);
      if (!text || text->size() > kSmallMemberMaxBytes) {
        throw std::runtime_error("Cannot read " + path_to_utf8(file) + ".");
      }
      writer.add(member, *text, 0600);
    };
    add_file(base / ".env", "product/.env");
    add_file(base / "data" / "tls" / "server.crt", "product/data/tls/server.crt");
    add_file(base / "data" / "tls" / "server.key", "product/data/tls/server.key");
    const auto files = project.files.empty() ? folder_compose_files(base) : project.files;
    for (const auto& f : files) add_file(f, "product/" + path_to_utf8(f.filename()));
    writer.add(kBackupJsonName, backup_json_text(info), 0600);
    writer.finish();
  } catch (const std::system_error& e) {
    // The file could not be written (a full disk, a folder gone): said as the cause.
    fs::remove(partial, ec);
    start_again();
    remove_backup_record(base);
    throw std::runtime_error("Writing the backup failed: " +
                             cut_keeping_cause(e.what(), kInstallErrorCutChars));
  } catch (...) {
    fs::remove(partial, ec);
    start_again();
    remove_backup_record(base);
    throw;
  }
  fs::rename(partial, final_path, ec);
  if (ec) {
    fs::remove(partial, ec);
    start_again();
    remove_backup_record(base);
    throw std::runtime_error("Cannot name the backup " + path_to_utf8(final_path.filename()) + ".");
  }
  if (start_after) {
    if (restart) progress("Starting the container...");
    start_again();
  }
  remove_backup_record(base);
  apply_retention(base, kind);
  const std::string name = path_to_utf8(final_path.filename());
  progress("Backup saved: " + name + " (" + bytes_text(fs::file_size(final_path, ec)) + ").");
  return {name, restart};
}

namespace {

// A backup of `kind` of the project in force; with `start_after` false, a container that ran
// stays stopped (a restore follows).
Saved save_backup(const fs::path& base, const std::string& kind, const Progress& progress,
                  bool start_after) {
  return save_backup_of(base, compose_project_in_force(base), version_running(base), kind,
                        progress, start_after);
}

}  // namespace

std::string make_backup(const fs::path& base, const std::string& kind, const Progress& progress) {
  return save_backup(base, kind, progress, /*start_after=*/true).name;
}

std::string local_time_text(const std::string& iso) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  std::tm tm{};
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return iso;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
#ifdef _WIN32
  const std::time_t t = _mkgmtime(&tm);
  std::tm local{};
  localtime_s(&local, &t);
#else
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
#endif
  if (local.tm_mon < 0 || local.tm_mon > 11) return iso;
  char out[64];
  std::snprintf(out, sizeof out, "%d %s %d, %02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return out;
}

namespace {

const BackupMember* member_named(const BackupReading& r, const std::string& name) {
  for (const auto& m : r.members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The folder of a path in the container: "/" for "/data".
std::string parent_in_container(const std::string& destination) {
  const auto slash = destination.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : destination.substr(0, slash);
}

}  // namespace

std::string backup_title(const BackupListing& b) {
  return "the backup of " + local_time_text(b.created) + " (version " + b.version + ")";
}

std::string restored_text(const BackupInfo& info) {
  BackupListing b;
  b.created = info.created;
  b.version = info.version;
  return "Restored " + backup_title(b) + ".";
}

fs::path backup_path(const fs::path& base, const std::string& name) {
  const fs::path file = base / BACKUPS_DIR_NAME / path_from_utf8(name);
  std::error_code ec;
  if (!is_backup_file_name(name) || !fs::is_regular_file(fs::symlink_status(file, ec))) {
    throw std::runtime_error("There is no such backup.");
  }
  return file;
}

PutBack put_back_data(const fs::path& base, const fs::path& file, const ComposeProject& project,
                      const Progress& progress) {
  const BackupReading reading = read_backup(file);
  if (!reading.readable) {
    throw std::runtime_error("This backup cannot be restored: " + reading.why + ".");
  }
  PutBack done;
  const auto stamp = utc_stamp(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  const Source service = service_container(project);
  done.image = service.image;
  std::string container = service.container;
  const ContainerFacts facts = container_facts(container);
  if (!facts.answered) {
    throw std::runtime_error("Could not ask Docker for the container's mounts: " +
                             docker_error(facts.inspect, kInstallErrorCutChars));
  }
  // Mounts are matched by where the container sees them: on a new computer the folder, and so
  // the project's and the volumes' names, may differ.
  std::vector<const ContainerMount*> targets;
  for (const auto& m : reading.info.mounts) {
    const auto it =
        std::find_if(facts.mounts.begin(), facts.mounts.end(),
                     [&](const ContainerMount& c) { return c.destination == m.destination; });
    if (it == facts.mounts.end()) {
      throw std::runtime_error("The container has no place for the backup's " + m.destination +
                               ".");
    }
    targets.push_back(&*it);
  }
  // Bind folders first, through the service's container; then the volumes, which need it gone.
  // Compose makes it again when the product starts.
  const std::size_t n = reading.info.mounts.size();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    if (targets[i]->type != "volume") order.push_back(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (targets[i]->type == "volume") order.push_back(i);
  }
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = order[step];
    const BackupMount& m = reading.info.mounts[i];
    const ContainerMount& target = *targets[i];
    const BackupMember* member = member_named(reading, backup_mount_member_name(i + 1));
    if (!member) throw std::runtime_error("This backup cannot be restored: a mount is missing.");
    progress("Putting back the data (" + std::to_string(step + 1) + " of " + std::to_string(n) +
             ": " + m.destination + ")...");
    const FileRegion region{file, member->offset, member->size};
    const std::string parent = parent_in_container(m.destination);
    if (target.type == "volume") {
      // Docker copies the image's own files into an empty volume on its first mount: the volume
      // is filled through a container that mounts it without that copy, before Compose does.
      if (!container.empty()) {
        const CommandResult removed = remove_container(container);
        if (!removed.ok()) {
          throw std::runtime_error("Could not remove the container: " +
                                   docker_error(removed, kInstallErrorCutChars));
        }
        container.clear();
      }
      const CommandResult emptied = recreate_volume(target.name);
      if (!emptied.ok()) {
        throw std::runtime_error("Could not empty the volume " + target.name + ": " +
                                 docker_error(emptied, kInstallErrorCutChars));
      }
      std::string filler;
      const CommandResult made = volume_filler(done.image, target.name, m.destination, filler);
      if (!made.ok()) {
        throw std::runtime_error("Could not fill the volume " + target.name + ": " +
                                 docker_error(made, kInstallErrorCutChars));
      }
      const CommandResult copied = copy_into_container(filler, parent, region);
      remove_container(filler);
      if (!copied.ok()) {
        throw std::runtime_error("Putting back " + m.destination +
                                 " failed: " + docker_error(copied, kInstallErrorCutChars));
      }
    } else {
      // The folder goes aside whole; it is removed once the restore is whole.
      const fs::path folder = path_from_utf8(target.source);
      done.binds.push_back(folder);
      fs::path aside = folder;
      aside += ".before-restore-" + stamp;
      std::error_code ec;
      // One left by a restore cut short in the same second keeps its name.
      for (int k = 2; fs::exists(fs::symlink_status(aside, ec)); ++k) {
        aside = folder;
        aside += ".before-restore-" + stamp + "-" + std::to_string(k);
      }
      if (fs::exists(folder, ec)) {
        fs::rename(folder, aside, ec);
        if (ec) {
          throw std::runtime_error("Could not move " + path_to_utf8(folder) +
                                   " aside: " + ec.message() + ".");
        }
        done.asides.push_back(aside);
      }
      fs::create_directories(folder, ec);
      const CommandResult copied = copy_into_container(container, parent, region);
      if (!copied.ok()) {
        throw std::runtime_error("Putting back " + m.destination +
                                 " failed: " + docker_error(copied, kInstallErrorCutChars));
      }
    }
  }
  progress("Putting back the configuration...");
  if (const BackupMember* env = member_named(reading, "product/.env")) {
    auto text = backup_member_text(file, *env, kSmallMemberMaxBytes);
    if (!text) throw std::runtime_error("This backup's .env cannot be read.");
    write_file_atomically(base / ".env", *text);
  }
  done.info = reading.info;
  return done;
}

std::string remove_asides(const PutBack& done) {
  std::string kept;
  for (const auto& aside : done.asides) {
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec) {
      trace("backup: cannot remove " + path_to_utf8(aside) + ": " + ec.message());
      kept += (kept.empty() ? "" : ", ") + path_to_utf8(aside.filename());
    }
  }
  return kept.empty() ? "" : " The data from before the restore stays in " + kept + ".";
}

namespace {

// The folder's compose files stay in force; the user is told when the backup's were others.
std::string compose_files_note(const fs::path& base, const fs::path& file,
                               const BackupReading& reading) {
  bool differ = false;
  for (const char* name : {"docker-compose.yml", "docker-compose.override.yml"}) {
    const BackupMember* m = member_named(reading, std::string("product/") + name);
    std::error_code ec;
    const bool here = fs::exists(base / name, ec);
    if (!m || !here) {
      differ = differ || (m != nullptr) != here;
      continue;
    }
    differ = differ || backup_member_text(file, *m, kSmallMemberMaxBytes) != read_file(base / name);
  }
  return differ ? " The backup was made with other compose files; this folder's stay in force."
                : "";
}

void write_restore_record(const fs::path& base, const std::string& restoring,
                          const std::string& before) {
  UpdateRecord record = update_record(base).value_or(UpdateRecord{});
  record.restoring = restoring;
  record.restore_before = before;
  write_update_record(base, record);
}

}  // namespace

// What the stale aside folders held is in the backup put back.
std::string put_back_and_start(const fs::path& base, const fs::path& file,
                               const ComposeProject& project, const Progress& progress,
                               bool stale) {
  const PutBack done = put_back_data(base, file, project, progress);
  progress("Starting the container...");
  const CommandResult up = compose(project, {"up", "-d", "--remove-orphans"});
  if (!up.ok())
    throw std::runtime_error("Start failed: " + docker_error(up, kInstallErrorCutChars));
  if (stale) {
    for (const auto& folder : done.binds) {
      const std::string prefix = path_to_utf8(folder.filename()) + ".before-restore-";
      std::error_code ec;
      for (auto it = fs::directory_iterator(folder.parent_path(), ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!path_to_utf8(it->path().filename()).starts_with(prefix)) continue;
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (gone)
          trace("backup: cannot remove " + path_to_utf8(it->path()) + ": " + gone.message());
      }
    }
  }
  return remove_asides(done);
}

std::string restore_backup(const fs::path& base, const std::string& name,
                           const Progress& progress) {
  const fs::path file = backup_path(base, name);
  const BackupReading reading = read_backup(file);
  if (!reading.readable) {
    throw std::runtime_error("This backup cannot be restored: " + reading.why + ".");
  }
  const ComposeProject project = compose_project_in_force(base);
  // The backup of now, and the backup's data beside the folders moved aside until it is whole.
  std::uint64_t needed = 0;
  for (const auto& m : reading.info.mounts) needed += m.bytes;
  if (const RunningImage now = running_image(project); now.answered && !now.container.empty()) {
    const ContainerFacts facts = container_facts(now.container);
    if (facts.answered) needed += data_estimate(facts);
  }
  check_space(base / BACKUPS_DIR_NAME, needed, "a restore");
  write_restore_record(base, name, "");
  progress("Saving the current data first...");
  Saved before;
  try {
    before = save_backup(
        base, kBackupBeforeRestore, [](const std::string&) {}, false);
  } catch (const std::exception& e) {
    write_restore_record(base, "", "");
    throw std::runtime_error(std::string("Restore failed: ") + e.what());
  }
  write_restore_record(base, name, before.name);
  if (before.ran) progress("Stopping the container...");
  try {
    const std::string kept = put_back_and_start(base, file, project, progress);
    write_restore_record(base, "", "");
    return restored_text(reading.info) + kept + compose_files_note(base, file, reading);
  } catch (const std::exception& e) {
    // "<cause>." once, whatever the cause's own text ends with.
    std::string cause = e.what();
    while (!cause.empty() && (cause.back() == '.' || cause.back() == '\n')) cause.pop_back();
    cause += ".";
    try {
      put_back_and_start(
          base, base / BACKUPS_DIR_NAME / before.name, project, [](const std::string&) {},
          /*stale=*/true);
    } catch (const std::exception& again) {
      trace(std::string("backup: putting back the data from before the restore failed: ") +
            again.what());
      throw std::runtime_error("Restore failed: " + cause +
                               " Putting back the data from before the restore failed too; it "
                               "is in backups/" +
                               before.name + ".");
    }
    write_restore_record(base, "", "");
    throw std::runtime_error("Restore failed: " + cause +
                             " The data from before the restore is back.");
  }
}

namespace {
void finish_backup_record(const fs::path& base, const Progress& progress);
}  // namespace

void finish_unfinished_backup(const fs::path& base, const Progress& progress) {
  finish_backup_record(base, progress);
  // A restore cut short: what was there before it goes back, before anything else runs.
  auto record = update_record(base);
  if (!record || record->restoring.empty()) return;
  trace("backup: the last restore did not end; the data from before it goes back");
  if (!record->restore_before.empty()) {
    try {
      progress("Putting back the data from before the restore...");
      const std::string kept =
          put_back_and_start(base, base / BACKUPS_DIR_NAME / path_from_utf8(record->restore_before),
                             compose_project_in_force(base), progress, /*stale=*/true);
      if (!kept.empty()) trace("backup:" + kept);
    } catch (const std::exception& e) {
      trace(std::string("backup: putting back the data from before the restore failed: ") +
            e.what());
      return;  // tried again at the next start
    }
  }
  write_restore_record(base, "", "");
}

namespace {

void finish_backup_record(const fs::path& base, const Progress& progress) {
  auto text = read_file(backup_record_path(base));
  if (!text) return;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  const auto folder = j.is_object() ? j.find("folder") : j.end();
  if (folder == j.end() || !folder->is_string() ||
      folder->get<std::string>() != folder_record_key(base)) {
    return;
  }
  trace("backup: the last backup did not end; its partial file goes");
  std::error_code ec;
  if (auto p = j.find("partial"); p != j.end() && p->is_string()) {
    const fs::path partial = path_from_utf8(p->get<std::string>());
    // Only a partial file in this folder's backups/ is removed.
    if (partial.parent_path() == base / BACKUPS_DIR_NAME &&
        path_to_utf8(partial.filename()).ends_with(kPartialSuffix)) {
      fs::remove(partial, ec);
    }
  }
  if (auto r = j.find("restart"); r != j.end() && r->is_boolean() && r->get<bool>()) {
    progress("Starting the container...");
    const CommandResult started = compose(compose_project_in_force(base), {"start"});
    if (!started.ok()) trace("backup: " + failure_text("compose start", started));
  }
  remove_backup_record(base);
}

}  // namespace

bool backup_unfinished(const fs::path& base) {
  std::error_code ec;
  if (fs::exists(backup_record_path(base), ec)) return true;
  auto record = update_record(base);
  return record && !record->restoring.empty();
}

std::uint64_t backups_stamp(const fs::path& base) {
  // FNV-1a over each entry's name, size and modification time, in the listing's order.
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base / BACKUPS_DIR_NAME, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    const auto size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
    const auto mtime = it->last_write_time(e2).time_since_epoch().count();
    entries.push_back(path_to_utf8(it->path().filename()) + "/" + std::to_string(size) + "/" +
                      std::to_string(mtime));
  }
  std::sort(entries.begin(), entries.end());
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& e : entries) {
    for (unsigned char c : e + "\n") h = (h ^ c) * 1099511628211ull;
  }
  // Within the integers a page's script holds exactly.
  return h & ((1ull << 52) - 1);
}

void delete_backup(const fs::path& base, const std::string& name) {
  if (!is_backup_file_name(name)) throw std::runtime_error("There is no such backup.");
  const fs::path file = base / BACKUPS_DIR_NAME / path_from_utf8(name);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
    throw std::runtime_error("There is no such backup.");
  }
  if (!fs::remove(file, ec) || ec) {
    throw std::runtime_error("Could not delete " + name + ": " + ec.message() + ".");
  }
}

}  // namespace kestrune
