// Whether the folder's image archives hold images that the engine does not run yet: the
// comparison of each archive's manifest with the engine's IDs, and the background check that
// keeps its result for the status snapshot.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/base.h"
#include "container/container.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

ImageLookup engine_id_of(const std::string& tag) {
  ImageLookup found = image_id(tag);
  if (!found.answered) trace("update: " + failure_text("image inspect " + tag, found.inspect));
  return found;
}

ArchiveComparison compare_one(const std::filesystem::path& archive,
                              const std::optional<std::vector<ArchiveImage>>& images) {
  ArchiveComparison c;
  c.archive = archive;
  if (!images) return c;
  c.images = *images;
  c.known = true;
  for (const auto& image : c.images) {
    for (const auto& tag : image.tags) {
      const ImageLookup found = engine_id_of(tag);
      if (!found.answered) {
        // The engine could not tell: nothing is offered on a guess.
        c.known = false;
        c.differs = false;
        c.changed_tags.clear();
        return c;
      }
      if (found.id != image.id) {
        c.differs = true;
        c.changed_tags.push_back(tag);
      }
    }
  }
  return c;
}

// An archive as the check last saw it.
struct ArchiveSeen {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
  std::optional<std::vector<ArchiveImage>> images;
};

bool same_stamp(const ArchiveSeen& a, const ArchiveSeen& b) {
  return a.size == b.size && a.mtime == b.mtime;
}

ArchiveSeen stamp_of(const std::filesystem::path& archive) {
  ArchiveSeen seen;
  std::error_code ec;
  seen.size = std::filesystem::file_size(archive, ec);
  if (ec) seen.size = static_cast<std::uintmax_t>(-1);
  seen.mtime = std::filesystem::last_write_time(archive, ec);
  return seen;
}

// Whether the way back can be taken: the record has one and the engine still holds its image
// (`docker image prune` may have taken it).
void way_back_now(const std::filesystem::path& base, UpdateStatus& s) {
  const auto record = update_record(base);
  if (!record || !record->previous) return;
  const std::string id = way_back_image(*record);
  if (id.empty()) {
    s.way_back = true;
    s.way_back_line = way_back_line(base);
    return;
  }
  const ImageLookup found = engine_id_of(id);
  // When the engine cannot tell, the way back stays offered; taking it asks again.
  s.way_back = !found.answered || !found.id.empty();
  if (s.way_back) s.way_back_line = way_back_line(base);
}

std::atomic<bool> checker_started{false};

// The check's shared state. Never destroyed: the checker thread runs until the process ends and
// may still wait on it while static objects are torn down.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool check_wanted = false;
  UpdateStatus status;
  std::function<void()> backups_changed;
};
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

void publish(const UpdateStatus& s) {
  std::lock_guard<std::mutex> lock(shared().lock);
  shared().status = s;
}

