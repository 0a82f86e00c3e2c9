// A small tar reader: walks the 512-byte headers of an archive and seeks over each member's data,
// so that finding one member of an archive of several GB costs a few reads. It also reads the
// manifest.json that `docker save` writes at an archive's top level. Written here because that is
// all it needs: libarchive would bring its compression libraries for plain tar headers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "setup/setup.h"
#include "setup/tar-walk.h"

namespace kestrune {

namespace {

// Lookups here share one walker, walk_tar, which gets its bytes through a ReadAt callback, so the
// same code serves an archive in memory and one on disk. find_member stops the walk at the first
// regular member with the wanted name and only then reads its data, within the caller's limit.
// archive_images chains the two halves: tar_member fetches manifest.json, and manifest_images
// turns its text into image IDs and tags. Failures come back as an empty optional or a TarEnd,
// with a reason in words.
constexpr std::uintmax_t kBlock = 512;

bool fail(std::string* why, const std::string& text) {
  // Callers may pass a null `why` when they don't need the reason.
  if (why) *why = text;
  return false;
}

std::string field_text(const char* p, std::size_t n) {
  // A name may fill its field with no NUL after it, so the length is bounded by n.
  return std::string(p, strnlen(p, n));
}

// An octal number field: optional leading spaces or NULs, octal digits, then a space or NUL (or
// the field's end). Base-256 when the first byte's high bit is set (GNU, for sizes of 8 GiB on).
std::optional<std::uintmax_t> number_field(const unsigned char* p, std::size_t n) {
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative, or more than the bytes below can hold
    std::uintmax_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      // The top 8 bits must be free before each shift. With a 64-bit v, a 12-byte field passes
      // only if the three bytes after the marker are zero. One that ends in 02 00 00 00 00 gives 2
      // * 2^32, which is 8 GiB.
      if (v >> (sizeof v * 8 - 8)) return std::nullopt;  // would overflow
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  // A field of nothing but spaces and NULs counts as 0, not as an error.
  if (i == n) return 0;
  std::uintmax_t v = 0;
  bool digits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> (sizeof v * 8 - 3)) return std::nullopt;
    // "00000001750" gives 512 + 448 + 40 = 1000.
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  // Only padding may follow the digits: "128" stops at the 8 and is refused here, as is "12 7".
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  return v;
}

bool checksum_ok(const unsigned char* h) {
  const auto stored = number_field(h + 148, 8);
  if (!stored) return false;
  std::uintmax_t unsigned_sum = 0;
  std::intmax_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The sum is taken as if the checksum's own 8 bytes were spaces, since its value cannot be
    // part of what it sums.
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += c;
    // The two sums differ only for bytes from 0x80 on: 0xE9 adds 233 to one and -23 to the other.
    signed_sum += static_cast<signed char>(c);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || static_cast<std::intmax_t>(*stored) == signed_sum;
}

// What a pax extended header says of the next member; an empty value leaves that field alone.
struct PaxRecords {
  // An unset field means the records did not give that key, so walk_tar keeps what it already has.
  std::optional<std::string> path, linkpath;
  std::optional<std::uintmax_t> size;
};

// Reads the records ("LEN key=value\n" each); nullopt with the reason in `why`.
std::optional<PaxRecords> pax_records(std::string_view records, std::string& why) {
  PaxRecords out;
  while (!records.empty()) {
    std::size_t sp = records.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) {
      why = "an extended header's record has no length";
      return std::nullopt;
    }
    std::uintmax_t len = 0;
    for (std::size_t i = 0; i < sp; ++i) {
      if (records[i] < '0' || records[i] > '9') {
        why = "an extended header's record length is not a number";
        return std::nullopt;
      }
      len = len * 10 + (records[i] - '0');
    }
    // LEN counts the whole record, with its own digits, the space and the line end: "13
    // path=a/bc\n" is 2 + 1 + 9 + 1. The first test also keeps len - sp - 2 below from wrapping
    // under zero.
    if (len <= sp + 1 || len > records.size() || records[len - 1] != '\n') {
      why = "an extended header's record length does not match it";
      return std::nullopt;
    }
    std::string_view kv = records.substr(sp + 1, len - sp - 2);
    // Done before the key is looked at, so that each `continue` below goes on to the next record.
    // kv still views the same text.
    records.remove_prefix(len);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so a path may hold more of them.
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (value.empty()) continue;
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      // Decimal, and within 64 bits: 20 digits may still overflow, so each step is checked.
      std::uintmax_t v = 0;
      for (char c : value) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // The last test asks whether v * 10 + d would pass the maximum without computing it. With
        // 64 bits, 18446744073709551615 is taken and the same number ending in 6 is refused.
        if (c < '0' || c > '9' || v > (UINTMAX_MAX - d) / 10) {
          why = "an extended header's size is not a number";
          return std::nullopt;
        }
        v = v * 10 + d;
      }
      out.size = v;
    }
  }
  return out;
}

