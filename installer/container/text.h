// Small text helpers shared by the parsers of the product's files and of request values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Whether `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);
// `s` without Unicode white space at either end; bytes that are not valid UTF-8 are not space.
std::string_view strip_ws(std::string_view s);
// `s` with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view s);
// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n);
// Lines ended by CR LF, LF or CR; a final line ending adds no empty line.
std::vector<std::string> split_lines(std::string_view s);
std::string lower_ascii(std::string_view s);
// Text safe to place in HTML element content or an attribute value.
std::string html_escape(std::string_view s);

}  // namespace kestrune
