// The backup reader: a file from outside (backups move between computers), walked header by
// header, the tar of each mount inside it too. What it accepts is a backup the app can restore.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "setup/backup-file.h"

namespace {

// Neither absolute nor climbing out, decided here on its own.
bool stays_inside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = name.find_first_of("/\\", start);
    if (name.substr(start, cut - start) == "..") return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kestrune::BackupReading r = kestrune::read_backup_in(bytes);
  if (!r.readable) {
    // One line the page can show, and nothing else to go by.
    KESTRUNE_CHECK(!r.why.empty());
    KESTRUNE_CHECK(r.why.find('\n') == std::string::npos);
    KESTRUNE_CHECK(kestrune::fuzz::is_utf8(r.why));
    KESTRUNE_CHECK(r.members.empty());
    return 0;
  }
  KESTRUNE_CHECK(r.info.format == kestrune::kBackupFormat);
  // Members in the file's order, each after a header, within the file, none overlapping.
  std::uint64_t end = 0;
  bool json = false;
  for (const auto& m : r.members) {
    KESTRUNE_CHECK(m.offset % 512 == 0 && m.offset >= end + 512);
    KESTRUNE_CHECK(m.offset <= size && m.size <= size - m.offset);
    KESTRUNE_CHECK(stays_inside(m.name));
    end = m.offset + m.size;
    if (m.name == kestrune::kBackupJsonName) {
      json = true;
      KESTRUNE_CHECK(kestrune::backup_info_from_json(bytes.substr(m.offset, m.size)) == r.info);
    }
  }
  KESTRUNE_CHECK(json);
  for (std::size_t i = 0; i < r.info.mounts.size(); ++i) {
    bool found = false;
    for (const auto& m : r.members)
      found = found || m.name == kestrune::backup_mount_member_name(i + 1);
    KESTRUNE_CHECK(found);
  }
  // What the writer would write of it reads back the same.
  KESTRUNE_CHECK(kestrune::backup_info_from_json(kestrune::backup_json_text(r.info)) == r.info);
  return 0;
}