// Without a leading "./" (tar -C dir . writes those) or "/".
std::string member_name(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  // "./manifest.json" and "/manifest.json" both end as "manifest.json". find_member brings only
  // the archive's names into this form, so the wanted name must be given in it.
  return name;
}

std::optional<std::string> find_member(const ReadAt& read_at, std::uintmax_t total,
                                       std::string_view wanted, std::uintmax_t max_bytes,
                                       std::string* why) {
  std::optional<TarEntry> found;
  const TarWalk walk = walk_tar(read_at, 0, total, [&](const TarEntry& e) {
    if (!is_regular_type(e.type) || member_name(e.name) != wanted) return true;
    found = e;
    return false;
  });
  if (!found) {
    // Only a walk that reached the archive's end has seen its members to the last, so only then
    // can the name be called absent. Otherwise the walk's own reason is passed on.
    const bool whole = walk.end == TarEnd::end_block || walk.end == TarEnd::region_end;
    fail(why, whole ? "the archive holds no " + std::string(wanted) : walk.why);
    return std::nullopt;
  }
  // Tested before the buffer is made, because the size is whatever the archive claims. A member of
  // exactly max_bytes is still taken.
  if (found->size > max_bytes) {
    fail(why, std::string(wanted) + " is larger than " + std::to_string(max_bytes) + " bytes");
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(found->size), '\0');
  // An empty member needs no read and gives "", which callers can tell from nullopt.
  if (!out.empty() && !read_at(found->data, out.size(), out.data())) {
    fail(why, "the archive cannot be read at byte " + std::to_string(found->data));
    return std::nullopt;
  }
  return out;
}

bool hex64(std::string_view s) {
  // Capital hex digits are refused.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

ReadAt read_at_in(std::string_view bytes) {
  // The callback holds a view, not a copy: the bytes must outlive it.
  return [bytes](std::uintmax_t offset, std::size_t n, char* out) {
    // n is compared with what is left, since offset + n could wrap. Of 1000 bytes, 200 at offset
    // 900 fail because only 100 remain.
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, n);
    return true;
  };
}

ReadAt read_at_in(std::ifstream& in) {
  // The stream is borrowed and must outlive the callback. Each call moves its position, so calls
  // must not overlap.
  return [&in](std::uintmax_t offset, std::size_t n, char* out) {
    // A read that hit the end leaves the stream's error flags set, and the next seek would fail on
    // them.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    in.read(out, static_cast<std::streamsize>(n));
    return in.gcount() == static_cast<std::streamsize>(n);
  };
}

