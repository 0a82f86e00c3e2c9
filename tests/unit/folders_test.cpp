/*
 * Checks the version lookup, the choice of the local and trace folders, and the writing of the
 * trace log. The tests build their files in fresh temporary folders and compare what the
 * launcher's functions return and leave on disk. The folder tests also change the working folder
 * and environment variables, which belong to the whole process, so they set the working folder
 * back before its temporary folder goes. LocalDir has one form for Windows and one for other
 * systems.
 */
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "launcher/launcher.h"

namespace kestrune {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// One row of the version table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct VersionCase {
  const char* name;
  const char* product;     // version file in the product folder, or nullptr
  const char* build_copy;  // version file in the build's own folder, or nullptr
  const char* version;
  // GoogleTest finds this through the argument's type and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class Version : public ::testing::TestWithParam<VersionCase> {};

// The product folder comes first in the list, so its file wins when both qualify: "version=7"
// beats "version=8". A file that is not valid UTF-8 is passed over whole, even when a good line
// stands before the bad byte, so 9 gives way to 10. With no qualifying line in either, the answer
// is 1.0.0.
TEST_P(Version, ReadsTheFirstQualifyingLine) {
  TempDir product, build_copy;
  const auto& c = GetParam();
  if (c.product) write_file(product.path() / "__version__.txt", c.product);
  if (c.build_copy) write_file(build_copy.path() / "__version__.txt", c.build_copy);
  EXPECT_EQ(read_version_from({product.path(), build_copy.path()}), c.version);
}

// Quotes come off the ends only: "2.1" followed by a comment loses just its opening quote, and
// '"3.0"' keeps the inner pair. An empty value does not qualify, so the search goes on to the next
// line. White space, no-break space included, is trimmed outside the quotes but kept inside them.
INSTANTIATE_TEST_SUITE_P(
    Files, Version,
    ::testing::Values(
        VersionCase{"plain", "__version__ = \"2.3.1\"\n", nullptr, "2.3.1"},
        VersionCase{"spaces_inside_quotes", "version = \" 2.0 beta \"\n", nullptr, " 2.0 beta "},
        VersionCase{"comment_after_value", "__version__ = \"2.1\"  # release\n", nullptr,
                    "2.1\"  # release"},
        VersionCase{"empty_then_single_quoted", "__VERSION__ = \"\"\nVERSION = '2.0'\n", nullptr,
                    "2.0"},
        VersionCase{"single_outside_double", "version='\"3.0\"'", nullptr, "\"3.0\""},
        VersionCase{"no_equals_or_no_word", "version 4.0\nbuild = 9\n", "v = '5.0'\n", "1.0.0"},
        VersionCase{"build_copy_wins_over_unqualified", "name = kestrune\n",
                    "__version__ = '1.2.3'\r\n", "1.2.3"},
        VersionCase{"product_first", "version=7\n", "version=8\n", "7"},
        VersionCase{"crlf_and_nbsp",
                    "x\r\nversion =\xC2\xA0"
                    "6.1\xC2\xA0\r\n",
                    nullptr, "6.1"},
        VersionCase{"invalid_utf8_is_unreadable", "version = 9\n\xFF\n", "version = 10\n", "10"},
        VersionCase{"none_anywhere", nullptr, nullptr, "1.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
TEST(LocalDir, FollowsLocalAppDataThenTempThenDot) {
  TempDir local, temp, cwd;
  // The relative cases create their folder in the working folder, so the test moves into a
  // temporary one. Windows does not remove a folder that is some process's working folder, hence
  // the move back at the end.
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // Named strings, because the table keeps only their c_str() pointers.
  const std::string local_text = path_to_utf8(local.path()), temp_text = path_to_utf8(temp.path());
  struct Case {
    const char* localappdata;
    const char* temp;
    std::filesystem::path expected;
  } cases[] = {
      {local_text.c_str(), temp_text.c_str(), local.path() / "KestruneServer"},
      {nullptr, temp_text.c_str(), temp.path() / "KestruneServer"},
      {nullptr, nullptr, "./KestruneServer"},
      {"", temp_text.c_str(), "KestruneServer"},  // set but empty counts as set
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("TEMP", c.temp);
    EXPECT_EQ(local_dir(), c.expected);
    // Nothing here made the folder, so this shows that local_dir() creates it as well as naming
    // it.
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
    EXPECT_EQ(port_file(), c.expected / "control-port.txt");
  }
  std::filesystem::current_path(old_cwd);
}
#else
// The local folder is sought in LOCALAPPDATA, XDG_STATE_HOME, ~/.local/state and then the working
// folder; the trace folder in TEMP, TMPDIR and then /tmp. A value that is empty, relative or
// unusable passes the choice on to the next.
TEST(LocalDir, LinuxFoldersFollowTheirVariables) {
  // A value starting with "/" is a path under the case's own root, but for the system's "/tmp";
  // nullptr leaves it unset.
  struct Case {
    const char* name;
    const char *localappdata, *xdg_state_home, *home, *temp, *tmpdir;
    const char *local, *trace;  // expected, under the root when starting with "/"
  };
  const Case cases[] = {
      {"LOCALAPPDATA first", "/lad", "/state", "/home", "/temp", "/tmpdir", "/lad/KestruneServer",
       "/temp"},
      {"then XDG_STATE_HOME, made with its parents; then TMPDIR", nullptr, "/new/state", "/home",
       nullptr, "/tmpdir", "/new/state/KestruneServer", "/tmpdir"},
      {"then ~/.local/state; TEMP is no local folder here; then /tmp", nullptr, nullptr, "/home",
       nullptr, nullptr, "/home/.local/state/KestruneServer", "/tmp"},
      {"empty and relative values count as unset", "", "state", "/home", "", "/tmpdir",
       "/home/.local/state/KestruneServer", "/tmpdir"},
      {"a folder that cannot be made is passed over", "/file/lad", "/file/state", "/home",
       "/file/temp", "/tmpdir", "/home/.local/state/KestruneServer", "/tmpdir"},
      {"the working folder when nothing else will do", nullptr, "/file/state", nullptr, nullptr,
       nullptr, "./KestruneServer", "/tmp"},
  };
  auto old_cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    TempDir root, cwd;
    // No folder can be made below a regular file, not even by root, whom permissions alone would
    // not stop. The /file/... values rely on this.
    write_file(root.path() / "file", "not a folder");
    std::filesystem::current_path(cwd.path());
    // "/home" becomes ROOT/home, while "state" stays relative and "/tmp" stays itself.
    auto rooted = [&](const char* v) -> std::optional<std::string> {
      if (!v) return std::nullopt;
      return v[0] == '/' && std::string(v) != "/tmp" ? root.path().string() + v : std::string(v);
    };
    std::vector<std::pair<const char*, std::optional<std::string> > > vars = {
        {"LOCALAPPDATA", rooted(c.localappdata)},
        {"XDG_STATE_HOME", rooted(c.xdg_state_home)},
        {"HOME", rooted(c.home)},
        {"TEMP", rooted(c.temp)},
        {"TMPDIR", rooted(c.tmpdir)}};
    ScopedEnv env;
    // All five are set or unset in each case, so that nothing from the caller's environment
    // decides the result.
    for (const auto& [name, value] : vars) env.set(name, value ? value->c_str() : nullptr);
    const std::filesystem::path local = *rooted(c.local), trace = *rooted(c.trace);

    EXPECT_EQ(local_dir(), local) << c.name;
    EXPECT_EQ(port_file(), local / "control-port.txt") << c.name;
    EXPECT_EQ(linux_trace_dir(), trace) << c.name;
    // Every folder made for it (all below the fresh root) is the user's alone.
    for (auto dir = local; dir != root.path() && dir != "."; dir = dir.parent_path()) {
      // For ROOT/home/.local/state/KestruneServer the walk checks KestruneServer, state, .local
      // and home, each 0700, and stops at the root. The relative case stops at ".".
      EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all)
          << c.name << ": " << dir;
    }
    std::filesystem::current_path(old_cwd);
  }
}
#endif

#ifndef _WIN32
TEST(Trace, TimeOfDayHasTruncatedMilliseconds) {
  ScopedEnv env;
  // The C library takes up a changed TZ at tzset(), so both steps must come before the first
  // conversion.
  env.set("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  // 2026-12-20 14:03:07.045999 UTC
  system_clock::time_point t{seconds(1797775387) + microseconds(45999)};
  // 45999 microseconds are 45.999 ms, which must show as 045 and not be rounded to 046.
  EXPECT_EQ(time_of_day_text(t), "14:03:07.045");
  EXPECT_EQ(time_of_day_text(system_clock::time_point{seconds(1797724800)}), "00:00:00.000");
}
#endif

TEST(Trace, AppendsOneLinePerCallAndNeverFails) {
  TempDir dir;
  auto file = dir.path() / "trace.log";
  trace_to(file, "main: start (x)");
  trace_to(file, "second");
  std::string text = read_file(file);
  const std::string nl(kLineEnd);
  // The time differs from run to run, so only the length is compared; the letters stand in for the
  // 12 characters of the stamp.
  ASSERT_EQ(text.size(),
            std::string("hh:mm:ss.mmm  main: start (x)" + nl + "hh:mm:ss.mmm  second" + nl).size())
      << text;
  EXPECT_EQ(text.substr(12, 17), "  main: start (x)");
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text[8], '.');
  trace_to(dir.path() / "missing" / "trace.log", "lost");  // returns quietly
  // A missing folder is not created for the log's sake.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

#ifndef _WIN32
// What stands at the trace log's name decides whether it is written to.
TEST(Trace, WritesOnlyToARegularFileOfThisUser) {
  // What the test puts at the log's name before the call.
  enum Plant { nothing, own_file, link_to_file, dangling_link, fifo, others_file };
  struct Case {
    const char* name;
    Plant plant;
    OwnFileWrite result;
  } cases[] = {
      {"a new file", nothing, OwnFileWrite::written},
      {"this user's file", own_file, OwnFileWrite::written},
      {"a link to this user's file", link_to_file, OwnFileWrite::not_ours},
      {"a link to nothing", dangling_link, OwnFileWrite::not_ours},
      {"a FIFO", fifo, OwnFileWrite::not_ours},
      {"another user's file", others_file, OwnFileWrite::not_ours},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "trace.log", target = dir.path() / "precious";
    switch (c.plant) {
      case nothing:
        break;
      case own_file:
        write_file(file, "before\n");
        break;
      case link_to_file:
        write_file(target, "precious\n");
        std::filesystem::create_symlink(target, file);
        break;
      case dangling_link:
        // Following this link would create the target, which the check after the call would
        // notice.
        std::filesystem::create_symlink(target, file);
        break;
      case fifo:
        // Opening a FIFO for writing normally blocks until a reader comes, so a careless open
        // would hang the test here.
        ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
        break;
      case others_file:
        if (::geteuid() != 0) continue;  // needs root to give a file away; the e2e test says so
        // Root may write to a file of any owner, so the refusal has to come from comparing owners,
        // not from a failed open.
        write_file(file, "theirs\n");
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        break;
    }
    EXPECT_EQ(trace_to(file, "line"), c.result) << c.name;
    struct stat st {};
    // lstat looks at the name itself; stat would follow the dangling link and fail.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
    switch (c.plant) {
      case nothing:
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(read_file(file).substr(12), "  line\n") << c.name;
        break;
      case own_file:
        EXPECT_EQ(read_file(file).substr(0, 7), "before\n") << c.name;
        // Skips the 7 characters of "before\n" and the 12 of the stamp: the new line is appended,
        // not written over the old text.
        EXPECT_EQ(read_file(file).substr(7 + 12), "  line\n") << c.name;
        break;
      case link_to_file:
        EXPECT_EQ(read_file(target), "precious\n") << c.name;
        break;
      case dangling_link:
        EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
        break;
      case fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
        break;
      case others_file:
        EXPECT_EQ(read_file(file), "theirs\n") << c.name;
        break;
    }
  }
  TempDir dir;
  // A file that cannot be opened for want of its folder is reported as failed, apart from the
  // not_ours of a refused one.
  EXPECT_EQ(trace_to(dir.path() / "missing" / "trace.log", "lost"), OwnFileWrite::failed);
}
#endif

}  // namespace
}  // namespace kestrune
