// Installation business: the first installation, updates and the way back, their records, and
// the self-signed TLS certificate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "container/container.h"
#include "setup/backup-file.h"

namespace kestrune {

inline constexpr const char* UNFINISHED_DIR_NAME = "unfinished-installs";
inline constexpr const char* UPDATES_DIR_NAME = "updates";
// In the product folder: its backups. In the local folder: the record of a backup under way.
inline constexpr const char* BACKUPS_DIR_NAME = "backups";

using Progress = std::function<void(const std::string&)>;

// Failure texts from Docker are cut to this many characters.
inline constexpr std::size_t kInstallErrorCutChars = 300;

// What the set-up page says, and a refused installation answers, when a first installation
// would delete what Docker holds of the product.
inline constexpr const char* kDataHeldText =
    "Kestrune is already installed in Docker, with its data. Installing again deletes that data.";

// The record of an unfinished first installation of `base`, in the local folder, keyed by the
// folder's full path; its text names the path and the stage reached ("begun", "cleared").
std::filesystem::path unfinished_record_path(const std::filesystem::path& base);
std::string unfinished_record_text(const std::filesystem::path& base, std::string_view stage);
// The stage of base's unfinished installation; nullopt when there is none.
std::optional<std::string> unfinished_stage(const std::filesystem::path& base);
// True when the product folder holds no entry named .env, or a first installation of it began
// and has not reached its end.
bool needs_install();

// Installs the product in the product folder, reporting each stage; throws on failure with the
// text the user sees. A first installation clears what Docker holds of the product only with
// `delete_data`; without it, it refuses before anything changes when Docker holds some
// (kDataHeldText) or cannot tell.
void do_install(const Progress& progress, bool delete_data = false);
// The same for the product folder `base`.
void install_into(const std::filesystem::path& base, const Progress& progress,
                  bool delete_data = false);
// A first installation of `base` that takes .env, the certificate and the data from the backup
// `name` of base/backups instead of making new ones (how a product moves to a new computer);
// refuses as install_into does. Returns the outcome's text.
std::string install_from_backup(const std::filesystem::path& base, const std::string& name,
                                const Progress& progress, bool delete_data);
// Whether an installation in `base` now would take down what Docker holds of the product: a
// first one that has not cleared yet.
bool installation_clears(const std::filesystem::path& base);
// Entries of base/images whose whole name matches *.tar, sorted by code point.
std::vector<std::filesystem::path> image_archives(const std::filesystem::path& base);
// The text of a new .env with this SECRET_KEY, and TLS_DISABLE=1 when `tls_disabled`.
std::string new_env_text(const std::string& secret_key, bool tls_disabled);
// 40 lowercase hex digits: one random UUID's 32 and the first 8 of a second one.
std::string new_secret_key();

// True when base/data/tls holds a certificate and key afterwards (found or made); false when
// making them failed, which is traced and reported.
bool ensure_tls_cert(const std::filesystem::path& base, const Progress& progress);
// Makes a new key and certificate for this computer; throws on any failure.
void generate_self_signed(const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path);
// The same for a given host name and its IPv4 address (left out when it is 127.0.0.1 or not an
// IPv4 address).
void make_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                      const std::string& host, const std::string& ipv4);
// The host name as a certificate's DNS name: labels with letters outside ASCII as their IDNA
// A-label (xn--...); nothing when it cannot be written so.
std::optional<std::string> dns_name_of(std::string_view host);
// This computer's host name without its domain; throws when it cannot be had.
std::string host_name();
// The host's first IPv4 address, or "127.0.0.1" when it does not resolve.
std::string first_ipv4(const std::string& host);

// --- Updates and the way back ---

// The largest manifest.json an image archive may hold; a bigger one is refused unread.
inline constexpr std::uintmax_t kManifestMaxBytes = 16u << 20;
// The longest member name a long-name or extended header may give.
inline constexpr std::uintmax_t kTarLongNameMaxBytes = 64u << 10;
// How often the update check looks at the archives' names, sizes and modification times.
inline constexpr double kUpdateWatchIntervalS = 2;
// How often it asks the engine again when nothing changed, so an update made outside shows.
inline constexpr double kUpdateEngineIntervalS = 60;