TarWalk walk_tar(const ReadAt& read_at, std::uintmax_t begin, std::uintmax_t end,
                 const std::function<bool(const TarEntry&)>& visit) {
  const auto at = [](std::uintmax_t pos) { return " at byte " + std::to_string(pos); };
  // pos stays between begin and end, which keeps the subtractions from `end` below from wrapping.
  // The caller must pass begin <= end.
  std::uintmax_t pos = begin;
  // What extended headers (GNU 'L' and 'K', pax 'x') say of the next member.
  std::optional<std::string> long_name, long_link;
  std::optional<std::uintmax_t> pax_size;
  std::array<unsigned char, kBlock> h{};
  std::string text;
  for (;;) {
    if (pos == end) return {TarEnd::region_end, pos, ""};
    if (end - pos < kBlock) {
      return {TarEnd::cut_short, pos, "the archive ends inside a header" + at(pos)};
    }
    if (!read_at(pos, kBlock, reinterpret_cast<char*>(h.data()))) {
      return {TarEnd::unreadable, pos, "the archive cannot be read" + at(pos)};
    }
    // One zero block is enough to end the walk; a second one is not looked for.
    if (std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; })) {
      return {TarEnd::end_block, pos, ""};
    }
    if (!checksum_ok(h.data())) {
      return {TarEnd::damaged, pos, "the header" + at(pos) + " has a bad checksum"};
    }
    const char type = static_cast<char>(h[156]);
    const bool extended = type == 'L' || type == 'K' || type == 'x' || type == 'g';
    std::optional<std::uintmax_t> size;
    // A pax size belongs to the next ordinary member. An 'L' header between the two still uses its
    // own size field.
    if (pax_size && !extended) {
      size = pax_size;  // the header's own field may hold 0 when the size needs more digits
    } else {
      size = number_field(h.data() + 124, 12);
    }
    if (!size) {
      return {TarEnd::damaged, pos, "the header" + at(pos) + " has a size that is not a number"};
    }
    const std::uintmax_t start = pos + kBlock;
    if (*size > end - start) {
      return {TarEnd::cut_short, pos, "the member" + at(pos) + " runs past the archive's end"};
    }
    // Data fills whole blocks: 1000 bytes take 1000 + 24 = 1024. The outer remainder makes the
    // padding 0, not 512, when the size is already a multiple.
    const std::uintmax_t padded = *size + (kBlock - *size % kBlock) % kBlock;
    // An archive may end right after the last member's data, without its padding. The walk then
    // ends as region_end.
    const std::uintmax_t next = padded > end - start ? end : start + padded;
    if (type == 'L' || type == 'K' || type == 'x') {
      // The limit comes before the resize, so a false size cannot ask for a huge buffer.
      if (*size > kTarLongNameMaxBytes) {
        return {TarEnd::damaged, pos, "an extended header" + at(pos) + " is too long"};
      }
      text.resize(static_cast<std::size_t>(*size));
      if (!text.empty() && !read_at(start, text.size(), text.data())) {
        return {TarEnd::unreadable, start, "the archive cannot be read" + at(start)};
      }
      if (type == 'x') {
        std::string why;
        auto records = pax_records(text, why);
        if (!records) return {TarEnd::damaged, pos, why + at(pos)};
        if (records->path) long_name = std::move(records->path);
        if (records->linkpath) long_link = std::move(records->linkpath);
        if (records->size) pax_size = records->size;
      } else {
        (type == 'L' ? long_name : long_link) = std::string(text.c_str());  // NUL-terminated
      }
      // The names and size gathered so far stay set, so several extended headers can add up for
      // one member.
      pos = next;
      continue;
    }
    if (type == 'g') {  // a global header: nothing of ours
      pos = next;
      continue;
    }
    const char* raw = reinterpret_cast<const char*>(h.data());
    TarEntry entry;
    entry.type = type;
    entry.header = pos;
    entry.data = start;
    entry.size = *size;
    if (long_name) {
      entry.name = std::move(*long_name);
    } else {
      entry.name = field_text(raw, 100);
      // POSIX ustar puts the start of a long path in its prefix field; GNU's "ustar  " header
      // uses those bytes for other things.
      if (std::memcmp(raw + 257, "ustar\0", 6) == 0) {
        const std::string prefix = field_text(raw + 345, 155);
        // A prefix "a/b" and a name "c.txt" give "a/b/c.txt".
        if (!prefix.empty()) entry.name = prefix + "/" + entry.name;
      }
    }
    entry.link = long_link ? std::move(*long_link) : field_text(raw + 157, 100);
    // Moving out of an optional leaves it engaged, so without these resets the next member would
    // take a moved-from name or this one's size.
    long_name.reset();
    long_link.reset();
    pax_size.reset();
    // The position given back is this member's header, not the next one.
    if (!visit(entry)) return {TarEnd::stopped, pos, ""};
    pos = next;
  }
}

