// The tar reader and the image manifest: archives put together here header by header, so each
// case shows one layout or one fault.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "setup/setup.h"

namespace kestrune {
namespace {

using testing::TempDir;
using testing::write_file;

// Parentheses matter: braces would pick the initializer-list constructor and give a two-character
// string. 64 hex digits is the length of a SHA-256 digest.
const std::string kHexA(64, 'a');
const std::string kHexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A recipe for one archive entry, turned into bytes by header() and archive_of(). The size field
// has a precedence: raw_size wins over base256_size, which wins over plain octal. declared_size
// changes the number written in the last two forms and has no effect on raw_size.
struct Member {
  // Left non-explicit so that {"index.json", "{}"} converts inside a member list. The type is the
  // tar type flag: '0' a file, '5' a folder, '2' a symbolic link, 'x' and 'g' pax records, 'L' and
  // 'K' GNU long names.
  Member(std::string n, std::string d = "", char t = '0')
      : name(std::move(n)), data(std::move(d)), type(t) {}
  std::string name;
  std::string data;
  char type;
  std::string prefix;         // ustar prefix field
  bool gnu_magic = false;     // "ustar  \0" instead of "ustar\0" "00"
  std::string raw_size;       // the size field's bytes, instead of the size
  bool base256_size = false;  // the size in GNU's binary form
  bool bad_checksum = false;
  // Optional rather than zero for unset, because a declared size of 0 is a case of its own.
  std::optional<std::uint64_t> declared_size;  // a size other than the data's
};

// This and the helpers below take a copy and return it changed, so they nest, as in
// gnu(with_prefix(...)), and leave a shared member untouched.
Member with_prefix(Member m, std::string prefix) {
  m.prefix = std::move(prefix);
  return m;
}
Member gnu(Member m) {
  m.gnu_magic = true;
  return m;
}
Member with_raw_size(Member m, std::string raw) {
  m.raw_size = std::move(raw);
  return m;
}
Member base256(Member m) {
  m.base256_size = true;
  return m;
}
Member bad_checksum(Member m) {
  m.bad_checksum = true;
  return m;
}
Member declaring(Member m, std::uint64_t size) {
  m.declared_size = size;
  return m;
}

// Writes width - 1 zero-padded octal digits and a NUL: 700 in a 12-byte field becomes 00000001274.
// A value needing more digits would be cut by snprintf.
void put_octal(char* field, std::size_t width, std::uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
}

// Builds one 512-byte header block. The checksum has to come last, since it covers every other
// field.
std::string header(const Member& m) {
  char h[512] = {};
  // A longer name is cut at 100 bytes, and one of exactly 100 has no NUL after it. Longer paths
  // therefore travel as the data of a GNU or pax member.
  std::memcpy(h, m.name.data(), std::min<std::size_t>(m.name.size(), 100));
  put_octal(h + 100, 8, 0644);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  const std::uint64_t size = m.declared_size ? *m.declared_size : m.data.size();
  if (!m.raw_size.empty()) {
    std::memcpy(h + 124, m.raw_size.data(), std::min<std::size_t>(m.raw_size.size(), 12));
  } else if (m.base256_size) {
    // The high bit of the first byte marks the binary form; the number is stored big-endian up to
    // byte 135. For 700, which is 0x2BC, byte 135 gets 0xBC and byte 134 gets 0x02.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    put_octal(h + 124, 12, size);
  }
  put_octal(h + 136, 12, 0);
  h[156] = m.type;
  if (m.gnu_magic) {
    // Seven characters and their NUL fill the magic and version fields together.
    std::memcpy(h + 257, "ustar  ", 8);
  } else {
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
  }
  // Written for GNU headers too, which is how a case can put stray bytes there that a reader must
  // not join to the name.
  std::memcpy(h + 345, m.prefix.data(), std::min<std::size_t>(m.prefix.size(), 155));
  // The format sums the header with the checksum field read as eight spaces, so they must be in
  // place before the loop.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // The bytes are added as unsigned; where plain char is signed, the 0x80 of a base-256 size would
  // otherwise be subtracted.
  for (unsigned char c : h) sum += c;
  if (m.bad_checksum) sum += 1;
  // Six digits and a NUL take seven bytes, leaving the eighth as the space set above.
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, 512);
}

// 1500 bytes get 36 more to reach 1536. The outer remainder keeps empty data, or an exact multiple
// of 512, from gaining a whole extra block.
std::string padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// The real data is appended whatever size the header declares, which is what lets a case make the
// two disagree. A small member takes 1024 bytes, so in the cut-short case the second header starts
// at byte 1024 and only 300 bytes of it remain.
std::string archive_of(const std::vector<Member>& members, bool end = true) {
  std::string out;
  for (const auto& m : members) out += header(m) + padded(m.data);
  if (end) out += std::string(1024, '\0');
  return out;
}

std::string pax(const std::string& key, const std::string& value) {
  // "LEN key=value\n", LEN counting itself.
  const std::string body = " " + key + "=" + value + "\n";
  // Starts from a one-digit length and grows until the digits fit. For size=700 the body is 10
  // bytes: 11 fails because two digits make 12, then 12 holds, giving "12 size=700".
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// These strings are built from the digests above during static initialization, which follows
// definition order within a file, so they must stay below them.
const std::string kOciManifest = "[{\"Config\":\"blobs/sha256/" + kHexA +
                                 "\",\"RepoTags\":[\"kestrune/server:latest\"],\"Layers\":[]}]";
// The older layout names the config as digest plus .json; the expected ID is still sha256: and the
// digest, as for the blobs/sha256/ form.
const std::string kOldManifest = "[{\"Config\":\"" + kHexB +
                                 ".json\",\"RepoTags\":[\"kestrune/server:1.1\",\"kestrune/"
                                 "server:latest\"],\"Layers\":[\"x/layer.tar\"]}]";
const std::vector<ArchiveImage> kOciImages = {{"sha256:" + kHexA, {"kestrune/server:latest"}}};

struct TarCase {
  const char* what;
  std::string archive;
  std::optional<std::vector<ArchiveImage>> images;  // nullopt: no manifest to be had
  // A refused case has to set this: an empty string is found in any reason, so the check on it
  // would prove nothing.
  const char* why = "";                             // part of the reason, when nullopt
};

// One table serves both the in-memory and the file test, so each layout is checked through both
// entry points. Long names and pax paths are expected to apply to the next member only.
std::vector<TarCase> tar_cases() {
  const Member manifest{"manifest.json", kOciManifest};
  // Too long for the 100-byte name field, yet within the 155 bytes of the prefix.
  const std::string long_dir(130, 'd');
  // Some cases depend on their sizes. The pax size case declares 0 over 700 real bytes, so
  // ignoring the record would read data as a header. The bad record claims 99 bytes but has 22.
  // The text that is no tar runs past 512 bytes, so it fails on its checksum and not as a header
  // cut short.
  std::vector<TarCase> cases = {
      {"the OCI layout Docker 25 and later write",
       archive_of({{"blobs/", "", '5'},
                   {"blobs/sha256/", "", '5'},
                   {"blobs/sha256/" + kHexA, std::string(1500, 'c')},
                   {"index.json", "{}"},
                   manifest,
                   {"oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}"}}),
       kOciImages},
      {"the older layout, with two tags",
       archive_of({{kHexB + ".json", "{}"},
                   {"x/", "", '5'},
                   {"x/layer.tar", std::string(3000, 'l')},
                   {"manifest.json", kOldManifest},
                   {"repositories", "{}"}}),
       std::vector<ArchiveImage>{
           {"sha256:" + kHexB, {"kestrune/server:1.1", "kestrune/server:latest"}}}},
      {"a member named ./manifest.json", archive_of({{"./manifest.json", kOciManifest}}),
       kOciImages},
      {"a manifest after a member whose size is in base-256",
       archive_of({base256({"big", std::string(700, 'b')}), manifest}), kOciImages},
      {"a manifest after a member whose size only a pax record gives",
       archive_of({{"PaxHeaders/big", pax("size", "700"), 'x'},
                   declaring({"big", std::string(700, 'b')}, 0),
                   manifest}),
       kOciImages},
      {"a manifest.json in a folder given by the ustar prefix is not the archive's",
       archive_of({with_prefix({"manifest.json", kOciManifest}, "deep/dir")}), std::nullopt,
       "holds no manifest.json"},
      {"the prefix of a member with a long path does not hide the manifest after it",
       archive_of({with_prefix({"file", "x"}, long_dir), manifest}), kOciImages},
      {"GNU headers carry no prefix: those bytes are not part of the name",
       archive_of({gnu(with_prefix({"manifest.json", kOciManifest}, "junk"))}), kOciImages},
      {"a GNU long name names the next member",
       archive_of(
           {gnu({"././@LongLink", "manifest.json", 'L'}), gnu({"cut-short-name", kOciManifest})}),
       kOciImages},
      {"a GNU long name that names another member hides the short name",
       archive_of({gnu({"././@LongLink", long_dir + "/manifest.json", 'L'}),
                   gnu({"manifest.json", kOciManifest})}),
       std::nullopt, "holds no manifest.json"},
      {"a long link name and a long name before a long-named member, then the manifest",
       archive_of({gnu({"././@LongLink", long_dir + "/target", 'K'}),
                   gnu({"././@LongLink", long_dir + "/link", 'L'}), gnu({"short", "", '2'}),
                   manifest}),
       kOciImages},
      {"a pax header's path names the next member",
       archive_of({{"g/global", pax("comment", "x"), 'g'},
                   {"PaxHeaders/x", pax("mtime", "1.5") + pax("path", "manifest.json"), 'x'},
                   {"something-else", kOciManifest}}),
       kOciImages},
      {"a pax path elsewhere hides the member's short name",
       archive_of({{"PaxHeaders/x", pax("path", long_dir + "/manifest.json"), 'x'},
                   {"manifest.json", kOciManifest}}),
       std::nullopt, "holds no manifest.json"},
      {"an archive without end blocks, read whole", archive_of({manifest}, false), kOciImages},
      {"an empty archive: only the end blocks", std::string(1024, '\0'), std::nullopt,
       "holds no manifest.json"},
      {"an empty file", "", std::nullopt, "holds no manifest.json"},
      {"no manifest", archive_of({{"index.json", "{}"}, {"oci-layout", "{}"}}), std::nullopt,
       "holds no manifest.json"},
      {"a header cut short", archive_of({{"index.json", "{}"}, manifest}).substr(0, 1024 + 300),
       std::nullopt, "ends inside a header at byte 1024"},
      {"a size that points past the end",
       archive_of({declaring({"layer", std::string(100, 'l')}, 1u << 20), manifest}), std::nullopt,
       "runs past the archive's end"},
      {"a size field that is not octal",
       archive_of({with_raw_size({"layer"}, "0000000009x"), manifest}), std::nullopt,
       "size that is not a number"},
      {"a bad checksum", archive_of({bad_checksum({"index.json", "{}"}), manifest}), std::nullopt,
       "bad checksum"},
      {"a pax record whose length does not match",
       archive_of({{"PaxHeaders/x", "99 path=manifest.json\n", 'x'}, manifest}), std::nullopt,
       "record length"},
      {"text that is not a tar", "this is not an archive\n" + std::string(600, 'z'), std::nullopt,
       "bad checksum"},
      {"a manifest that is not JSON", archive_of({{"manifest.json", "[{\"Config\":"}}),
       std::nullopt, "not JSON"},
      {"a manifest that is an object", archive_of({{"manifest.json", "{}"}}), std::nullopt,
       "not a list"},
      {"a Config that is no image ID",
       archive_of({{"manifest.json", "[{\"Config\":\"blobs/sha256/xyz\",\"RepoTags\":[]}]"}}),
       std::nullopt, "not an image ID"},
      {"a tag that is not text",
       archive_of(
           {{"manifest.json", "[{\"Config\":\"blobs/sha256/" + kHexA + "\",\"RepoTags\":[7]}]"}}),
       std::nullopt, "not text"},
      {"an image without tags, null or left out, is still read",
       archive_of(
           {{"manifest.json", "[{\"Config\":\"blobs/sha256/" + kHexA +
                                  "\",\"RepoTags\":null},{\"Config\":\"" + kHexB + ".json\"}]"}}),
       std::vector<ArchiveImage>{{"sha256:" + kHexA, {}}, {"sha256:" + kHexB, {}}}},
  };
  return cases;
}

// A failed ASSERT leaves only this function, so the caller's loop goes on to the next case.
void expect_case(const TarCase& c, const std::optional<std::vector<ArchiveImage>>& got,
                 const std::string& why) {
  if (!c.images) {
    EXPECT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    return;
  }
  ASSERT_TRUE(got.has_value()) << c.what << ": " << why;
  // Must stop on a mismatch: the loop below indexes both lists by the length of one.
  ASSERT_EQ(got->size(), c.images->size()) << c.what;
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].id, (*c.images)[i].id) << c.what;
    EXPECT_EQ((*got)[i].tags, (*c.images)[i].tags) << c.what;
  }
}