// One image of an image archive: its ID ("sha256:" and 64 hex digits) and its tags ("repo:tag").
struct ArchiveImage {
  std::string id;
  std::vector<std::string> tags;
};
// The images that an archive written by `docker save` names in its manifest.json; nullopt when it
// has no manifest that can be read, with the reason in `why` when given. Seeks over members,
// reading only headers and the manifest.
std::optional<std::vector<ArchiveImage>> archive_images(const std::filesystem::path& archive,
                                                        std::string* why = nullptr);
// The contents of the member `name` of a tar archive (ustar, GNU and pax long names), at most
// `max_bytes` long; nullopt with the reason in `why` when the archive is malformed, the member is
// missing or too long.
std::optional<std::string> tar_member(const std::filesystem::path& archive, std::string_view name,
                                      std::uintmax_t max_bytes, std::string* why = nullptr);
// The same for an archive held in memory.
std::optional<std::string> tar_member_in(std::string_view archive, std::string_view name,
                                         std::uintmax_t max_bytes, std::string* why = nullptr);
// The images a manifest.json names; nullopt with the reason when it is not one.
std::optional<std::vector<ArchiveImage>> manifest_images(std::string_view manifest,
                                                         std::string* why = nullptr);
// One archive of images/ against the engine: `differs` when at least one of its tags has another
// ID in the engine than in the archive, or is missing there. An archive without a readable
// manifest is `known` false and never differs.
struct ArchiveComparison {
  std::filesystem::path archive;
  std::vector<ArchiveImage> images;
  bool known = false;
  bool differs = false;
  std::vector<std::string> changed_tags;  // the tags whose ID differs or is missing
};
// Compares each archive of image_archives(base) with the engine (`docker image inspect --format
// {{.Id}} TAG` per tag); runs docker, so never on a request's thread.
std::vector<ArchiveComparison> compare_archives_with_engine(const std::filesystem::path& base);

// The latest result of the background update check.
struct UpdateStatus {
  bool available = false;
  std::string version;        // the folder's version (__version__.txt), read again on a new release
  std::string running_image;  // the ID of the image the service's container runs, "" unknown
  std::string running_version;  // the version that runs: version_running, filled by the snapshot
  bool way_back = false;        // a way back exists and the engine still holds its image
  std::string way_back_line;    // way_back_line's text while it does
};
// Starts the background update check once per process (later calls do nothing): it checks at
// once, then whenever the archives or the folder's compose files change (names, sizes and
// modification times, looked at every kUpdateWatchIntervalS; manifests are read again only for
// archives that changed), when asked, and every kUpdateEngineIntervalS; one check at a time.
void start_update_checker();
// Asks the checker for a check now (after an update or a way back); never blocks.
void request_update_check();
UpdateStatus update_status();

// The tag under which an update keeps the image that ran before it.
inline constexpr const char* kPreviousTag = "kestrune-previous";

