// A minimal update check, to be replaced by the full archive reader and checker: reads plain
// ustar members only, and checks on request and every few seconds.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

constexpr double kImageInspectTimeoutS = 30;
constexpr int kCheckPauseS = 5;

// Guards status_now. It is held for assignments and copies, not while docker runs, so
// update_status() does not wait for a check to end.
std::mutex status_lock;
UpdateStatus status_now;
std::mutex wake_lock;
std::condition_variable wake;
// Guarded by wake_lock. It stays true until the checker's next wait ends, so several requests made
// during one check lead to one more check.
bool wanted = false;

// Takes both layouts of a manifest's Config: "blobs/sha256/ab12" and "ab12.json" each give
// "sha256:ab12".
std::string image_id_of(const std::string& config) {
  std::string hex = config;
  if (hex.rfind("blobs/sha256/", 0) == 0) hex = hex.substr(13);
  if (hex.size() > 5 && hex.substr(hex.size() - 5) == ".json") hex.resize(hex.size() - 5);
  return "sha256:" + hex;
}

void check_once() {
  bool available = false;
  // The docker commands finish before status_lock is taken; if the comparison throws, the earlier
  // status stays.
  for (const auto& c : compare_archives_with_engine(app_dir())) available = available || c.differs;
  std::lock_guard<std::mutex> lock(status_lock);
  status_now.available = available;
  status_now.version = APP_VERSION;
}

}  // namespace

std::optional<std::vector<ArchiveImage>> archive_images(const std::filesystem::path& archive,
                                                        std::string* why) {
  std::ifstream in(archive, std::ios::binary);
  char h[512];
  while (in.read(h, 512)) {
    if (h[0] == '\0') break;
    std::string name(h, strnlen(h, 100));
    const unsigned long long size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
    if (name == "manifest.json") {
      std::string text(size, '\0');
      if (!in.read(text.data(), static_cast<std::streamsize>(size))) break;
      // With exceptions off, text that is not JSON gives a discarded value, which is not an array
      // either and so ends in the same break.
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_array()) break;
      std::vector<ArchiveImage> images;
      for (const auto& e : j) {
        if (!e.is_object() || !e.contains("Config") || !e["Config"].is_string()) continue;
        ArchiveImage img{image_id_of(e["Config"].get<std::string>()), {}};
        if (e.contains("RepoTags") && e["RepoTags"].is_array()) {
          for (const auto& t : e["RepoTags"]) {
            if (t.is_string()) img.tags.push_back(t.get<std::string>());
          }
        }
        images.push_back(img);
      }
      return images;
    }
    // Member data is padded to whole 512-byte blocks: a size of 1000 skips (1000 + 511) / 512 = 2
    // blocks, 1024 bytes.
    in.seekg(static_cast<std::streamoff>((size + 511) / 512 * 512), std::ios::cur);
  }
  if (why) *why = "no manifest";
  return std::nullopt;
}

std::vector<ArchiveComparison> compare_archives_with_engine(const std::filesystem::path& base) {
  std::vector<ArchiveComparison> out;
  for (const auto& a : image_archives(base)) {
    ArchiveComparison c;
    c.archive = a;
    if (auto images = archive_images(a)) {
      c.known = true;
      c.images = *images;
      for (const auto& img : c.images) {
        for (const auto& tag : img.tags) {
          CommandResult r = run({"docker", "image", "inspect", "--format", "{{.Id}}", tag},
                                kImageInspectTimeoutS);
          // A nonzero exit counts as a difference, so a tag the engine lacks lands in
          // changed_tags. The output loses its line end before it is compared.
          if (r.rc != 0 || std::string(strip_ws(r.out)) != img.id) {
            c.differs = true;
            c.changed_tags.push_back(tag);
          }
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

void start_update_checker() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] {
    for (;;) {
      // An exception leaving the thread's function would end the process. A failed check is
      // dropped, and the next one comes after the pause.
      try {
        check_once();
      } catch (...) {
      }
      std::unique_lock<std::mutex> lock(wake_lock);
      // The predicate is also tested before waiting, so a request that came while check_once() ran
      // is met at once.
      wake.wait_for(lock, std::chrono::seconds(kCheckPauseS), [] { return wanted; });
      wanted = false;
    }
  }).detach();
}

void request_update_check() {
  std::lock_guard<std::mutex> lock(wake_lock);
  wanted = true;
  wake.notify_all();
}

UpdateStatus update_status() {
  std::lock_guard<std::mutex> lock(status_lock);
  return status_now;
}

}  // namespace kestrune
