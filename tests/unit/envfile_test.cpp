/*
 * Checks how a .env file is read, refused and rewritten, plus the address built for each scheme.
 * Reading runs twice over the shared table: on text alone with a lookup function passed in, and
 * through a .env in a temporary directory. Writing goes through env_set on such a directory, and
 * the file is then compared byte for byte. Each case makes its own TempDir, so no case sees
 * another's file.
 */
#include <gtest/gtest.h>

#include "container/container.h"
#include "env_cases.h"
#include "fixtures.h"
#include "launcher/launcher.h"

namespace kestrune {
namespace {

using testing::kComposeReadings;
using testing::kEnvCaseVariables;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Rewritten text ends each line with kLineEnd whatever the input used, so expected texts are built
// from it while the inputs spell out their own \n or \r\n.
const std::string NL(kLineEnd);

// Stands for an empty environment, so that results depend on the file's text alone.
std::optional<std::string> no_variable(const std::string&) {
  return std::nullopt;
}

TEST(EnvFile, ReadsAsComposeDoes) {
  ScopedEnv env;
  // env_value_in takes no lookup function, so the process's own variables are cleared for the
  // cases that go through it.
  for (const char* name : kEnvCaseVariables) env.set(name, nullptr);
  for (const auto& c : kComposeReadings) {
    const auto entries = env_entries_from_text(c.file, no_variable);
    // Stays unset both when the file is refused and when the key is absent; the refused_line check
    // below tells the two apart.
    std::optional<std::string> value;
    if (entries && entries->contains("TLS_DISABLE")) value = entries->at("TLS_DISABLE");
    EXPECT_EQ(value, c.value) << c.name;
    if (c.line != 0) {
      EXPECT_EQ(env_reading_from_text(c.file, no_variable).refused_line, c.line) << c.name;
    }

    TempDir base;
    write_file(base.path() / ".env", c.file);
    // env_value_in returns a plain string, so a refused file, an absent key and an empty value all
    // come out as "".
    EXPECT_EQ(env_value_in(base.path(), "TLS_DISABLE"), c.value.value_or("")) << c.name;
  }
  TempDir base;
  EXPECT_EQ(env_value_in(base.path(), "TLS_DISABLE"), "") << "no .env";
}

// A refused file names the line its refused entry begins on, and nothing of what it holds.
TEST(EnvFile, ARefusedFileIsToldByTheLineOfItsEntry) {
  struct Case {
    const char* name;
    std::string file;
    int line;  // 0: Compose reads it
  } cases[] = {
      {"read", "TLS_DISABLE=1\nSECRET_KEY=s3cr3t\n", 0},
      {"a quote never closed", "A=1\n\nSECRET_KEY=\"s3cr3t\n\n", 3},
      {"a brace never closed", "A=1\nSECRET_KEY=\"${s3cr3t\"\n", 2},
      {"a required variable unset", "# s3cr3t\nSECRET_KEY=${KESTRUNE_UNSET_Q:?s3cr3t}\n", 2},
      {"a space in a key", "A=1\nexport SECRET KEY=s3cr3t\n", 2},
      {"a stray character in a key", "A='1\n2'\nSECRET\xE2\x82\xACKEY=s3cr3t\n", 3},
  };
  ScopedEnv env;
  env.set("KESTRUNE_UNSET_Q", nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(env_reading_from_text(c.file, no_variable).refused_line, c.line) << c.name;
    TempDir base;
    EXPECT_EQ(env_file_problem(base.path()), "") << "no .env";
    write_file(base.path() / ".env", c.file);
    const std::string problem = env_file_problem(base.path());
    if (c.line == 0) {
      EXPECT_EQ(problem, "") << c.name;
      continue;
    }
    // Comparing the whole message, not a part of it, is what proves that no s3cr3t from the file
    // leaks into it.
    EXPECT_EQ(problem, ".env is not valid (line " + std::to_string(c.line) +
                           "): Docker Compose refuses to read it. Correct that line, then restart.")
        << c.name;
  }
}

TEST(EnvFile, VariablesComeFromTheEnvironmentBeforeTheFile) {
  // Both names are set to 1 here. So $Q1 gives 1 even after Q1=3 in the file, while TLS_DISABLE=0
  // stays 0: the environment fills in a key written alone but does not replace an assigned value.
  const auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "Q1" || name == "TLS_DISABLE") return "1";
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> value;
  } cases[] = {
      {"from the environment", "TLS_DISABLE=$Q1\n", "1"},
      {"the environment over the file", "Q1=3\nTLS_DISABLE=$Q1\n", "1"},
      {"a key alone takes the environment's value", "TLS_DISABLE\nX=2\n", "1"},
      {"an assignment is not overridden", "TLS_DISABLE=0\n", "0"},
  };
  for (const auto& c : cases) {
    const auto entries = env_entries_from_text(c.file, lookup);
    ASSERT_TRUE(entries) << c.name;
    std::optional<std::string> value;
    if (entries->contains("TLS_DISABLE")) value = entries->at("TLS_DISABLE");
    EXPECT_EQ(value, c.value) << c.name;
  }
  const auto none = env_entries_from_text(
      "TLS_DISABLE\n", [](const std::string&) -> std::optional<std::string> { return {}; });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("TLS_DISABLE")) << "a key alone and unset is left out";
}