void update_checker(std::filesystem::path base, std::vector<std::filesystem::path> version_in,
                    std::string version) {
  std::map<std::filesystem::path, ArchiveSeen> seen;
  std::vector<ArchiveSeen> compose_seen;
  bool first = true;
  auto engine_asked = std::chrono::steady_clock::now();
  bool last_available = false;
  std::uint64_t backups_seen = backups_stamp(base);
  for (;;) {
    try {
      // A backup made, deleted or copied into the folder by hand shows in the page at once.
      if (const std::uint64_t b = backups_stamp(base); b != backups_seen) {
        backups_seen = b;
        std::function<void()> tell;
        {
          std::lock_guard<std::mutex> lock(shared().lock);
          tell = shared().backups_changed;
        }
        if (tell) tell();
        // The way back's line names its backup.
        std::lock_guard<std::mutex> lock(shared().lock);
        shared().check_wanted = true;
      }
      bool changed = first;
      std::map<std::filesystem::path, ArchiveSeen> now_seen;
      for (const auto& archive : image_archives(base)) {
        ArchiveSeen s = stamp_of(archive);
        const auto before = seen.find(archive);
        if (before != seen.end() && same_stamp(before->second, s)) {
          s.images = before->second.images;
        } else {
          std::string why;
          s.images = archive_images(archive, &why);
          if (!s.images) trace("update: " + path_to_utf8(archive.filename()) + ": " + why);
          changed = true;
        }
        now_seen.emplace(archive, std::move(s));
      }
      if (now_seen.size() != seen.size()) changed = true;
      seen = std::move(now_seen);
      // Compose files unpacked over the same images are a new release too.
      std::vector<ArchiveSeen> compose_now;
      for (const auto& f : folder_compose_files(base)) compose_now.push_back(stamp_of(f));
      if (!std::equal(compose_now.begin(), compose_now.end(), compose_seen.begin(),
                      compose_seen.end(), same_stamp)) {
        changed = true;
      }
      compose_seen = std::move(compose_now);
      // A new release unpacked over the folder brings its version file with its archives.
      if (changed && !first) version = read_version_from(version_in);

      bool requested = false;
      {
        std::lock_guard<std::mutex> lock(shared().lock);
        requested = shared().check_wanted;
        shared().check_wanted = false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (changed || requested ||
          now - engine_asked >= std::chrono::duration<double>(kUpdateEngineIntervalS)) {
        engine_asked = now;
        UpdateStatus s;
        s.version = version;
        std::vector<std::string> changed_tags;
        const ComposeProject in_force = compose_project_in_force(base);
        for (const auto& [archive, a] : seen) {
          const ArchiveComparison c = compare_one(archive, a.images);
          if (c.differs) {
            s.available = true;
            for (const auto& t : c.changed_tags) changed_tags.push_back(t);
          }
        }
        if (!s.available) {
          // After a way back from a versioned tag, or with a release's compose files unpacked
          // over the same images, the engine holds the folder's images but the container runs
          // the kept compose files: the folder's version is not running.
          if (!in_force.files.empty()) {
            s.available = true;
            changed_tags.push_back("the compose files that started the container");
          }
        }
        if (s.available) s.running_image = running_image(in_force).id;
        way_back_now(base, s);
        if (first || s.available != last_available) {
          std::string tags;
          for (const auto& t : changed_tags) tags += (tags.empty() ? "" : ", ") + t;
          trace(std::string("update: ") + (s.available
                                               ? "the archives hold newer images (" + tags + ")"
                                               : "the engine holds the archives' images"));
        }
        last_available = s.available;
        first = false;
        publish(s);
      }
    } catch (const std::exception& e) {
      trace(std::string("update: check failed: ") + e.what());
      first = false;
    } catch (...) {
      trace("update: check failed");
      first = false;
    }
    std::unique_lock<std::mutex> lock(shared().lock);
    shared().wake.wait_for(lock, std::chrono::duration<double>(kUpdateWatchIntervalS),
                           [] { return shared().check_wanted; });
  }
}

}  // namespace

std::vector<ArchiveComparison> compare_archives_with_engine(const std::filesystem::path& base) {
  std::vector<ArchiveComparison> out;
  for (const auto& archive : image_archives(base)) {
    std::string why;
    const auto images = archive_images(archive, &why);
    if (!images) trace("update: " + path_to_utf8(archive.filename()) + ": " + why);
    out.push_back(compare_one(archive, images));
  }
  return out;
}

void start_update_checker() {
  if (checker_started.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(shared().lock);
    shared().status.version = APP_VERSION;
    // Until the first check has asked the engine, the record tells.
    shared().status.way_back = way_back_exists(app_dir());
    if (shared().status.way_back) shared().status.way_back_line = way_back_line(app_dir());
  }
  try {
    std::thread(update_checker, app_dir(), version_folders(), APP_VERSION).detach();
  } catch (const std::exception& e) {
    trace(std::string("update: cannot start the check: ") + e.what());
  }
}

void on_backups_change(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(shared().lock);
  shared().backups_changed = std::move(changed);
}

void request_update_check() {
  std::lock_guard<std::mutex> lock(shared().lock);
  shared().check_wanted = true;
  shared().wake.notify_all();
}

UpdateStatus update_status() {
  std::lock_guard<std::mutex> lock(shared().lock);
  UpdateStatus s = shared().status;
  if (s.version.empty()) s.version = APP_VERSION;
  return s;
}

}  // namespace kestrune