std::optional<std::string> tar_member_in(std::string_view archive, std::string_view name,
                                         std::uintmax_t max_bytes, std::string* why) {
  return find_member(read_at_in(archive), archive.size(), name, max_bytes, why);
}

std::optional<std::string> tar_member(const std::filesystem::path& archive, std::string_view name,
                                      std::uintmax_t max_bytes, std::string* why) {
  std::error_code ec;
  const std::uintmax_t total = std::filesystem::file_size(archive, ec);
  if (ec) {
    fail(why, "cannot read the archive: " + ec.message());
    return std::nullopt;
  }
  // Binary mode keeps stream offsets equal to the archive's byte offsets on Windows, where text
  // mode translates line ends.
  std::ifstream in(archive, std::ios::binary);
  if (!in) {
    fail(why, "cannot open the archive");
    return std::nullopt;
  }
  return find_member(read_at_in(in), total, name, max_bytes, why);
}

std::optional<std::vector<ArchiveImage>> manifest_images(std::string_view manifest,
                                                         std::string* why) {
  const auto j = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that doesn't parse gives a discarded value, which is not an array
  // either, so one test catches both cases.
  if (!j.is_array()) {
    fail(why, j.is_discarded() ? "manifest.json is not JSON" : "manifest.json is not a list");
    return std::nullopt;
  }
  std::vector<ArchiveImage> images;
  for (const auto& entry : j) {
    // One bad entry fails the whole manifest; no partial list is returned.
    if (!entry.is_object()) {
      fail(why, "manifest.json holds an entry that is not an object");
      return std::nullopt;
    }
    const auto config = entry.find("Config");
    if (config == entry.end() || !config->is_string()) {
      fail(why, "manifest.json holds an entry without its Config");
      return std::nullopt;
    }
    // "<64 hex>.json" in the older layout, "blobs/sha256/<64 hex>" in the OCI one.
    std::string_view c = config->get_ref<const std::string&>();
    // Stays empty when neither layout fits, and hex64 then refuses it for its length.
    std::string_view hex;
    constexpr std::string_view kBlobs = "blobs/sha256/";
    if (c.substr(0, kBlobs.size()) == kBlobs) {
      hex = c.substr(kBlobs.size());
    } else if (c.size() == 69 && c.substr(64) == ".json") {
      hex = c.substr(0, 64);
    }
    if (!hex64(hex)) {
      fail(why, "manifest.json names a Config that is not an image ID: " + cut_chars(c, 80));
      return std::nullopt;
    }
    ArchiveImage image{"sha256:" + std::string(hex), {}};
    const auto tags = entry.find("RepoTags");
    // A missing or null RepoTags is an image without tags: it is still listed, with an empty tag
    // list.
    if (tags != entry.end() && !tags->is_null()) {
      if (!tags->is_array()) {
        fail(why, "manifest.json holds RepoTags that are not a list");
        return std::nullopt;
      }
      for (const auto& t : *tags) {
        if (!t.is_string() || t.get_ref<const std::string&>().empty()) {
          fail(why, "manifest.json holds a tag that is not text");
          return std::nullopt;
        }
        image.tags.push_back(t.get<std::string>());
      }
    }
    images.push_back(std::move(image));
  }
  // An empty manifest list gives an empty vector, not a failure.
  return images;
}

std::optional<std::vector<ArchiveImage>> archive_images(const std::filesystem::path& archive,
                                                        std::string* why) {
  const auto manifest = tar_member(archive, "manifest.json", kManifestMaxBytes, why);
  // tar_member has already set `why`.
  if (!manifest) return std::nullopt;
  return manifest_images(*manifest, why);
}

}  // namespace kestrune
