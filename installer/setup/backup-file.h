// The backup file: one POSIX tar archive holding the product folder's small files under
// product/, each mount's content as `docker cp -a` writes it (one member, mounts/<n>.tar, never
// unpacked), and backup.json last, which describes the rest. Writing it and reading it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The format this program writes; a backup of a newer one is refused.
inline constexpr int kBackupFormat = 1;
inline constexpr const char* kBackupJsonName = "backup.json";
// The largest backup.json a backup may hold; a larger one is refused unread.
inline constexpr std::uint64_t kBackupJsonMaxBytes = 1u << 20;

// One mount of the service's container. `source` is a volume's name, or a bind's path (relative
// to the product folder when inside it); entries and bytes are its tar's members and the bytes
// of its regular files.
struct BackupMount {
  std::string destination, type, source;
  std::uint64_t entries = 0, bytes = 0;
  bool operator==(const BackupMount&) const = default;
};
// What backup.json says. `created` is UTC ISO 8601 ("2027-01-04T18:30:00Z"); `kind` is "manual",
// "before-update" or "before-restore"; `images` are the IDs the container ran.
struct BackupInfo {
  int format = kBackupFormat;
  std::string created, kind, version;
  std::vector<std::string> images;
  std::string project;  // the Compose project's name
  std::vector<BackupMount> mounts;
  bool operator==(const BackupInfo&) const = default;
};

std::string backup_json_text(const BackupInfo& info);
// nullopt, with a one-line reason the page can show in `why`, when the text is not JSON, a field
// is missing or of the wrong type, or the format is newer than kBackupFormat.
std::optional<BackupInfo> backup_info_from_json(std::string_view text, std::string* why = nullptr);
// The member that holds mount n (1-based): "mounts/<n>.tar".
std::string backup_mount_member_name(std::size_t n);

// Writes a backup member by member, holding none of them in memory. Each call throws
// std::system_error when the file cannot be written, std::logic_error when called out of order
// or with a name the reader would refuse; after a throw the writer is good only for destruction.
class BackupWriter {
 public:
  // Creates `file`, which must not exist yet, readable by this user alone from its creation.
  explicit BackupWriter(std::filesystem::path file);
  // Unless finish() ran, removes the file: half a backup is no backup.
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A member whose bytes are at hand.
  void add(std::string_view name, std::string_view content, unsigned mode = 0600);
  // Begins a member whose size is known only at its end: its bytes are then appended to the
  // file's end, by append() or by another writer of path() (everything before is on the file).
  void begin_streamed(std::string_view name, unsigned mode = 0600);
  void append(std::string_view bytes);
  // Where the streamed member's data begins, from begin_streamed() on: its region for
  // summarize_tar_region.
  std::uint64_t streamed_offset() const { return stream_data_; }
  // Ends the streamed member: fills in its size, which it returns, and pads it.
  std::uint64_t end_streamed();
  // Writes the archive's end and flushes the file to disk, then closes it.
  void finish();

 private:
  void write_at(std::uint64_t offset, std::string_view bytes);
  void expect_at_end(const char* call);

  std::filesystem::path path_;
  std::intptr_t file_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  bool finished_ = false;
  std::int64_t mtime_ = 0;
  std::uint64_t pos_ = 0;  // where the next header goes
  // The member being streamed, while one is.
  bool streaming_ = false;
  std::string stream_name_;
  unsigned stream_mode_ = 0;
  std::uint64_t stream_records_ = 0, stream_header_ = 0, stream_data_ = 0;
};

// A member of the backup; `offset` is where its data begins in the file.
struct BackupMember {
  std::string name;
  std::uint64_t offset = 0, size = 0;
};
// A backup as read: `readable` false with a one-line reason the page can show, else its
// backup.json and members in the file's order.
struct BackupReading {
  bool readable = false;
  std::string why;
  BackupInfo info;
  std::vector<BackupMember> members;
};
// Reads a backup's headers, backup.json and the headers inside each mount's tar, seeking over
// the data. Refused: no tar; cut short or damaged; an outer member that is not a regular file or
// whose name leaves the backup, or a name twice; no backup.json, or one that cannot be read; a
// listed mount without its member, whose tar fails summarize_tar_region, has another root than
// its destination's last name, or holds other counts than backup.json says.
BackupReading read_backup(const std::filesystem::path& file);
// The same for a backup held in memory.
BackupReading read_backup_in(std::string_view bytes);
// A small member's bytes (.env and the like); nullopt when larger than max_bytes or unreadable.
std::optional<std::string> backup_member_text(const std::filesystem::path& file,
                                              const BackupMember& member, std::size_t max_bytes);

// What a tar archive inside a file holds: `ok` when every name lies under one root folder
// (`root`, its first part), none is absolute or has a ".." part, every hard link names a member
// under that root, and the archive ends within its region; entries counts its members, bytes its
// regular files' bytes. Reads headers only.
struct TarSummary {
  bool ok = false;
  std::string why;
  std::uint64_t entries = 0, bytes = 0;
  std::string root;
};
TarSummary summarize_tar_region(const std::filesystem::path& file, std::uint64_t offset,
                                std::uint64_t size);

// The writer's file, per platform (backup-file-posix.cpp, backup-file-win32.cpp); each throws
// std::system_error. Created new, readable and writable by this user alone, open for reading and
// writing while other writers may append to it.
std::intptr_t create_own_file(const std::filesystem::path& file);
void write_own_file_at(std::intptr_t file, std::uint64_t offset, std::string_view bytes);
std::uint64_t own_file_size(std::intptr_t file);
void sync_own_file(std::intptr_t file);
void close_own_file(std::intptr_t file) noexcept;

}  // namespace kestrune
