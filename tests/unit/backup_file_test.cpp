// The backup file: backup.json's text, the writer read back by the reader and by GNU tar, and
// archives put together here header by header, so that each bad case shows one fault.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "setup/backup-file.h"

namespace kestrune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// --- Archives by hand ---

struct Entry {
  Entry(std::string n, std::string d = "", char t = '0', std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  char type;
  std::string link;
};

void put_octal(char* field, std::size_t width, std::uint64_t v) {
  for (std::size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

std::string header(const std::string& name, char type, std::uint64_t size,
                   const std::string& link) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(h + 100, 8, 0644);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(h + 148, 7, sum);
  return std::string(h, 512);
}

std::string padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string pax(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// Long names and link targets go in a pax header.
std::string tar_of(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    std::string records;
    if (e.name.size() > 100) records += pax("path", e.name);
    if (e.link.size() > 100) records += pax("linkpath", e.link);
    if (!records.empty()) out += header("PaxHeaders/x", 'x', records.size(), "") + padded(records);
    out += header(e.name, e.type, e.data.size(), e.link) + padded(e.data);
  }
  if (end) out += std::string(1024, '\0');
  return out;
}

BackupInfo info_with(std::vector<BackupMount> mounts) {
  BackupInfo info;
  info.created = "2027-01-04T18:30:00Z";
  info.kind = "manual";
  info.version = "1.4.2";
  info.images = {"sha256:" + std::string(64, 'a')};
  info.project = "kestrune";
  info.mounts = std::move(mounts);
  return info;
}

BackupMount data_mount(std::uint64_t entries, std::uint64_t bytes,
                       std::string destination = "/data") {
  return {std::move(destination), "volume", "kestrune_data", entries, bytes};
}

// What `docker cp -a CONTAINER:/data -` writes, in small: 3 entries, 5 bytes of files.
const std::string kInner =
    tar_of({{"data/", "", '5'}, {"data/a", "hello"}, {"data/l", "", '2', "/etc/passwd"}});

std::string backup_of(const std::string& inner, const BackupInfo& info) {
  return tar_of({{"product/.env", "K=v\n"},
                 {"mounts/1.tar", inner},
                 {"backup.json", backup_json_text(info)}});
}

const std::string kGood = backup_of(kInner, info_with({data_mount(3, 5)}));

// --- backup.json ---

TEST(BackupJson, ReadsBackWhatItWritesAndRefusesWhatItCannotUse) {
  const BackupInfo info =
      info_with({data_mount(12, 3456), {"/srv/conf", "bind", "data/conf", 2, 0}});
  std::string why;
  EXPECT_EQ(backup_info_from_json(backup_json_text(info), &why), info) << why;

  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* why;
  } cases[] = {
      {"a newer format", [](auto& j) { j["format"] = 2; },
       "it was made by a newer version (format 2)"},
      {"format 0", [](auto& j) { j["format"] = 0; }, "unknown format (0)"},
      {"a format in words", [](auto& j) { j["format"] = "1"; }, "names no format"},
      {"no format", [](auto& j) { j.erase("format"); }, "names no format"},
      {"created as a number", [](auto& j) { j["created"] = 5; }, "created is not text"},
      {"no version", [](auto& j) { j.erase("version"); }, "version is missing"},
      {"an unknown kind", [](auto& j) { j["kind"] = "weekly"; }, "unknown kind"},
      {"an image that is a number", [](auto& j) { j["images"] = {1}; }, "images is not a list"},
      {"mounts as an object", [](auto& j) { j["mounts"] = nlohmann::json::object(); },
       "mounts is not a list"},
      {"a mount that is a number", [](auto& j) { j["mounts"][1] = 7; }, "mount 2 is not an object"},
      {"negative entries", [](auto& j) { j["mounts"][0]["entries"] = -1; },
       "mount 1's entries is not a whole number"},
      {"bytes in words", [](auto& j) { j["mounts"][0]["bytes"] = "5"; }, "bytes is not a whole"},
      {"a tmpfs mount", [](auto& j) { j["mounts"][0]["type"] = "tmpfs"; }, "neither bind nor"},
      {"a relative destination", [](auto& j) { j["mounts"][0]["destination"] = "data"; },
       "not a folder in the container: data"},
      {"the container's root", [](auto& j) { j["mounts"][0]["destination"] = "/"; },
       "not a folder"},
      {"a destination with ..", [](auto& j) { j["mounts"][0]["destination"] = "/a/../etc"; },
       "not a folder"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(backup_json_text(info));
    c.edit(j);
    why.clear();
    EXPECT_FALSE(backup_info_from_json(j.dump(), &why).has_value()) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
  for (const char* text : {"", "{", "[]", "\"backup\""}) {
    EXPECT_FALSE(backup_info_from_json(text, &why).has_value()) << text;
    EXPECT_NE(why.find("backup.json is not"), std::string::npos) << text << ": " << why;
  }
}

// --- Writing and reading back ---

const std::string kLongName = "product/" + std::string(110, 'n') +
                              "/\xc3\xbc"
                              "ber \xe5\x90\x8d.txt";  // "über 名.txt"

// Bytes that differ from block to block, so a shifted or cut copy shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

struct Small {
  std::string name, content;
  unsigned mode;
};
struct Written {
  BackupInfo info;
  std::string inner;         // mounts/1.tar's bytes
  std::vector<Small> small;  // the other members but backup.json
};

// A backup of every kind of member: small ones, a long non-ASCII name, and a mount of a few MB
// appended in chunks, half by the writer and half through a stream of the caller's own.
Written write_backup(const std::filesystem::path& file) {
  Written w;
  w.inner =
      tar_of({{"data/", "", '5'}, {"data/big.bin", pattern(3u << 20, 7)}, {"data/note", "note"}});
  w.small = {{"product/.env", "SECRET_KEY=0123\n", 0600},
             {"product/data/tls/server.crt", "-----BEGIN CERTIFICATE-----\n", 0644},
             {"product/data/tls/server.key", "-----BEGIN PRIVATE KEY-----\n", 0600},
             {"product/docker-compose.yml", "services: {}\n", 0644},
             {kLongName, "a long name", 0640}};
  BackupWriter writer(file);
  for (const auto& m : w.small) writer.add(m.name, m.content, m.mode);
  writer.begin_streamed(backup_mount_member_name(1));
  const std::size_t chunk = 100000;  // not a multiple of 512
  for (std::size_t at = 0, n = 0; at < w.inner.size(); at += chunk, ++n) {
    const std::string_view part = std::string_view(w.inner).substr(at, chunk);
    if (n % 2 == 0) {
      writer.append(part);
    } else {
      std::ofstream out(writer.path(), std::ios::binary | std::ios::app);
      out.write(part.data(), static_cast<std::streamsize>(part.size()));
    }
  }
  EXPECT_EQ(writer.end_streamed(), w.inner.size());
  const TarSummary s =
      summarize_tar_region(writer.path(), writer.streamed_offset(), w.inner.size());
  EXPECT_TRUE(s.ok) << s.why;
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.bytes, (3u << 20) + 4);
  w.info = info_with({data_mount(s.entries, s.bytes)});
  writer.add(kBackupJsonName, backup_json_text(w.info));
  writer.finish();
  return w;
}

TEST(BackupFile, ReadsBackWhatTheWriterWrote) {
  TempDir dir;
  const auto file = dir.path() / "backup.tar";
  const Written w = write_backup(file);

  const BackupReading r = read_backup(file);
  ASSERT_TRUE(r.readable) << r.why;
  EXPECT_EQ(r.info, w.info);
  std::vector<std::string> names;
  for (const auto& m : r.members) names.push_back(m.name);
  std::vector<std::string> expected;
  for (const auto& m : w.small) expected.push_back(m.name);
  expected.push_back("mounts/1.tar");
  expected.push_back("backup.json");
  ASSERT_EQ(names, expected);
  for (std::size_t i = 0; i < w.small.size(); ++i) {
    EXPECT_EQ(backup_member_text(file, r.members[i], 1024), w.small[i].content) << names[i];
  }
  const BackupMember& mount = r.members[w.small.size()];
  EXPECT_EQ(mount.size, w.inner.size());
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.substr(mount.offset, mount.size), w.inner);
  // A reader without pax finds the size in the header's own field too.
  EXPECT_EQ(std::stoull(bytes.substr(mount.offset - 512 + 124, 11), nullptr, 8), w.inner.size());
  // Small members are read only up to the limit given.
  EXPECT_FALSE(backup_member_text(file, r.members[0], 4).has_value());

  const BackupReading in_memory = read_backup_in(bytes);
  EXPECT_TRUE(in_memory.readable) << in_memory.why;
  EXPECT_EQ(in_memory.info, w.info);
}

TEST(BackupFile, TheWriterMakesOnlyANewFileAndLeavesNoHalfOne) {
  TempDir dir;
  const auto file = dir.path() / "backup.tar";
  write_file(file, "someone else's");
  EXPECT_THROW(BackupWriter{file}, std::system_error);
  EXPECT_EQ(read_file(file), "someone else's");

  const auto half = dir.path() / "half.tar";
  {
    BackupWriter writer(half);
    writer.add("product/.env", "SECRET_KEY=0123\n");
    writer.begin_streamed("mounts/1.tar");
    writer.append("partial");
  }
  EXPECT_FALSE(std::filesystem::exists(half));

  BackupWriter writer(dir.path() / "names.tar");
  for (const char* name : {"", "../x", "/etc/passwd", "product/../../x", "..\\x", "C:x"}) {
    EXPECT_THROW(writer.add(name, "x"), std::logic_error) << name;
  }
  writer.begin_streamed("mounts/1.tar");
  EXPECT_THROW(writer.add("product/.env", "x"), std::logic_error);
  EXPECT_THROW(writer.finish(), std::logic_error);
  writer.end_streamed();
  EXPECT_THROW(writer.append("x"), std::logic_error);
}

#ifndef _WIN32
TEST(BackupFile, IsTheUsersAloneFromItsCreation) {
  TempDir dir;
  const auto file = dir.path() / "backup.tar";
  const mode_t old = ::umask(0);
  BackupWriter writer(file);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#else
// Every entry of the file's access list lets in this user alone (Wine shows the file it made
// owner-only as one for the user and the system); a file that takes the folder's rights would
// let everyone read it.
TEST(BackupFile, IsTheUsersAloneFromItsCreation) {
  TempDir dir;
  const auto file = dir.path() / "backup.tar";
  BackupWriter writer(file);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD user[64];
  DWORD n = sizeof user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, n, &n));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;

  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  bool user_in = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
    user_in = user_in || EqualSid(who, sid);
    EXPECT_TRUE(EqualSid(who, sid) || IsWellKnownSid(who, WinLocalSystemSid)) << i;
  }
  EXPECT_TRUE(user_in);
  LocalFree(sd);
}
#endif