// Plain lines of the key are replaced in place; export or spaced forms are kept. If such a kept
// line comes last it would still win, so a new line is appended: 0 then export 0 becomes 1, export
// 0, 1. With a plain line last, nothing is appended.
TEST(EnvFile, SetMakesTheNewValueTheOneComposeReads) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"a later export", "TLS_DISABLE=0\nexport TLS_DISABLE=0\n",
       "TLS_DISABLE=1" + NL + "export TLS_DISABLE=0" + NL + "TLS_DISABLE=1" + NL},
      {"written with spaces", "# c\n TLS_DISABLE = 0 \n",
       "# c" + NL + " TLS_DISABLE = 0 " + NL + "TLS_DISABLE=1" + NL},
      {"quoted", "TLS_DISABLE=\"0\"\nA=b\n", "TLS_DISABLE=1" + NL + "A=b" + NL},
      {"already last", "export TLS_DISABLE=0\nTLS_DISABLE=0\n",
       "export TLS_DISABLE=0" + NL + "TLS_DISABLE=1" + NL},
      {"a lone CR stays inside its line", "A=2\rTLS_DISABLE=0\n",
       "A=2\rTLS_DISABLE=0" + NL + "TLS_DISABLE=1" + NL},
      {"refused by Compose: left to the user", "TLS_DISABLE=0\nX=\"open\n",
       "TLS_DISABLE=1" + NL + "X=\"open" + NL},
  };
  for (const auto& c : cases) {
    TempDir base;
    write_file(base.path() / ".env", c.before);
    env_set(base.path(), {{"TLS_DISABLE", "1"}});
    const std::string after = read_file(base.path() / ".env");
    EXPECT_EQ(after, c.after) << c.name;
    // Without this, each further set could append one more line to a file that holds a kept form.
    const auto again = env_text_with(after, {{"TLS_DISABLE", "1"}});
    EXPECT_EQ(again, after) << c.name << ": setting the same value again changes nothing";
  }
}

TEST(EnvFile, SetReplacesEntriesAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    // No value means that no .env exists beforehand, and env_set has to create it.
    std::optional<std::string> before;
    // Appended keys follow the order given here, not the alphabet: C, A, B on a file holding A=0
    // rewrites A in place, then adds C and B.
    EnvUpdates updates;
    // A last line without a line end gains one, so that an appended entry cannot run into it:
    // TLS=9 stays a line of its own.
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
  // The lone \xE9 before a newline is not valid UTF-8. It sits in a comment, yet the whole file is
  // refused, not just that line.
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
