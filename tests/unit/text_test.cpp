/*
 * Checks the text helpers on hand-written inputs, with the expected results spelled out byte by
 * byte. Most tests loop over a local table and attach the row's name or input to the failure
 * message, so a new edge case is usually one more row. Non-ASCII text is written as UTF-8 byte
 * escapes, which lets a row hold broken sequences as well as whole characters. The tests share no
 * state and can run in any order.
 */
#include "base/base.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// The values just outside each run matter most: 0x1FFF and 0x200B border the spaces 0x2000 to
// 0x200A, and 0x1C and 0x1F fail a lazy test for 0x09 to 0x20.
TEST(Text, UnicodeWhiteSpaceSet) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2007,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    // The cast makes the message show a number in hexadecimal instead of a character.
    EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Zero-width space, Mongolian vowel separator, word joiner, BOM and lookalikes are not space.
  for (char32_t cp :
       {0x00, 0x1C, 0x1F, 0x41, 0xAD, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x1FFF, 0x200C}) {
    EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Text, StripWs) {
  // Some literals here are split in two because a hex escape takes in every hex digit that
  // follows: "\xA0" and "1.0" written as one would read as the escape \xA01.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0"
       "1.0\xE3\x80\x80",
       "1.0"},                              // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},   // line separator, narrow no-break space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // zero-width space stays
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},  // a byte-order mark is not space
      {" \xFF ", "\xFF"},                   // a stray byte is kept
      {"\xC2", "\xC2"},                     // a cut-off sequence is kept
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ws(c.in), c.out) << c.in;
}

TEST(Text, ValidUtf8) {
  // An invalid row breaks one rule at a time. The overlong C0 AF would decode to 0x2F, which has a
  // one-byte form, and F4 90 80 80 would be 0x110000, one past the last code point. The lone E9
  // announces a sequence of three bytes that never comes.
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"caf\xE9", false},           // Latin-1
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
}

// The code point and its length at an offset; a sequence cut short by the end is no character.
TEST(Text, DecodeUtf8At) {
  // In the first row, C3 A9 at offset 1 gives (0x03 << 6) | 0x29 = 0xE9 with length 2. Offset 1 of
  // the same two bytes alone is a continuation byte, where no character starts.
  struct Case {
    std::string in;
    std::size_t at;
    std::optional<char32_t> cp;
    std::size_t len;
  } cases[] = {
      {"a\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x82\xAC", 0, 0x20AC, 3},
      {"x\xF0\x9F\x98\x80", 1, 0x1F600, 4},
      {"\x7F", 0, 0x7F, 1},
      {"\xE2\x82", 0, std::nullopt, 0},
      {"\xC3\xA9", 1, std::nullopt, 0},  // inside a sequence
      {"\xC0\xAF", 0, std::nullopt, 0},
      {"\xED\xA0\x80", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a length left by the row before cannot pass for this one's.
    std::size_t len = 0;
    EXPECT_EQ(decode_utf8_at(c.in, c.at, len), c.cp) << c.in;
    EXPECT_EQ(len, c.len) << c.in;
  }
}

TEST(Text, TailFromLineStart) {
  // The limit counts bytes. "aaaa\nbb\ncc\n" has 11: a limit of 5 starts at offset 6, inside "bb",
  // and moves on to "cc\n", while 6 starts at offset 5, already a line start. When the only line
  // ending left is the last byte, moving past it would leave nothing, so the cut line's tail is
  // kept, less any broken character at its front.
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string tail;
  } cases[] = {
      {"fits", "ab\ncd\n", 6, "ab\ncd\n"},
      {"cut inside a line: from the next line", "aaaa\nbb\ncc\n", 5, "cc\n"},
      {"cut at a line start", "aaaa\nbb\ncc\n", 6, "bb\ncc\n"},
      {"only a final line ending after the cut", "aaaaaaaa\n", 4, "aaa\n"},
      {"one long line, cut inside a character", "x\xC3\xBC\xC3\xBC", 3, "\xC3\xBC"},
      {"no line ending at all", "abcdef", 2, "ef"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_from_line_start(c.text, c.limit), c.tail) << c.name;
}

TEST(Text, WithoutTerminalCodes) {
  // A sequence after ESC [ runs through parameters and intermediate bytes to one final byte: in
  // "\x1B[1 qy" the space is intermediate, q is final and y is text. Control characters and a new
  // ESC are never swallowed, so a broken sequence cannot join two lines.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"Compose's erase-line before each line", "\x1B[2Ka  | one\n\x1B[2Ka  | two\n",
       "a  | one\na  | two\n"},
      {"colours with several parameters", "\x1B[1;31mred\x1B[0m plain", "red plain"},
      {"a private mode and an intermediate byte", "\x1B[?25lx\x1B[1 qy", "xy"},
      {"no parameters", "\x1B[Hhome", "home"},
      {"ESC and one character",
       "\x1B"
       "7saved\x1B"
       "8\x1B"
       "c",
       "saved"},
      {"ESC and a character of two bytes",
       "a\x1B\xC3\xBC"
       "b",
       "ab"},
      {"a second ESC begins its own sequence", "\x1B\x1B[2Kx", "x"},
      {"a control character after ESC stays", "a\x1B\nb", "a\nb"},
      {"a line ending inside a sequence ends it and stays", "\x1B[12\nx", "\nx"},
      {"cut off at the end", "done\x1B[3", "done"},
      {"a lone ESC at the end", "done\x1B", "done"},
      {"brackets, digits and non-ASCII without ESC stay", "[2K] \xE2\x9C\x93 caf\xC3\xA9\r\n",
       "[2K] \xE2\x9C\x93 caf\xC3\xA9\r\n"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_terminal_codes(c.in), c.out) << c.name;
}

