#include <gtest/gtest.h>

#include "container/container.h"
#include "fixtures.h"
#include "launcher/launcher.h"

namespace kestrune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string NL(kLineEnd);

TEST(EnvFile, ReadsTheFirstEntryOfAKey) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no .env
    std::string value;                // of TLS_DISABLE
  } cases[] = {
      {"missing file", std::nullopt, ""},
      {"plain", "TLS_DISABLE=1\n", "1"},
      {"trailing spaces", "TLS_DISABLE=1   \n", "1"},
      {"trailing no-break space", "TLS_DISABLE=1\xC2\xA0\r\n", "1"},
      {"space after = stays", "TLS_DISABLE= 1\n", " 1"},
      {"empty", "TLS_DISABLE=\n", ""},
      {"word", "TLS_DISABLE=true\n", "true"},
      {"quotes belong to the value", "TLS_DISABLE=\"1\"\n", "\"1\""},
      {"indented line never matches", "  TLS_DISABLE=1\n", ""},
      {"first of two", "TLS_DISABLE=1\nTLS_DISABLE=0\n", "1"},
      {"lone CR ends a line", "A=2\rTLS_DISABLE=1\rB=3", "1"},
      {"no line ending at the end", "TLS_DISABLE=1", "1"},
      {"byte-order mark belongs to the first line", "\xEF\xBB\xBFTLS_DISABLE=1\n", ""},
      {"invalid UTF-8 makes the file unreadable", "TLS_DISABLE=1\n# caf\xE9\n", ""},
      {"a longer key is another key", "TLS_DISABLE_X=1\n", ""},
  };
  for (const auto& c : cases) {
    TempDir base;
    if (c.file) write_file(base.path() / ".env", *c.file);
    EXPECT_EQ(env_value_in(base.path(), "TLS_DISABLE"), c.value) << c.name;
  }
  TempDir base;
  write_file(base.path() / ".env", "TLS_KEY=/k\n");
  EXPECT_EQ(env_value_in(base.path(), "TLS"), "") << "the test includes the =";
}

TEST(EnvFile, SetReplacesEntriesAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    EnvUpdates updates;
    std::string after;
  } cases[] = {
      {"appends a missing key last",
       "# c\nSECRET_KEY=abc\n\nTLS_CERT=\n",
       {{"TLS_DISABLE", "1"}},
       "# c" + NL + "SECRET_KEY=abc" + NL + NL + "TLS_CERT=" + NL + "TLS_DISABLE=1" + NL},
      {"replaces every line of the key",
       "TLS_DISABLE=\r\nX=1\r\nTLS_DISABLE=0\r\n",
       {{"TLS_DISABLE", "1"}},
       "TLS_DISABLE=1" + NL + "X=1" + NL + "TLS_DISABLE=1" + NL},
      {"keeps odd lines byte for byte",
       "\xEF\xBB\xBFTLS_DISABLE=0\n  TLS_DISABLE=0 \nTLS=9",
       {{"TLS_DISABLE", "1"}},
       "\xEF\xBB\xBFTLS_DISABLE=0" + NL + "  TLS_DISABLE=0 " + NL + "TLS=9" + NL + "TLS_DISABLE=1" +
           NL},
      {"missing file", std::nullopt, {{"B", "2"}, {"A", "1"}}, "B=2" + NL + "A=1" + NL},
      {"map order decides the appended lines",
       "A=0\n",
       {{"C", "3"}, {"A", "1"}, {"B", "2"}},
       "A=1" + NL + "C=3" + NL + "B=2" + NL},
  };
  for (const auto& c : cases) {
    TempDir base;
    if (c.before) write_file(base.path() / ".env", *c.before);
    env_set(base.path(), c.updates);
    EXPECT_EQ(read_file(base.path() / ".env"), c.after) << c.name;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base.path()))
      ++entries;
    EXPECT_EQ(entries, 1u) << c.name << ": no temporary file may be left behind";
  }
}

TEST(EnvFile, SetRefusesAnUnreadableFileAndLeavesItAsItWas) {
  TempDir base;
  const std::string before = "SECRET_KEY=abc\n# saved in Latin-1: caf\xE9\nTLS_DISABLE=\n";
  write_file(base.path() / ".env", before);
  EXPECT_THROW(env_set(base.path(), {{"TLS_DISABLE", "1"}}), std::exception);
  EXPECT_EQ(read_file(base.path() / ".env"), before);
}

TEST(ProductAddress, UrlFollowsTheScheme) {
  EXPECT_EQ(url_for_scheme("https"), "https://localhost:5009");
  EXPECT_EQ(url_for_scheme("http"), "http://localhost:5009");
}

}  // namespace
}  // namespace kestrune
