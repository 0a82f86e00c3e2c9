// .env files and what Docker Compose hands the container from each, shared by the unit test of
// the reader and the test that runs the real Compose on the same files.
#pragma once

#include <optional>
#include <string>

namespace kestrune::testing {

// What Docker Compose 2.26 hands the container for each of these files (measured with
// `docker compose config`; tests/engine/compose_env_test.cpp checks them against Compose itself).
struct ReadCase {
  // Says in words which rule the row shows. The prefix "refused:" is also the one thing that tells
  // the two meanings of a nullopt value apart when line is 0: "refused: an unclosed quote" rejects
  // the whole file, while "a longer key is another key" is a file that reads well but has no entry
  // for TLS_DISABLE. Keep the prefix on every new row for a refused file.
  const char* name;
  // The file byte for byte, so CRs, a missing final line ending and invalid UTF-8 are part of the
  // case. A row with a NUL needs the s suffix on its literal: "TLS_DISABLE=1\nA\0=2\n"s holds 19
  // bytes, whereas the plain literal would be converted as a C string and stop after the A, at 15.
  std::string file;
  // The value after quotes, escapes and variables are worked out: X=1 followed by TLS_DISABLE=$X
  // gives "1", not "$X". An empty string is not the same as nullopt: "TLS_DISABLE=\n" is an entry
  // whose value is empty, "TLS_DISABLE_X=1\n" has no such entry at all.
  std::optional<std::string> value;  // of TLS_DISABLE; nullopt: no entry, or the file refused
  // Counted from 1 over the LFs of the file, those in blank lines, comments and quoted values
  // included. In the row that expects 12, B and C each take two lines (5 to 8), D is 9, the blank
  // line with a CR is 10, E is 11, and the euro sign stands on 12. Rows that leave it out get 0,
  // which is no line number.
  int line = 0;  // of a file refused for a key: the line that Compose's error names
};

using namespace std::string_literals;  // for the files that hold a NUL

// Many rows come in pairs that differ in one detail, so change them together: with X set but
// empty, ${X-1} gives "" because X is set, while ${X:-1} gives "1". A row that names a new
// variable needs that name in kEnvCaseVariables too, or the machine's environment could change the
// reading. A hex escape takes in every hex digit after it, which is why one literal is split
// between \xBF and "A=2": joined, the A would become part of the escape. The strings are built at
// program start, so no other static initializer should read this table.
inline const ReadCase kComposeReadings[] = {
    {"plain", "TLS_DISABLE=1\n", "1"},
    {"double quotes", "TLS_DISABLE=\"1\"\n", "1"},
    {"single quotes", "TLS_DISABLE='1'\n", "1"},
    {"double quotes, then a comment", "TLS_DISABLE=\"1\" # c\n", "1"},
    {"a comment after a space", "TLS_DISABLE=1 # c\n", "1"},
    {"# right after the value is no comment", "TLS_DISABLE=1# c\n", "1# c"},
    {"# after a tab is no comment", "TLS_DISABLE=1\t# c\n", "1\t# c"},
    {"a space after =", "TLS_DISABLE= 1\n", "1"},
    {"spaces around =", "TLS_DISABLE = 1\n", "1"},
    {"indented", " TLS_DISABLE=1\n", "1"},
    {"tabs everywhere", "\tTLS_DISABLE\t=\t1\t\n", "1"},
    {"export", "export TLS_DISABLE=1\n", "1"},
    {"export and a tab", "export\tTLS_DISABLE=1\n", "1"},
    {"export needs its space", "exportTLS_DISABLE=1\n", std::nullopt},
    {"byte-order mark", "\xEF\xBB\xBFTLS_DISABLE=1\n", "1"},
    {"invalid UTF-8 in a comment before", "# caf\xE9\nTLS_DISABLE=1\n", "1"},
    {"invalid UTF-8 in a comment after", "TLS_DISABLE=1\n# caf\xE9\n", "1"},
    {"the last of two wins", "TLS_DISABLE=1\nTLS_DISABLE=0\n", "0"},
    {"the last of two wins, the other way", "TLS_DISABLE=0\nTLS_DISABLE=1\n", "1"},
    {"a later empty one wins", "TLS_DISABLE=1 #c\nTLS_DISABLE=\n", ""},
    {"a later export wins", "TLS_DISABLE=1\nexport TLS_DISABLE=0\n", "0"},
    {"trailing spaces", "TLS_DISABLE=1   \n", "1"},
    {"trailing no-break space and CR LF", "TLS_DISABLE=1\xC2\xA0\r\n", "1"},
    {"no final line ending", "TLS_DISABLE=1", "1"},
    {"empty", "TLS_DISABLE=\n", ""},
    {"a word", "TLS_DISABLE=true\n", "true"},
    {"a longer key is another key", "TLS_DISABLE_X=1\n", std::nullopt},
    {"a colon as in YAML", "TLS_DISABLE: 1\n", "1"},
    {"a lone CR does not end a line", "A=2\rTLS_DISABLE=1\rB=3", std::nullopt},
    {"an empty value, then the next line", "TLS_DISABLE=\r\n1\n", ""},
    {"text after the closing quote", "TLS_DISABLE=\"1\"#c\n", "1"},
    {"a quoted line break", "TLS_DISABLE=\"1\n\"\n", "1\n"},
    {"escapes in double quotes", "TLS_DISABLE=\"a\\\\b\\\"c\\td\"\n", "a\\b\"c\td"},
    {"an octal escape", "TLS_DISABLE=\"\\0061\"\n", "1"},
    {"a short octal escape loses its 0", "TLS_DISABLE=\"\\061\"\n", "\\61"},
    {"no hex escapes", "TLS_DISABLE=\"\\x31\"\n", "\\x31"},
    {"backslashes unquoted stay", "TLS_DISABLE=a\\\\b\n", "a\\\\b"},
    {"a variable from an earlier line", "X=1\nTLS_DISABLE=$X\n", "1"},
    {"a braced variable", "X=1\nTLS_DISABLE=\"${X}\"\n", "1"},
    {"no variables in single quotes", "X=1\nTLS_DISABLE='$X'\n", "$X"},
    {"an escaped dollar", "TLS_DISABLE=\"\\$X\"\n", "$X"},
    {"a doubled dollar", "TLS_DISABLE=$$1\n", "$1"},
    {"a dollar before no name", "TLS_DISABLE=1$\n", "1$"},
    {"a default", "TLS_DISABLE=${KESTRUNE_UNSET_Q:-1}\n", "1"},
    {"a nested default", "TLS_DISABLE=${KESTRUNE_UNSET_Q:-${KESTRUNE_UNSET_R:-1}}\n", "1"},
    {"a default only when unset", "X=\nTLS_DISABLE=${X-1}\n", ""},
    {"a default when empty", "X=\nTLS_DISABLE=${X:-1}\n", "1"},
    {"an alternative", "X=2\nTLS_DISABLE=${X:+1}\n", "1"},
    {"an unset variable is empty", "TLS_DISABLE=$KESTRUNE_UNSET_Q-1\n", "-1"},
    {"refused: a required variable", "TLS_DISABLE=1\nX=${KESTRUNE_UNSET_Q:?bad}\n", std::nullopt},
    {"refused: an unclosed brace", "TLS_DISABLE=1\nX=${Y\n", std::nullopt},
    {"refused: an unclosed quote", "TLS_DISABLE=1\nX=\"1\n", std::nullopt},
    {"refused: an escaped closing quote", "TLS_DISABLE='1\\'\n", std::nullopt},
    {"refused: a space in a key", "TLS DISABLE=1\n", std::nullopt},
    {"refused: invalid UTF-8 in a key", "\xE9X=2\nTLS_DISABLE=1\n", std::nullopt, 1},
    {"refused: a euro sign in a key", "TLS_DISABLE=1\nA\xE2\x82\xAC=2\n", std::nullopt, 2},
    {"refused: a middle dot in a key", "A\xC2\xB7=2\nTLS_DISABLE=1\n", std::nullopt, 1},
    {"refused: a combining mark in a key", "Ae\xCC\x81=2\nTLS_DISABLE=1\n", std::nullopt, 1},
    {"refused: a NUL in a key", "TLS_DISABLE=1\nA\0=2\n"s, std::nullopt, 2},
    {"refused: a byte-order mark further on",
     "TLS_DISABLE=1\n\xEF\xBB\xBF"
     "A=2\n",
     std::nullopt, 2},
    {"refused: the line counted past comments, quoted line breaks and CRs",
     "\n# c\n\nTLS_DISABLE=1\nB=\"x\ny\"\nC='\n'\nD\n  \r\n E=2\r\n\xE2\x82\xAC=1\n", std::nullopt,
     12},
    {"letters of other scripts in a key", "A\xC3\xA9=2\nTLS_DISABLE=1\n", "1"},
    {"a letter of Unicode 15 in a key", "A\xF0\x91\xBC\x84=2\nTLS_DISABLE=1\n", "1"},
    {"digits and numbers of other scripts in a key",
     "A\xD9\xA3\xE2\x85\xA0\xC2\xB2=2\nTLS_DISABLE=1\n", "1"},
    {"an escaped quote in single quotes", "TLS_DISABLE='1\\''\n", "1'"},
    {"an escaped backslash in single quotes stays", "TLS_DISABLE='1\\\\'\n", "1\\\\"},
    {"an escaped backslash before the closing double quote", "TLS_DISABLE=\"1\\\\\"\n", "1\\"},
    {"CRs kept in double quotes", "TLS_DISABLE=\"1\r\r\n\"\n", "1\r\r\n"},
    {"CR LF kept in single quotes", "TLS_DISABLE='1\r\n'\n", "1\r\n"},
};

// Variables the files name; the tests unset them, since the environment comes first.
inline const char* const kEnvCaseVariables[] = {"X", "Y", "KESTRUNE_UNSET_Q", "KESTRUNE_UNSET_R",
                                                "TLS_DISABLE"};

// Files in which env_set(TLS_DISABLE=1) must leave 1 as Compose's reading.
inline const char* const kEnvSetCases[] = {
    "TLS_DISABLE=0\nexport TLS_DISABLE=0\n",
    "# c\n TLS_DISABLE = 0 \n",
    "TLS_DISABLE=\"0\"\nA=b\n",
    "export TLS_DISABLE=0\nTLS_DISABLE=0\n",
    "TLS_DISABLE=0\nTLS_DISABLE: 0\n",
    "A=2\rTLS_DISABLE=0\n",
    "\xEF\xBB\xBFTLS_DISABLE=0\r\n# caf\xC3\xA9\r\n",
    "",
};

}  // namespace kestrune::testing
