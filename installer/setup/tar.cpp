// A small tar reader: walks the 512-byte headers of an archive and seeks over each member's data,
// so that finding one member of an archive of several GB costs a few reads. It also reads the
// manifest.json that `docker save` writes at an archive's top level. Written here because that is
// all it needs: libarchive would bring its compression libraries for plain tar headers.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "setup/setup.h"

namespace kestrune {

namespace {

constexpr std::uintmax_t kBlock = 512;

// Reads `n` bytes at `offset` into `out`; false when fewer are there.
using ReadAt = std::function<bool(std::uintmax_t offset, std::size_t n, char* out)>;

struct Header {
  std::string name;
  char type = '0';
  std::uintmax_t size = 0;
};

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

std::string field_text(const char* p, std::size_t n) {
  return std::string(p, strnlen(p, n));
}

// An octal number field: optional leading spaces or NULs, octal digits, then a space or NUL (or
// the field's end). Base-256 when the first byte's high bit is set (GNU, for sizes of 8 GiB on).
std::optional<std::uintmax_t> number_field(const unsigned char* p, std::size_t n) {
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative, or more than the bytes below can hold
    std::uintmax_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (v >> (sizeof v * 8 - 8)) return std::nullopt;  // would overflow
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  if (i == n) return 0;
  std::uintmax_t v = 0;
  bool digits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> (sizeof v * 8 - 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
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
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || static_cast<std::intmax_t>(*stored) == signed_sum;
}

// The value of `path=` in a pax extended header's records ("LEN key=value\n" each), or "".
std::optional<std::string> pax_path(std::string_view records, std::string* why) {
  std::optional<std::string> path;
  while (!records.empty()) {
    std::size_t sp = records.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) {
      fail(why, "an extended header's record has no length");
      return std::nullopt;
    }
    std::uintmax_t len = 0;
    for (std::size_t i = 0; i < sp; ++i) {
      if (records[i] < '0' || records[i] > '9') {
        fail(why, "an extended header's record length is not a number");
        return std::nullopt;
      }
      len = len * 10 + (records[i] - '0');
    }
    if (len <= sp + 1 || len > records.size() || records[len - 1] != '\n') {
      fail(why, "an extended header's record length does not match it");
      return std::nullopt;
    }
    std::string_view kv = records.substr(sp + 1, len - sp - 2);
    const std::size_t eq = kv.find('=');
    if (eq != std::string_view::npos && kv.substr(0, eq) == "path") {
      path = std::string(kv.substr(eq + 1));
    }
    records.remove_prefix(len);
  }
  return path ? path : std::optional<std::string>(std::string());
}

// Without a leading "./" (tar -C dir . writes those) or "/".
std::string member_name(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

std::optional<std::string> find_member(const ReadAt& read_at, std::uintmax_t total,
                                       std::string_view wanted, std::uintmax_t max_bytes,
                                       std::string* why) {
  std::uintmax_t pos = 0;
  std::optional<std::string> long_name;  // from a GNU 'L' record or a pax 'x' header
  std::array<unsigned char, kBlock> h{};
  auto data = [&](std::uintmax_t at, std::uintmax_t n, std::string& out) {
    out.resize(static_cast<std::size_t>(n));
    return n == 0 || read_at(at, static_cast<std::size_t>(n), out.data());
  };
  for (;;) {
    if (pos == total) {
      // No end-of-archive blocks: what is there was read whole.
      fail(why, "the archive holds no " + std::string(wanted));
      return std::nullopt;
    }
    if (total - pos < kBlock || !read_at(pos, kBlock, reinterpret_cast<char*>(h.data()))) {
      fail(why, "the archive ends inside a header at byte " + std::to_string(pos));
      return std::nullopt;
    }
    if (std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; })) {
      fail(why, "the archive holds no " + std::string(wanted));
      return std::nullopt;
    }
    if (!checksum_ok(h.data())) {
      fail(why, "the header at byte " + std::to_string(pos) + " has a bad checksum");
      return std::nullopt;
    }
    const auto size = number_field(h.data() + 124, 12);
    if (!size) {
      fail(why, "the header at byte " + std::to_string(pos) + " has a size that is not a number");
      return std::nullopt;
    }
    const std::uintmax_t start = pos + kBlock;
    if (*size > total - start) {
      fail(why, "the member at byte " + std::to_string(pos) + " runs past the archive's end");
      return std::nullopt;
    }
    const std::uintmax_t padded = *size + (kBlock - *size % kBlock) % kBlock;
    const std::uintmax_t next = padded > total - start ? total : start + padded;
    const char type = static_cast<char>(h[156]);
    const char* raw = reinterpret_cast<const char*>(h.data());
    if (type == 'L' || type == 'x') {
      if (*size > kTarLongNameMaxBytes) {
        fail(why, "a long name at byte " + std::to_string(pos) + " is too long");
        return std::nullopt;
      }
      std::string text;
      if (!data(start, *size, text)) {
        fail(why, "the archive cannot be read at byte " + std::to_string(start));
        return std::nullopt;
      }
      if (type == 'L') {
        long_name = std::string(text.c_str());  // NUL-terminated
      } else {
        auto path = pax_path(text, why);
        if (!path) return std::nullopt;
        if (!path->empty()) long_name = *path;
      }
      pos = next;
      continue;
    }
    if (type == 'K' || type == 'g') {  // a long link name, a global header: nothing of ours
      pos = next;
      continue;
    }
    std::string name;
    if (long_name) {
      name = *long_name;
      long_name.reset();
    } else {
      name = field_text(raw, 100);
      // POSIX ustar puts the start of a long path in its prefix field; GNU's "ustar  " header
      // uses those bytes for other things.
      if (std::memcmp(raw + 257, "ustar\0", 6) == 0) {
        const std::string prefix = field_text(raw + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    if ((type == '0' || type == '\0' || type == '7') && member_name(name) == wanted) {
      if (*size > max_bytes) {
        fail(why, std::string(wanted) + " is larger than " + std::to_string(max_bytes) + " bytes");
        return std::nullopt;
      }
      std::string out;
      if (!data(start, *size, out)) {
        fail(why, "the archive cannot be read at byte " + std::to_string(start));
        return std::nullopt;
      }
      return out;
    }
    pos = next;
  }
}

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<std::string> tar_member_in(std::string_view archive, std::string_view name,
                                         std::uintmax_t max_bytes, std::string* why) {
  const ReadAt read_at = [archive](std::uintmax_t offset, std::size_t n, char* out) {
    if (offset > archive.size() || n > archive.size() - offset) return false;
    std::memcpy(out, archive.data() + offset, n);
    return true;
  };
  return find_member(read_at, archive.size(), name, max_bytes, why);
}

std::optional<std::string> tar_member(const std::filesystem::path& archive, std::string_view name,
                                      std::uintmax_t max_bytes, std::string* why) {
  std::error_code ec;
  const std::uintmax_t total = std::filesystem::file_size(archive, ec);
  if (ec) {
    fail(why, "cannot read the archive: " + ec.message());
    return std::nullopt;
  }
  std::ifstream in(archive, std::ios::binary);
  if (!in) {
    fail(why, "cannot open the archive");
    return std::nullopt;
  }
  const ReadAt read_at = [&in](std::uintmax_t offset, std::size_t n, char* out) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    in.read(out, static_cast<std::streamsize>(n));
    return in.gcount() == static_cast<std::streamsize>(n);
  };
  return find_member(read_at, total, name, max_bytes, why);
}

std::optional<std::vector<ArchiveImage>> manifest_images(std::string_view manifest,
                                                         std::string* why) {
  const auto j = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) {
    fail(why, j.is_discarded() ? "manifest.json is not JSON" : "manifest.json is not a list");
    return std::nullopt;
  }
  std::vector<ArchiveImage> images;
  for (const auto& entry : j) {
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
  return images;
}

std::optional<std::vector<ArchiveImage>> archive_images(const std::filesystem::path& archive,
                                                        std::string* why) {
  const auto manifest = tar_member(archive, "manifest.json", kManifestMaxBytes, why);
  if (!manifest) return std::nullopt;
  return manifest_images(*manifest, why);
}

}  // namespace kestrune