// What an update kept of what ran before it, in the local folder beside the unfinished-
// installation record, keyed by the product folder's path.
struct KeptTag {
  std::string tag;  // "repo:tag"
  std::string id;   // the ID it named before the update
};
// An update or a way back under way: what ran before it, so that all of it can be put back
// until the container it starts is proven well.
struct SwitchUnderWay {
  std::string kind;   // "update" or "way-back"
  // "saving" while the backup is made (nothing else has changed yet), "switching" once tags,
  // files or data may have changed, "going-back" while what ran before is put back.
  std::string stage;
  std::string backup;                         // the backup of the data before it, once whole
  std::vector<std::filesystem::path> files;   // copies of the compose files that ran before it
  std::vector<KeptTag> tags;                  // the tags it moves, as they were ("" id: none)
  std::string from_version;
  std::string to_version;
  bool ran = false;  // whether the container ran before it
  // Whether what the new version wrote is in a backup already (going back makes one once).
  std::string after_backup;
};
struct UpdateRecord {
  std::vector<KeptTag> kept;
  // The copies of the compose files that ran before the update (docker-compose.yml first, then
  // the override when there was one).
  std::vector<std::filesystem::path> compose_copy;
  // Whether a way back is there: from a kept state that the last update replaced.
  bool previous = false;
  // The compose files in force: empty for the product folder's own, else the copies, with
  // the product folder as Compose's project folder.
  std::vector<std::filesystem::path> in_force;
  // An update began and did not reach its end: a crash or a closed window cut it short.
  bool unfinished = false;
  // The version that runs, as the installation or the last update left it ("" unknown), and the
  // one that ran before the last update, for its way back.
  std::string version;
  std::string previous_version;
  // A restore under way: the backup it puts back, and the one it made of what was there before
  // ("" until that is whole).
  std::string restoring;
  std::string restore_before;
  // The way back of the last update: the ID of the image that ran before it, and the backup of
  // the data it made first ("" when there was none).
  std::string previous_image;
  std::string previous_backup;
  // An update or a way back under way, until the new container is proven well.
  std::optional<SwitchUnderWay> underway;
};
std::filesystem::path update_record_path(const std::filesystem::path& base);
// The record's folder for `base` (where the compose copies lie).
std::filesystem::path update_copy_dir(const std::filesystem::path& base);
std::string update_record_text(const std::filesystem::path& base, const UpdateRecord& record);
// Writes the record of `base` whole; throws when it cannot.
void write_update_record(const std::filesystem::path& base, const UpdateRecord& record);
// The record of `base`; nullopt when there is none, or it names another folder or cannot be read.
std::optional<UpdateRecord> update_record(const std::filesystem::path& base);
// The version the product in `base` runs: the one its installation or last update recorded,
// else (installed before versions were recorded) the folder's.
std::string version_running(const std::filesystem::path& base);
// Records `version` as the one that runs in `base`; a failure is traced.
void note_version_running(const std::filesystem::path& base, const std::string& version);
// At the start of an installed product whose version no installation or update recorded (an
// older app installed it): the folder's version is recorded as the one that runs, so that an
// update unpacked later knows the version it replaces.
void note_version_at_start(const std::filesystem::path& base);
// The ID of the image the way back of `record` runs.
std::string way_back_image(const UpdateRecord& record);
// Whether a way back exists for `base`, as the record tells (its image is not asked for).
bool way_back_exists(const std::filesystem::path& base);
// The line above Go back: the version it goes back to and the backup of the data it puts back,
// when that backup is still there; "" without a way back.
std::string way_back_line(const std::filesystem::path& base);
// Whether an update or a way back began and did not end (the app was killed meanwhile).
bool update_unfinished(const std::filesystem::path& base);
// After such an update or way back: puts back what ran before it, with its data, and runs it;
// throws with the user's text when that fails, leaving the record to try again.
void finish_unfinished_update(const std::filesystem::path& base, const Progress& progress);
// The log of a version that failed to start and was put back, kept for the page until the next
// action begins.
struct KeptLog {
  std::string version;
  std::string text;
};
KeptLog kept_log();
void forget_kept_log();
// Keeps a copy of the compose files of `project`, which started the container just now, for an
// update's way back: by the time of the update the folder may hold the new version's. A failure
// is traced.
void note_compose_files_ran(const std::filesystem::path& base, const ComposeProject& project);
// The project that Stop, Restart, Logs and the update check use: while an update or a way back
// is unfinished, the files that ran before it; else with the record's compose files in force,
// else the copy of those that started the container when the folder's own have changed since,
// else the folder's own. Runs no docker.
ComposeProject compose_project_in_force(const std::filesystem::path& base);

// The failure of an update or a way back that put back what ran before it: the text says both.
struct PutBackFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Sets what an update or a way back calls (on its thread) when the step under way failed and it
// goes on to put back what ran before it.
void on_step_failed(std::function<void()> told);

// How long a container without a health check must run, not restarted, to count as well.
inline constexpr double kRunningProvesWellS = 15;
// The longest wait for a health check to pass.
inline constexpr double kHealthWaitMaxS = 600;
// Updates the product as one transaction: a before-update backup of the data, the images of the
// archives that differ loaded and what runs now kept for a way back, the container recreated,
// and the new container proven well. When it does not start well, what ran before is put back
// with the data from the backup and runs again. Reports each step; throws with the user's text
// on failure.
void update_product(const std::filesystem::path& base, const Progress& progress);
// Goes back to what ran before the last update, with the data from its before-update backup
// when that is still there, after a before-restore backup of the data of now; proven well as an
// update is, and put back the same way when it is not.
void roll_back(const std::filesystem::path& base, const Progress& progress);

// --- Backups ---

// A backup's kinds: made by the user, or by the app before an update or a restore.
inline constexpr const char* kBackupManual = "manual";
inline constexpr const char* kBackupBeforeUpdate = "before-update";
inline constexpr const char* kBackupBeforeRestore = "before-restore";