TEST(TarReader, TableOfArchivesInMemory) {
  for (const auto& c : tar_cases()) {
    // Fresh for each case, so a reason left by an earlier one cannot satisfy the search in
    // expect_case.
    std::string why;
    std::optional<std::vector<ArchiveImage>> images;
    // Finding the member and reading the manifest report through the same string, so a fault in
    // either step can be matched against the case's text. If the first fails, images stays empty.
    if (auto manifest = tar_member_in(c.archive, "manifest.json", kManifestMaxBytes, &why)) {
      images = manifest_images(*manifest, &why);
    }
    expect_case(c, images, why);
  }
}

TEST(TarReader, TableOfArchiveFiles) {
  TempDir dir;
  int n = 0;
  for (const auto& c : tar_cases()) {
    // Numbered because the case descriptions hold slashes and other characters unfit for a file
    // name.
    const auto file = dir.path() / ("case" + std::to_string(n++) + ".tar");
    write_file(file, c.archive);
    std::string why;
    // This relies on expect_case taking the reason by reference: it is read inside the function,
    // after archive_images has filled it. By value, it might be copied before the call that sets
    // it.
    expect_case(c, archive_images(file, &why), why);
  }
}

// The size limit is inclusive: a manifest one byte over it is refused, and one of exactly that
// size is returned.
TEST(TarReader, MissingFileAndOversizedManifestAreRefused) {
  TempDir dir;
  std::string why;
  EXPECT_FALSE(archive_images(dir.path() / "none.tar", &why).has_value());
  EXPECT_NE(why.find("cannot"), std::string::npos) << why;

  const std::string a = archive_of({{"manifest.json", kOciManifest}});
  // Drops the missing file's reason, so that the next search sees only what the size check wrote.
  why.clear();
  EXPECT_FALSE(tar_member_in(a, "manifest.json", kOciManifest.size() - 1, &why).has_value());
  EXPECT_NE(why.find("larger than"), std::string::npos) << why;
  EXPECT_TRUE(tar_member_in(a, "manifest.json", kOciManifest.size(), &why).has_value());
}