// --- Refusals ---

TEST(BackupFile, RefusesWhatItCannotRestore) {
  const std::string json = backup_json_text(info_with({data_mount(3, 5)}));
  const auto with_inner = [&](const std::string& inner, std::uint64_t entries,
                              std::uint64_t bytes) {
    return backup_of(inner, info_with({data_mount(entries, bytes)}));
  };
  std::string bad_checksum = kGood;
  bad_checksum[1024 + 5] ^= 1;  // in the second header's name
  std::string lone_zeros = kGood.substr(0, kGood.size() - 512) + padded("x");

  struct Case {
    std::string what, bytes, why;  // why: "" when readable
  };
  std::vector<Case> cases = {
      {"a good one, its symbolic link pointing out of the mount as data", kGood, ""},
      {"a hard link inside the mount",
       with_inner(tar_of({{"data/", "", '5'}, {"data/a", "hello"}, {"data/h", "", '1', "data/a"}}),
                  3, 5),
       ""},
      {"a mount whose long names and link are in pax headers",
       with_inner(tar_of({{"data/", "", '5'},
                          {"data/" + std::string(150, 'f'), "hello"},
                          {"data/h", "", '1', "data/" + std::string(150, 'f')}}),
                  3, 5),
       ""},
      {"text", "this is not a backup\n" + std::string(600, 'z'), "not a tar archive"},
      {"an empty file", "", "not a tar archive"},
      {"less than a header", kGood.substr(0, 300), "not a tar archive"},
      {"no backup.json", tar_of({{"product/.env", "K=v\n"}}), "it holds no backup.json"},
      {"a newer format", tar_of({{"backup.json", "{\"format\":2}"}}),
       "it was made by a newer version (format 2)"},
      {"a backup.json that is not JSON", tar_of({{"backup.json", "{\"format\":"}}),
       "backup.json is not JSON"},
      {"a name that leaves the backup", tar_of({{"../x", "x"}, {"backup.json", json}}),
       "a member's name leaves the backup: ../x"},
      {"an absolute name", tar_of({{"/etc/cron.d/x", "x"}, {"backup.json", json}}),
       "a member's name leaves the backup: /etc/cron.d/x"},
      {"a name that climbs out in its middle",
       tar_of({{"product/../../x", "x"}, {"backup.json", json}}), "leaves the backup"},
      {"a name that climbs out on Windows", tar_of({{"product\\..\\..\\x", "x"}}),
       "leaves the backup"},
      {"a pax path that leaves the backup",
       tar_of({{"PaxHeaders/x", pax("path", "../evil"), 'x'}, {"innocent", "x"}}),
       "leaves the backup: ../evil"},
      {"a symbolic link", tar_of({{"product/.env", "", '2', "/etc/shadow"}}),
       "a member is not a regular file: product/.env"},
      {"a hard link", tar_of({{"product/.env", "", '1', "backup.json"}}), "not a regular file"},
      {"a folder", tar_of({{"product/", "", '5'}}), "not a regular file"},
      {"a device", tar_of({{"product/.env", "", '3'}}), "not a regular file"},
      {"a member twice",
       tar_of({{"backup.json", json}, {"mounts/1.tar", kInner}, {"backup.json", json}}),
       "it holds backup.json twice"},
      {"a damaged header", bad_checksum, "it is damaged"},
      {"a lone block of zeros, then something", lone_zeros, "it is damaged"},
      {"a mount without its member", tar_of({{"backup.json", json}}),
       "it lacks mounts/1.tar, which backup.json lists"},
      {"the second mount without its member",
       backup_of(kInner, info_with({data_mount(3, 5), data_mount(1, 0, "/conf")})),
       "it lacks mounts/2.tar"},
      {"an inner name that climbs out",
       with_inner(tar_of({{"data/", "", '5'}, {"data/../../etc/passwd", "x"}}), 2, 1),
       "mounts/1.tar: a name leaves its folder: data/../../etc/passwd"},
      {"an absolute inner name",
       with_inner(tar_of({{"data/", "", '5'}, {"/etc/passwd", "x"}}), 2, 1),
       "mounts/1.tar: a name is absolute: /etc/passwd"},
      {"an inner name under a second root",
       with_inner(tar_of({{"data/", "", '5'}, {"etc/passwd", "x"}}), 2, 1),
       "mounts/1.tar: a name lies outside data/: etc/passwd"},
      {"an inner hard link that climbs out",
       with_inner(tar_of({{"data/", "", '5'}, {"data/h", "", '1', "data/../../etc/shadow"}}), 2, 0),
       "mounts/1.tar: a hard link's target leaves its folder: data/../../etc/shadow (data/h)"},
      {"an inner hard link to another root",
       with_inner(tar_of({{"data/", "", '5'}, {"data/h", "", '1', "etc/shadow"}}), 2, 0),
       "a hard link's target lies outside data/: etc/shadow"},
      {"an absolute inner hard link",
       with_inner(tar_of({{"data/", "", '5'}, {"data/h", "", '1', "/etc/shadow"}}), 2, 0),
       "a hard link's target is absolute: /etc/shadow"},
      {"an inner tar that runs past its member", with_inner(kInner.substr(0, 1024 + 2), 3, 5),
       "mounts/1.tar: the archive runs past its end"},
      {"an inner tar of another folder than the mount's",
       backup_of(kInner, info_with({data_mount(3, 5, "/srv")})),
       "mounts/1.tar does not hold srv/, the folder of /srv"},
      {"other counts than backup.json's", with_inner(kInner, 3, 6),
       "mounts/1.tar holds 3 entries of 5 bytes, not what backup.json says"},
  };
  // Cut anywhere: in a member's data, in a header, in the mount, before backup.json, in and
  // before the end blocks.
  for (const std::size_t cut :
       {std::size_t{600}, std::size_t{1024 + 300}, std::size_t{2000}, std::size_t{4608},
        kGood.size() - 1024, kGood.size() - 512, kGood.size() - 1}) {
    cases.push_back(
        {"cut at byte " + std::to_string(cut), kGood.substr(0, cut), "it is cut short"});
  }

  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const auto file = dir.path() / ("case" + std::to_string(n++) + ".tar");
    write_file(file, c.bytes);
    const BackupReading r = read_backup(file);
    EXPECT_EQ(r.readable, c.why.empty()) << c.what << ": " << r.why;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << c.what << ": " << r.why;
    EXPECT_EQ(r.why.find('\n'), std::string::npos) << c.what;
    if (!r.readable) {
      EXPECT_TRUE(r.members.empty()) << c.what;
    }
    const BackupReading in_memory = read_backup_in(c.bytes);
    EXPECT_EQ(in_memory.readable, r.readable) << c.what;
    EXPECT_EQ(in_memory.why, r.why) << c.what;
  }
}