// Whether `name` can name a backup file: "kestrune-" ... ".tar", of letters, digits, '.', '_'
// and '-' alone, so that it names a file in backups/ and nothing else.
bool is_backup_file_name(std::string_view name);
// A file of backups/ as the status page lists it.
struct BackupListing {
  std::string name;
  std::string created;  // UTC, ISO 8601
  std::string version;
  std::string kind;
  std::uintmax_t bytes = 0;
  bool readable = false;
  std::string why;  // why it cannot be restored, when it cannot
};
// The backups in base/backups, newest first; a file that is not a readable backup is listed
// with its reason.
std::vector<BackupListing> list_backups(const std::filesystem::path& base);
// Makes a backup of `kind` of the product in `base`: the container is stopped for the copy when
// it runs, and started again after it, also on a failure. Returns the file's name; throws with
// the user's text, leaving no partial file, when it cannot be made.
std::string make_backup(const std::filesystem::path& base, const std::string& kind,
                        const Progress& progress);
// A backup's file name, and whether the container ran before it.
struct SavedBackup {
  std::string name;
  bool ran = false;
};
// The same for the project `project` running `version`; with `start_after` false a container
// that ran stays stopped afterwards (it is started again only on a failure).
SavedBackup save_backup_of(const std::filesystem::path& base, const ComposeProject& project,
                           const std::string& version, const std::string& kind,
                           const Progress& progress, bool start_after);
// Whether a backup of `base` began and did not end (the app was killed or crashed meanwhile).
bool backup_unfinished(const std::filesystem::path& base);
// After such a backup: removes its partial file and starts the container again when it ran.
void finish_unfinished_backup(const std::filesystem::path& base, const Progress& progress);
// A number that changes whenever a file of base/backups is added, removed or changed.
std::uint64_t backups_stamp(const std::filesystem::path& base);
// Sets what the update check calls (on its thread) when backups_stamp has changed; it looks
// every few seconds.
void on_backups_change(std::function<void()> changed);
// "2027-01-04T18:30:00Z" as "4 January 2027, 18:30" in this computer's time; the text itself
// when it is not such a time.
std::string local_time_text(const std::string& iso_utc);
// "the backup of 4 January 2027, 18:30 (version 1.0)", in this computer's time.
std::string backup_title(const BackupListing& b);
// "Restored the backup of 4 January 2027, 18:30 (version 1.0)."
std::string restored_text(const BackupInfo& info);
// The file of backup `name` in base/backups; throws "There is no such backup." for a name that
// is not one (a path, "..", another folder) or names no file.
std::filesystem::path backup_path(const std::filesystem::path& base, const std::string& name);
// Restores the backup `name` into the installed product: a backup of what is there now first,
// then each mount's data (matched by where the container sees it) and .env, then the container
// starts. On a failure the data from before goes back. Returns the outcome's text; throws with
// the user's text.
std::string restore_backup(const std::filesystem::path& base, const std::string& name,
                           const Progress& progress);
// What putting back a backup's data did: the bind folders it moved aside, for removal once all
// is back, and the image the container runs.
struct PutBack {
  std::vector<std::filesystem::path> asides;
  std::vector<std::filesystem::path> binds;  // the bind folders it filled
  std::string image;
  BackupInfo info;
};
// Puts each mount's data of the backup in `file` back through the service's container of
// `project` (made when there is none), stopped, and .env back into `base`; throws with the
// user's text. The container may be gone afterwards (a volume was made again): the product's
// start makes it.
PutBack put_back_data(const std::filesystem::path& base, const std::filesystem::path& file,
                      const ComposeProject& project, const Progress& progress);
// Removes the aside folders; the outcome's sentence for those that stay, else "".
std::string remove_asides(const PutBack& done);
// Puts back the data of the backup in `file` (put_back_data) and starts the container of
// `project`; the aside folders go once all is back, and with `stale`, those that an earlier
// attempt cut short left beside the same folders too. Returns remove_asides's sentence.
std::string put_back_and_start(const std::filesystem::path& base, const std::filesystem::path& file,
                               const ComposeProject& project, const Progress& progress,
                               bool stale = false);
// Deletes the backup `name` of base/backups; throws with the user's text.
void delete_backup(const std::filesystem::path& base, const std::string& name);

}  // namespace kestrune