TEST(Text, CutCharsCountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("abcdef", 3), "abc");
  EXPECT_EQ(cut_chars("ab", 80), "ab");
  // Two characters are four bytes here; a cut by bytes would keep only the first.
  EXPECT_EQ(cut_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(cut_chars("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
}

// Docker's own texts of a start that failed: the cause comes last, after an endpoint name and a
// container ID.
TEST(Text, CutKeepingCauseShowsTheCauseWithinTheCut) {
  // Exactly 64 hex digits, the length that gets shortened to its first 12. The table also tries 63
  // and 65 digits, which stay whole.
  const std::string id = "0c5d1f8e9a7b3c2d4e6f8a9b1c3d5e7f9a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d";
  const std::string endpoint =
      "driver failed programming external connectivity on endpoint kestrune-kestrune-1 (";
  const std::string networking =
      "Error response from daemon: failed to set up container networking: " + endpoint + id +
      "): failed to bind host port for 0.0.0.0:5009:172.18.0.2:5009/tcp: "
      "address already in use";
  const std::string allocated = "Error response from daemon: " + endpoint + id +
                                "): Bind for 127.0.0.1:5009 failed: port is already allocated\n";
  const std::string proxy = "Error response from daemon: " + endpoint + id +
                            "): Error starting userland proxy: listen tcp4 127.0.0.1:5009: bind: "
                            "address already in use";
  // std::string's repeat constructor takes a single char, and the é repeated below is two bytes.
  const auto repeated = [](const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  // The end kept when the text is cut at 200. The opening clause takes 28 characters and "… " 2,
  // which leaves 170; the last 170 begin with "ed " from "failed", so the split word goes and 167
  // remain, 197 in total.
  const std::string tail =
      "programming external connectivity on endpoint kestrune-kestrune-1 (0c5d1f8e9a7b): ";
  // IDs are shortened even in text that already fits: the image ID row has 141 characters against
  // a limit of 200. Without a ": " to keep, a limit of 20 less 3 for " … " gives 8 characters of
  // the start and 9 of the end. A final line feed survives in text that fits but not in the
  // networking text that is cut.
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"networking, cut at 200", networking, 200,
       "Error response from daemon: \u2026 " + tail +
           "failed to bind host port for 0.0.0.0:5009:172.18.0.2:5009/tcp: address already in use"},
      {"networking, a line feed after it", networking + "\n", 200,
       "Error response from daemon: \u2026 " + tail +
           "failed to bind host port for 0.0.0.0:5009:172.18.0.2:5009/tcp: address already in use"},
      {"networking fits 300 once its ID is short", networking, 300,
       "Error response from daemon: failed to set up container networking: " + endpoint +
           "0c5d1f8e9a7b): failed to bind host port for 0.0.0.0:5009:172.18.0.2:5009/tcp: "
           "address already in use"},
      {"port allocated fits 200 once its ID is short", allocated, 200,
       "Error response from daemon: " + endpoint +
           "0c5d1f8e9a7b): Bind for 127.0.0.1:5009 failed: port is already allocated\n"},
      {"userland proxy, cut at 200", proxy, 200,
       "Error response from daemon: \u2026 " + tail +
           "Error starting userland proxy: listen tcp4 127.0.0.1:5009: bind: address already in "
           "use"},
      {"short text as it is", "no such service: kestrune\n", 200, "no such service: kestrune\n"},
      {"image IDs", "sha256:" + id + " and " + id + ".", 200,
       "sha256:0c5d1f8e9a7b and 0c5d1f8e9a7b."},
      {"63 and 65 hex digits are no ID", id.substr(1) + " " + id + "a", 200,
       id.substr(1) + " " + id + "a"},
      {"no \": \": start and end", "abcdefghij klmnopqrst uvwxyz 0123456789", 20,
       "abcdefgh \u2026 123456789"},
      {"a first clause longer than half the cut", "a very long first clause: the cause", 20,
       "a very l \u2026 the cause"},
      {"characters, not bytes", "Fehler: " + std::string(40, 'x') + " \xC3\xA9t\xC3\xA9 perdu", 20,
       "Fehler: \u2026 \xC3\xA9t\xC3\xA9 perdu"},
      {"exactly the cut", std::string(20, 'x'), 20, std::string(20, 'x')},
      {"a cut too short to join", "abc: defghij", 5, "abc: "},
      {"a long path cut inside itself",
       "Error response from daemon: failed to write /var/lib/docker/volumes/kestrune_data/_data/"
       "exports/2024-5-01/monthly-report-archive-full.tar.partial: no space left on device",
       120,
       "Error response from daemon: \u2026 a/_data/exports/2024-5-01/monthly-report-archive-full."
       "tar.partial: no space left on device"},
      {"a long token cut at a character",
       "\xC3\xA9"
       "chec: " +
           repeated("\xC3\xA9", 40),
       20,
       "\xC3\xA9"
       "chec: \u2026 " +
           repeated("\xC3\xA9", 11)},
  };
  for (const auto& c : cases) {
    const std::string got = cut_keeping_cause(c.in, c.n);
    EXPECT_EQ(got, c.out) << c.name;
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "…" is one character
    // although it takes three bytes.
    for (unsigned char b : got) chars += (b & 0xC0) != 0x80;
    EXPECT_LE(chars, c.n) << c.name;
    // A text cut in two fills its room, short of a few characters of a word it would split.
    if (got.find(" \u2026 ") != std::string::npos) {
      EXPECT_GE(chars + 12, c.n) << c.name;
    }
  }
}

TEST(Text, SplitLinesOnEveryLineEnding) {
  using V = std::vector<std::string>;
  // The extra parentheses stop the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(split_lines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  // The first \r ends "a" and the \r\n pair ends an empty line. Taking the pair as two endings
  // would add a third entry.
  EXPECT_EQ(split_lines("a\r\r\n"), (V{"a", ""}));
  EXPECT_EQ(split_lines(""), V{});
}

TEST(Text, HtmlEscape) {
  // The ampersands of the new entities must not be escaped again, as would happen if & were
  // replaced after <.
  EXPECT_EQ(html_escape("<img src=x onerror=\"a&b\">'"),
            "&lt;img src=x onerror=&quot;a&amp;b&quot;&gt;&#39;");
}

// RFC 4648's vectors (each length modulo 3, so each padding), and the bytes whose high bit is
// set and the two digits beyond the letters and numbers.
TEST(Text, Base64) {
  // The last two rows pass a length; for the final one it is essential, as its closing zero byte
  // would otherwise end the string early. Its first three bytes split into the six-bit values 62,
  // 63, 62, 63, hence "+/+/", and the zero byte alone gives "AA==".
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo="},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace kestrune