#ifndef _WIN32
// Archives written by this machine's GNU tar in each of its formats, with a path longer than a
// header's name field before the manifest.
TEST(TarReader, ArchivesWrittenByGnuTar) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar here";
  TempDir dir;
  // 217 characters in all, more than double the name field, so the reader has to piece the path
  // together from whatever each format uses.
  const std::string deep = "blobs/" + std::string(120, 'q') + "/" + std::string(90, 'r');
  std::filesystem::create_directories(dir.path() / "src" /
                                      std::filesystem::path(deep).parent_path());
  write_file(dir.path() / "src" / deep, std::string(5000, 'x'));
  write_file(dir.path() / "src" / "manifest.json", kOciManifest);
  for (const char* format : {"gnu", "pax", "ustar", "oldgnu"}) {
    const auto out = dir.path() / (std::string(format) + ".tar");
    // The order of the operands puts blobs first, so the long path and its 5000 bytes, padded to
    // ten blocks, must be stepped over before the manifest is reached.
    const std::string cmd = "tar -C '" + (dir.path() / "src").string() + "' --format=" + format +
                            " -cf '" + out.string() + "' blobs manifest.json 2>/dev/null";
    // A failed run is tolerated for ustar alone; for another format the check below reports it,
    // and the loop still moves on.
    if (std::system(cmd.c_str()) != 0) {
      // ustar cannot hold a 90-character last part with a 127-character folder in its fields.
      EXPECT_STREQ(format, "ustar");
      continue;
    }
    std::string why;
    const auto images = archive_images(out, &why);
    // Ends the whole test on failure, since the next line reads the first image.
    ASSERT_TRUE(images.has_value()) << format << ": " << why;
    EXPECT_EQ((*images)[0].id, "sha256:" + kHexA) << format;
  }
}
#endif

}  // namespace
}  // namespace kestrune