#ifndef _WIN32
// --- GNU tar, this machine's ---

std::string output_of(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen(("LC_ALL=C.UTF-8 " + cmd + " 2>&1").c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have_gnu_tar() {
  int status = 0;
  return output_of("tar --version", status).find("GNU tar") != std::string::npos && status == 0;
}

// GNU tar lists every member with its mode, and extracts the streamed one and the long-named one
// as they were: the sizes filled in afterwards are where tar reads them.
TEST(BackupFile, GnuTarReadsWhatTheWriterWrote) {
  if (!have_gnu_tar()) GTEST_SKIP() << "no GNU tar here";
  TempDir dir;
  const auto file = dir.path() / "backup.tar";
  const Written w = write_backup(file);

  int status = 0;
  const std::string listing = output_of("tar -tvf " + quoted(file.string()), status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(listing.find("tar:"), std::string::npos) << listing;
  // "-rw------- 0/0   16 2027-01-04 18:30 product/.env": mode, owner, size, time, name.
  const auto listed = [&](const std::string& name, const std::string& mode, std::uint64_t size) {
    const std::size_t end = listing.find(" " + name + "\n");
    if (end == std::string::npos) return false;
    const std::size_t start = listing.rfind('\n', end) + 1;  // npos + 1 is 0
    const std::string line = listing.substr(start, end - start);
    return line.rfind(mode + " 0/0 ", 0) == 0 &&
           line.find(" " + std::to_string(size) + " ") != std::string::npos;
  };
  for (const auto& m : w.small) {
    const std::string mode = m.mode == 0600   ? "-rw-------"
                             : m.mode == 0644 ? "-rw-r--r--"
                                              : "-rw-r-----";
    EXPECT_TRUE(listed(m.name, mode, m.content.size())) << m.name << "\n" << listing;
  }
  EXPECT_TRUE(listed("mounts/1.tar", "-rw-------", w.inner.size())) << listing;
  EXPECT_TRUE(listed("backup.json", "-rw-------", backup_json_text(w.info).size())) << listing;

  EXPECT_EQ(output_of("tar -xOf " + quoted(file.string()) + " mounts/1.tar", status), w.inner);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output_of("tar -xOf " + quoted(file.string()) + " " + quoted(kLongName), status),
            "a long name");
}

// A member of more than 8 GiB, whose size no longer fits the header's own field: made sparse,
// so that it costs no disk.
TEST(BackupFile, AStreamedMemberOfMoreThanEightGiB) {
  if (!have_gnu_tar()) GTEST_SKIP() << "no GNU tar here";
  TempDir dir;
  const auto file = dir.path() / "backup.tar";
  const std::uint64_t size = (8ull << 30) + 1000;
  {
    BackupWriter writer(file);
    writer.begin_streamed("mounts/1.tar");
    std::filesystem::resize_file(file, writer.streamed_offset() + size);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 > (1u << 30)) {
      GTEST_SKIP() << "this file system makes no sparse files";
    }
    EXPECT_EQ(writer.end_streamed(), size);
    writer.add(kBackupJsonName, backup_json_text(info_with({})));
    writer.finish();
  }
  const BackupReading r = read_backup(file);
  ASSERT_TRUE(r.readable) << r.why;
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].size, size);

  int status = 0;
  const std::string listing = output_of("tar -tvf " + quoted(file.string()), status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find(" " + std::to_string(size) + " "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" backup.json\n"), std::string::npos) << listing;
}

