// The backup file's format. The writer puts a pax extended header with a size record of fixed
// width before each streamed member, so that the size, known only once `docker cp` has ended, is
// filled in afterwards in place without moving a byte. The reader walks headers only, the
// outer archive's and those of each mount's tar inside it.
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "setup/backup-file.h"
#include "setup/tar-walk.h"

namespace kestrune {

namespace {

// Tar's unit: each header fills one block, and data is padded with zeros to a whole number of
// them.
constexpr std::uint64_t kBlock = 512;
constexpr std::size_t kNameField = 100;
// The largest size a ustar header's 11 octal digits hold; above it the pax record alone tells.
constexpr std::uint64_t kUstarSizeMax = 077777777777;
// Wide enough for any 64-bit size, so the record keeps its length when filled in.
constexpr std::size_t kSizeDigits = 20;

// The two zero blocks that end a tar archive.
const std::string kZeroBlocks(2 * kBlock, '\0');

// The outer remainder turns a full block of padding into none: sizes 0 and 512 need 0 bytes, 513
// needs 511.
std::uint64_t padding_of(std::uint64_t size) {
  return (kBlock - size % kBlock) % kBlock;
}

// `width - 1` octal digits, then a NUL; the value must fit.
void put_octal(char* field, std::size_t width, std::uint64_t v) {
  // Fills from the last digit back, with leading zeros: width 8 and 0644 give "0000644" and the
  // NUL.
  for (std::size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
  field[width - 1] = '\0';
}

// Builds one 512-byte header. The checksum covers all the other fields, so it has to be worked out
// last.
std::string ustar_header(std::string_view name, char type, unsigned mode, std::uint64_t size,
                         std::int64_t mtime) {
  std::array<char, kBlock> h{};
  // A name of exactly 100 bytes fills the field with no NUL after it, which ustar allows.
  std::memcpy(h.data(), name.data(), std::min(name.size(), kNameField));
  put_octal(h.data() + 100, 8, mode & 07777);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  // A size too large for the field is written as 0; member_headers then puts the real one in a pax
  // record.
  put_octal(h.data() + 124, 12, size <= kUstarSizeMax ? size : 0);
  put_octal(h.data() + 136, 12, std::clamp<std::int64_t>(mtime, 0, kUstarSizeMax));
  h[156] = type;
  // Six bytes take in the NUL after "ustar"; the version "00" that follows has none.
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The sum is defined with its own field read as eight spaces. It adds the bytes as unsigned,
  // since a signed char above 0x7f would lower it.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put_octal(h.data() + 148, 7, sum);  // six digits, a NUL, and the space already there
  return std::string(h.data(), h.size());
}

// "LEN key=value\n", LEN counting its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  // The space, the key, "=", the value and the newline, without the length's own digits.
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // Adding the digits can lengthen the number itself, hence the search. A size record has a body
  // of 1 + 4 + 1 + 20 + 1 = 27: 28 fails, as two digits make 29, and 29 fits.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Exactly 100 bytes still fit the header's field. Other than ASCII goes into a pax record because
// those are defined as UTF-8, while the plain field names no encoding.
bool needs_pax_path(std::string_view name) {
  return name.size() > kNameField ||
         std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
}

// What a reader without pax sees instead of a long or non-ASCII name.
std::string ascii_stand_in(std::string_view name) {
  // Works on bytes, so a letter of two UTF-8 bytes becomes two underscores.
  std::string out(name.substr(0, kNameField));
  for (char& c : out) {
    if (c & 0x80) c = '_';
  }
  return out;
}

// Every part between separators, empty ones included.
std::vector<std::string_view> raw_parts(std::string_view name, std::string_view separators) {
  // The parts are views into `name`, so its text must outlive them. "/a/" gives "", "a" and "".
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = name.find_first_of(separators);
    parts.push_back(name.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    name.remove_prefix(cut + 1);
  }
}

// The parts that name something: neither empty nor ".".
std::vector<std::string_view> parts_of(std::string_view name, std::string_view separators) {
  // "./a//b" gives "a" and "b". A ".." is kept, for has_dotdot to find.
  std::vector<std::string_view> parts = raw_parts(name, separators);
  std::erase_if(parts, [](std::string_view p) { return p.empty() || p == "."; });
  return parts;
}

// Compares whole parts, so a name such as "a..b" passes.
bool has_dotdot(const std::vector<std::string_view>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// A name as a message shows it: one line, valid UTF-8, not too long.
std::string shown(std::string_view name) {
  // Cut before the control characters are replaced; bytes of 0x80 and up stay, so longer UTF-8
  // sequences are left whole.
  std::string out = cut_chars(utf8_with_replacement(name), 120);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Why an outer member's name is refused, or nullopt. The backup's members are read by name on
// Windows too, where a backslash or a colon would reach outside the folder they are put in.
std::optional<std::string> outer_name_problem(std::string_view name) {
  if (name.empty()) return "a member has no name";
  if (name.find('\0') != std::string_view::npos) return "a member's name holds a NUL byte";
  // Split at both separators, so "a\\..\\b" is caught as well as "a/../b". A name like "./" has no
  // parts left and is refused too.
  const auto parts = parts_of(name, "/\\");
  if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos ||
      has_dotdot(parts) || parts.empty()) {
    return "a member's name leaves the backup: " + shown(name);
  }
  return std::nullopt;
}

void write_blocks(std::string& out, std::string_view bytes) {
  out += bytes;
  out.append(static_cast<std::size_t>(padding_of(bytes.size())), '\0');
}

// The headers before a member's data: a pax header when the name needs one or the size is to be
// filled in later, then the ustar header.
struct Headers {
  std::string bytes;
  std::size_t records = 0;  // where the pax records begin in `bytes`, when there are any
  // The records without their padding, which end_streamed() writes over the ones begin_streamed()
  // put down.
  std::string records_text;
};

// For a streamed member the size record is there whatever the size. Calls that differ only in size
// thus give headers of the same length, on which the filling in by end_streamed() relies.
Headers member_headers(std::string_view name, unsigned mode, std::uint64_t size, bool streamed,
                       std::int64_t mtime) {
  Headers out;
  std::string records;
  if (needs_pax_path(name)) records += pax_record("path", name);
  if (streamed || size > kUstarSizeMax) {
    // Filled from the right: 1234 becomes sixteen zeros and "1234", and a size of 0 stays all
    // zeros.
    std::string digits(kSizeDigits, '0');
    for (std::uint64_t v = size, i = kSizeDigits; v > 0; v /= 10)
      digits[--i] = static_cast<char>('0' + v % 10);
    records += pax_record("size", digits);
  }
  if (!records.empty()) {
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0: the whole name is kept.
    // "mounts/1.tar" gives "PaxHeaders/1.tar".
    const std::string base(name.substr(name.find_last_of('/') + 1));
    out.bytes =
        ustar_header(ascii_stand_in("PaxHeaders/" + base), 'x', 0644, records.size(), mtime);
    // The records start right after the pax header's own block, at byte 512.
    out.records = out.bytes.size();
    write_blocks(out.bytes, records);
    out.records_text = std::move(records);
  }
  out.bytes += ustar_header(ascii_stand_in(name), '0', mode, size, mtime);
  return out;
}

// A bad name here is a mistake of the calling code, hence logic_error; the reader reports the same
// problem as a refusal.
void check_name(std::string_view name) {
  if (auto problem = outer_name_problem(name)) throw std::logic_error(*problem);
}

// --- Reading ---

std::string member_fault(const TarWalk& walk) {
  // Used for the outer archive only. Reaching the end of the region counts as cut short there, as
  // finish() writes an end mark; summarize_with accepts it for an inner tar.
  switch (walk.end) {
    case TarEnd::cut_short:
    case TarEnd::region_end:
      return "it is cut short";
    case TarEnd::unreadable:
      return "it cannot be read: " + walk.why;
    default:
      return walk.at == 0 ? "not a tar archive" : "it is damaged: " + walk.why;
  }
}

// Walks one tar inside [offset, offset + size), counts its entries and the bytes of its regular
// files, and checks that all names lie under one top folder.
TarSummary summarize_with(const ReadAt& read_at, std::uint64_t offset, std::uint64_t size) {
  TarSummary s;
  std::optional<std::string> fault;
  // A name under the root, else why not; `what` says which of an entry's names it is.
  const auto under_root = [&](std::string_view name,
                              const char* what) -> std::optional<std::string> {
    if (name.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
    if (!name.empty() && name.front() == '/') {
      return std::string(what) + " is absolute: " + shown(name);
    }
    const auto parts = parts_of(name, "/");
    if (has_dotdot(parts)) return std::string(what) + " leaves its folder: " + shown(name);
    if (parts.empty()) return std::string(what) + " is empty";
    // The first name sets the root for the rest: after "data/", "data/a" passes and "logs/x" is
    // refused.
    if (s.root.empty()) s.root = std::string(parts.front());
    if (parts.front() != s.root) {
      return std::string(what) + " lies outside " + shown(s.root) + "/: " + shown(name);
    }
    return std::nullopt;
  };
  const TarWalk walk = walk_tar(read_at, offset, offset + size, [&](const TarEntry& e) {
    fault = under_root(e.name, "a name");
    // Symbolic links stay as they are: Docker does not follow them out of the container.
    if (!fault && e.type == '1') {
      if (auto bad = under_root(e.link, "a hard link's target")) {
        fault = *bad + " (" + shown(e.name) + ")";
      }
    }
    // Returning false stops the walk, and `fault` is set whenever that happens; the `stopped` case
    // below depends on it.
    if (fault) return false;
    ++s.entries;
    // Folders and links count as entries but add no bytes.
    if (is_regular_type(e.type)) s.bytes += e.size;
    return true;
  });
  switch (walk.end) {
    case TarEnd::end_block:
    case TarEnd::region_end:
      s.ok = true;
      break;
    case TarEnd::stopped:
      s.why = *fault;
      break;
    case TarEnd::cut_short:
      s.why = "the archive runs past its end";
      break;
    default:
      s.why = walk.why;
  }
  // The counts of a walk that failed are partial, so they are not handed out.
  if (!s.ok) s.entries = s.bytes = 0;
  return s;
}

// The destination's last name, which `docker cp` makes the root of the mount's tar.
std::string last_name(std::string_view destination) {
  // "/var/lib/data/" gives "data", as the empty part after the last slash is dropped.
  const auto parts = parts_of(destination, "/");
  return parts.empty() ? std::string() : std::string(parts.back());
}

BackupReading refused(std::string why) {
  BackupReading r;
  r.why = std::move(why);
  return r;
}

// Checks from the outside in: the outer members, the end mark, backup.json, then each mount's tar
// against what backup.json says of it. The first fault ends the reading with its reason.
BackupReading read_with(const ReadAt& read_at, std::uint64_t total) {
  if (total < kBlock) return refused("not a tar archive");
  BackupReading r;
  std::optional<std::string> fault;
  std::set<std::string, std::less<>> names;
  const TarWalk walk = walk_tar(read_at, 0, total, [&](const TarEntry& e) {
    fault = outer_name_problem(e.name);
    if (!fault && !is_regular_type(e.type)) {
      fault = "a member is not a regular file: " + shown(e.name);
    }
    // Members are looked up by name, so a second one of the same name would make it unclear which
    // is meant.
    if (!fault && !names.insert(e.name).second) fault = "it holds " + shown(e.name) + " twice";
    if (fault) return false;
    // Only the place and size are kept; the data stays in the file.
    r.members.push_back({e.name, e.data, e.size});
    return true;
  });
  if (walk.end == TarEnd::stopped) return refused(*fault);
  if (walk.end != TarEnd::end_block) return refused(member_fault(walk));
  // finish() writes two blocks of zeros; without them the file was never finished.
  std::array<char, kBlock> second{};
  // walk.at is where the first zero block begins, so two blocks must fit from there. This check
  // also keeps the read of the second one inside the file.
  if (total - walk.at < 2 * kBlock) return refused("it is cut short");
  if (!read_at(walk.at + kBlock, kBlock, second.data())) return refused("it cannot be read");
  if (std::any_of(second.begin(), second.end(), [](char c) { return c != 0; })) {
    return refused("it is damaged: a lone block of zeros at byte " + std::to_string(walk.at));
  }

  // Gives pointers into r.members, which stay valid because the list no longer grows after the
  // walk.
  const auto member = [&r](std::string_view name) -> const BackupMember* {
    for (const auto& m : r.members) {
      if (m.name == name) return &m;
    }
    return nullptr;
  };
  const BackupMember* json = member(kBackupJsonName);
  if (!json) return refused("it holds no backup.json");
  // Checked before the buffer is made, so that a huge size in a header does not become a huge
  // allocation.
  if (json->size > kBackupJsonMaxBytes) return refused("its backup.json is too large");
  std::string text(static_cast<std::size_t>(json->size), '\0');
  if (!text.empty() && !read_at(json->offset, text.size(), text.data())) {
    return refused("it cannot be read");
  }
  std::string why;
  auto info = backup_info_from_json(text, &why);
  if (!info) return refused(why);

  for (std::size_t i = 0; i < info->mounts.size(); ++i) {
    const BackupMount& mount = info->mounts[i];
    // Members count from 1, so mounts[0] is in "mounts/1.tar".
    const std::string name = backup_mount_member_name(i + 1);
    const BackupMember* m = member(name);
    if (!m) return refused("it lacks " + name + ", which backup.json lists");
    const TarSummary s = summarize_with(read_at, m->offset, m->size);
    if (!s.ok) return refused(name + ": " + s.why);
    const std::string root = last_name(mount.destination);
    // The root comes from the tar's own names and is compared with the mount's folder, so that two
    // mounts' tars put in each other's place are noticed when their folder names differ.
    if (s.root != root) {
      return refused(name + " does not hold " + shown(root) + "/, the folder of " +
                     shown(mount.destination));
    }
    // A tar can be well formed and still lack entries; the counts from backup.json show that.
    if (s.entries != mount.entries || s.bytes != mount.bytes) {
      return refused(name + " holds " + std::to_string(s.entries) + " entries of " +
                     std::to_string(s.bytes) + " bytes, not what backup.json says");
    }
  }
  // Set last, once every check has passed; each refusal above returns a fresh reading without
  // members.
  r.readable = true;
  r.info = std::move(*info);
  return r;
}

// --- backup.json ---

bool one_of(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Reads obj[key] into `out`; false with the reason in `why` when it is missing or not of the type.
bool text_of(const nlohmann::json& obj, const char* key, const std::string& where, std::string& out,
             std::string& why) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    why = "backup.json's " + where + key + " is " + (it == obj.end() ? "missing" : "not text");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool count_of(const nlohmann::json& obj, const char* key, const std::string& where,
              std::uint64_t& out, std::string& why) {
  const auto it = obj.find(key);
  // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.0 are both refused here.
  if (it == obj.end() || !it->is_number_unsigned()) {
    why = "backup.json's " + where + key + " is " +
          (it == obj.end() ? "missing" : "not a whole number");
    return false;
  }
  out = it->get<std::uint64_t>();
  return true;
}

// A folder in the container: absolute, not the root, no "." or ".." part.
bool container_folder(std::string_view d) {
  if (d.empty() || d.front() != '/' || d.find('\0') != std::string_view::npos) return false;
  // raw_parts keeps the "." parts that parts_of drops, so "/data/./x" is refused. "/data/" passes,
  // while "/" and "//" name no folder and fail the last test.
  const auto parts = raw_parts(d, "/");
  return std::none_of(parts.begin(), parts.end(),
                      [](std::string_view p) { return p == "." || p == ".."; }) &&
         !parts_of(d, "/").empty();
}

}  // namespace

// `n` counts from 1. The reader looks the mounts up by this name, so a change here makes existing
// backups unreadable.
std::string backup_mount_member_name(std::size_t n) {
  return "mounts/" + std::to_string(n) + ".tar";
}

std::string backup_json_text(const BackupInfo& info) {
  // The ordered type keeps the keys in the order they are set here, instead of sorting them.
  nlohmann::ordered_json j;
  j["format"] = info.format;
  j["created"] = info.created;
  j["kind"] = info.kind;
  j["version"] = info.version;
  j["images"] = info.images;
  j["project"] = info.project;
  j["mounts"] = nlohmann::ordered_json::array();
  for (const auto& m : info.mounts) {
    nlohmann::ordered_json o;
    o["destination"] = m.destination;
    o["type"] = m.type;
    o["source"] = m.source;
    o["entries"] = m.entries;
    o["bytes"] = m.bytes;
    j["mounts"].push_back(std::move(o));
  }
  // Bytes that are not UTF-8, as a path may hold, become the replacement character; by default
  // dump() would throw on them.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Returns nullopt at the first problem, with the reason in `why` unless that is null. Nothing
// throws for bad JSON: each value's type is checked before it is read.
std::optional<BackupInfo> backup_info_from_json(std::string_view text, std::string* why) {
  std::string reason;
  const auto refuse = [&](std::string r) -> std::optional<BackupInfo> {
    if (why) *why = std::move(r);
    return std::nullopt;
  };
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return refuse("its backup.json is not JSON");
  if (!j.is_object()) return refuse("its backup.json is not an object");
  BackupInfo info;
  const auto format = j.find("format");
  if (format == j.end() || !format->is_number_integer()) {
    return refuse("its backup.json names no format");
  }
  // Comes before the signed read below, for which a very large unsigned number would not fit. A
  // negative format skips this test and is refused as unknown.
  if (format->is_number_unsigned() && format->get<std::uint64_t>() > kBackupFormat) {
    return refuse("it was made by a newer version (format " + format->dump() + ")");
  }
  if (format->get<std::int64_t>() != kBackupFormat) {
    return refuse("its backup.json names an unknown format (" + format->dump() + ")");
  }
  info.format = kBackupFormat;
  // The || stops at the first field that fails, so `reason` tells of that one.
  if (!text_of(j, "created", "", info.created, reason) ||
      !text_of(j, "kind", "", info.kind, reason) ||
      !text_of(j, "version", "", info.version, reason) ||
      !text_of(j, "project", "", info.project, reason)) {
    return refuse(reason);
  }
  if (!one_of(info.kind, {"manual", "before-update", "before-restore"})) {
    return refuse("its backup.json names an unknown kind");
  }
  const auto images = j.find("images");
  if (images == j.end() || !images->is_array() ||
      !std::all_of(images->begin(), images->end(), [](const auto& i) { return i.is_string(); })) {
    return refuse("backup.json's images is not a list of text");
  }
  for (const auto& i : *images) info.images.push_back(i.get<std::string>());
  const auto mounts = j.find("mounts");
  if (mounts == j.end() || !mounts->is_array()) return refuse("backup.json's mounts is not a list");
  for (const auto& m : *mounts) {
    // The mounts taken so far plus one: a fault in the second reads "mount 2's bytes is missing".
    const std::string label = "mount " + std::to_string(info.mounts.size() + 1);
    const std::string where = label + "'s ";
    if (!m.is_object()) return refuse("backup.json's " + label + " is not an object");
    BackupMount mount;
    if (!text_of(m, "destination", where, mount.destination, reason) ||
        !text_of(m, "type", where, mount.type, reason) ||
        !text_of(m, "source", where, mount.source, reason) ||
        !count_of(m, "entries", where, mount.entries, reason) ||
        !count_of(m, "bytes", where, mount.bytes, reason)) {
      return refuse(reason);
    }
    if (!one_of(mount.type, {"bind", "volume"})) {
      return refuse("backup.json's " + where + "type is neither bind nor volume");
    }
    // read_with takes the last part of this path as the expected root of the mount's tar, so there
    // must be one.
    if (!container_folder(mount.destination)) {
      return refuse("backup.json's " + where +
                    "destination is not a folder in the container: " + shown(mount.destination));
    }
    info.mounts.push_back(std::move(mount));
  }
  return info;
}

// --- Writing ---

BackupWriter::BackupWriter(std::filesystem::path file) : path_(std::move(file)) {
  // If this throws, the destructor does not run, so a file that already had this name is not
  // removed.
  file_ = create_own_file(path_);
  // Taken once for all members; end_streamed() builds its headers with the same time as
  // begin_streamed().
  mtime_ = static_cast<std::int64_t>(std::time(nullptr));
}

BackupWriter::~BackupWriter() {
  // Closed before it is removed: Windows does not delete a file while a handle that does not share
  // deletion is open.
  if (file_ != -1) close_own_file(file_);
  // Without a completed finish(), whether after an exception or an early return, the partial file
  // goes.
  if (!finished_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void BackupWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  if (file_ == -1) throw std::logic_error("the backup file is closed");
  write_own_file_at(file_, offset, bytes);
}

// The writer's rule between members: nothing is streamed, the file is open, and its size equals
// pos_. A write that failed halfway breaks the last part, so the next call refuses to go on.
void BackupWriter::expect_at_end(const char* call) {
  if (streaming_) throw std::logic_error(std::string(call) + " while a member is streamed");
  if (file_ == -1) throw std::logic_error(std::string(call) + " after finish()");
  // Bytes appended outside a streamed member would sit where no header describes them.
  if (own_file_size(file_) != pos_) {
    throw std::logic_error(std::string(call) + ": the file has bytes no member holds");
  }
}

void BackupWriter::add(std::string_view name, std::string_view content, unsigned mode) {
  expect_at_end("add()");
  check_name(name);
  const Headers h = member_headers(name, mode, content.size(), false, mtime_);
  // pos_ moves on after each write has succeeded. Five bytes under a short name take 512 for the
  // header, 5 for the content and 507 of padding: 1024 in all.
  write_at(pos_, h.bytes);
  pos_ += h.bytes.size();
  write_at(pos_, content);
  pos_ += content.size();
  write_at(pos_, std::string(static_cast<std::size_t>(padding_of(content.size())), '\0'));
  pos_ += padding_of(content.size());
}

void BackupWriter::begin_streamed(std::string_view name, unsigned mode) {
  expect_at_end("begin_streamed()");
  check_name(name);
  // The size is a placeholder of 0 until end_streamed() knows it.
  const Headers h = member_headers(name, mode, 0, true, mtime_);
  write_at(pos_, h.bytes);
  // For a short name the pax header takes 512 bytes, the 29-byte record a padded block and the
  // ustar header another: the records begin at pos_ + 512, the ustar header at pos_ + 1024 and the
  // data at pos_ + 1536.
  stream_records_ = pos_ + h.records;
  stream_header_ = pos_ + h.bytes.size() - kBlock;
  pos_ += h.bytes.size();
  stream_data_ = pos_;
  stream_name_ = std::string(name);
  stream_mode_ = mode;
  streaming_ = true;
}

void BackupWriter::append(std::string_view bytes) {
  if (!streaming_) throw std::logic_error("append() with no member streamed");
  // Writes at the file's real end, not at pos_, which stays at the data's start while streaming.
  // Bytes added through another handle are therefore followed, not overwritten.
  write_at(own_file_size(file_), bytes);
}

std::uint64_t BackupWriter::end_streamed() {
  if (!streaming_) throw std::logic_error("end_streamed() with no member streamed");
  const std::uint64_t end = own_file_size(file_);
  // Keeps the unsigned subtraction below from wrapping to a huge size.
  if (end < stream_data_) throw std::logic_error("end_streamed(): the file was cut short");
  const std::uint64_t size = end - stream_data_;
  // The same headers with the size in: the records keep their length, so only bytes change.
  const Headers h = member_headers(stream_name_, stream_mode_, size, true, mtime_);
  write_at(stream_records_, h.records_text);
  // The whole last block is rewritten, as a new size changes the header's checksum too.
  write_at(stream_header_, std::string_view(h.bytes).substr(h.bytes.size() - kBlock));
  // A member of 700 bytes gets 324 zeros, so that the next header starts on a block boundary.
  write_at(end, std::string(static_cast<std::size_t>(padding_of(size)), '\0'));
  pos_ = end + padding_of(size);
  // Cleared only after all the writes: if one throws, add() and finish() keep refusing.
  streaming_ = false;
  return size;
}

void BackupWriter::finish() {
  expect_at_end("finish()");
  write_at(pos_, kZeroBlocks);
  pos_ += kZeroBlocks.size();
  // Flushed before the backup counts as finished; if that fails, finished_ stays false and the
  // destructor removes the file.
  sync_own_file(file_);
  close_own_file(file_);
  file_ = -1;
  finished_ = true;
}

// --- Reading ---

BackupReading read_backup(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uint64_t total = std::filesystem::file_size(file, ec);
  if (ec) return refused("it cannot be read: " + ec.message());
  std::ifstream in(file, std::ios::binary);
  if (!in) return refused("it cannot be opened");
  return read_with(read_at_in(in), total);
}

BackupReading read_backup_in(std::string_view bytes) {
  return read_with(read_at_in(bytes), bytes.size());
}

// nullopt stands for too large, not opened or not read; an empty member gives an empty text.
// `member` must come from a reading of this same file, as its offset is used as it is.
std::optional<std::string> backup_member_text(const std::filesystem::path& file,
                                              const BackupMember& member, std::size_t max_bytes) {
  if (member.size > max_bytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(static_cast<std::size_t>(member.size), '\0');
  if (!out.empty() && !read_at_in(in)(member.offset, out.size(), out.data())) return std::nullopt;
  return out;
}

TarSummary summarize_tar_region(const std::filesystem::path& file, std::uint64_t offset,
                                std::uint64_t size) {
  std::error_code ec;
  const std::uint64_t total = std::filesystem::file_size(file, ec);
  TarSummary s;
  if (ec) {
    s.why = "the file cannot be read: " + ec.message();
    return s;
  }
  // Written as a subtraction because offset + size could overflow. With a total of 1000 and an
  // offset of 900, a size of 200 exceeds the 100 left.
  if (offset > total || size > total - offset) {
    s.why = "the region runs past the file's end";
    return s;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    s.why = "the file cannot be opened";
    return s;
  }
  return summarize_with(read_at_in(in), offset, size);
}

}  // namespace kestrune