// A mount's tar as GNU tar writes it, in each format that holds long names, with names of every
// kind: counted as Docker's would be, then carried in a backup that reads back.
TEST(BackupFile, SummarisesAnArchiveWrittenByGnuTar) {
  if (!have_gnu_tar()) GTEST_SKIP() << "no GNU tar here";
  TempDir dir;
  const auto data = dir.path() / "src" / "data";
  std::filesystem::create_directories(data / "empty");
  write_file(data / "file with spaces.txt", "0123456789");
  write_file(data /
                 "\xc3\xbc"
                 "ber-\xe5\x90\x8d.bin",
             std::string(20, 'u'));
  write_file(data / "zero", "");
  write_file(data / std::string(150, 'l'), std::string(30, 'x'));
  std::filesystem::create_symlink("/etc/passwd", data / "link");
  std::filesystem::create_hard_link(data / "file with spaces.txt", data / "hard");
  // data/, the empty folder, four files, the symbolic link and the hard link.
  const std::uint64_t entries = 8, bytes = 10 + 20 + 0 + 30;

  for (const char* format : {"pax", "gnu"}) {
    const auto inner = dir.path() / (std::string(format) + ".tar");
    int status = 0;
    const std::string out =
        output_of("tar -C " + quoted((dir.path() / "src").string()) + " --format=" + format +
                      " -cf " + quoted(inner.string()) + " data",
                  status);
    ASSERT_EQ(status, 0) << out;
    const std::string bytes_of_inner = read_file(inner);
    const TarSummary s = summarize_tar_region(inner, 0, bytes_of_inner.size());
    ASSERT_TRUE(s.ok) << format << ": " << s.why;
    EXPECT_EQ(s.root, "data") << format;
    EXPECT_EQ(s.entries, entries) << format;
    EXPECT_EQ(s.bytes, bytes) << format;

    const auto file = dir.path() / (std::string(format) + "-backup.tar");
    write_file(file, backup_of(bytes_of_inner, info_with({data_mount(entries, bytes)})));
    const BackupReading r = read_backup(file);
    EXPECT_TRUE(r.readable) << format << ": " << r.why;
  }
}
#endif

}  // namespace
}  // namespace kestrune
