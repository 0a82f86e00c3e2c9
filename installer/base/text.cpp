// Text helpers over UTF-8 bytes, written here: the standard library has no UTF-8 decoder
// (<codecvt> is deprecated) and no base64, and libcrypto's base64 would load that library, which
// a start that makes no certificate does without (setup/libcrypto.h).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"

namespace kestrune {

namespace {

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    std::size_t len = 0;
    auto cp = decode_utf8_at(s, end - n, len);
    if (cp && len == n) return is_unicode_space(*cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!decode_utf8_at(s, i, len)) return false;
  }
  return true;
}

std::string_view strip_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    auto cp = decode_utf8_at(s, begin, len);
    if (!cp || !is_unicode_space(*cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string utf8_with_replacement(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    len = 1;
    if (decode_utf8_at(s, i, len)) {
      out.append(s.substr(i, len));
    } else {
      len = 1;
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string tail_from_line_start(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t from = s.size() - limit;
  // With a line feed just before the cut, the tail already starts a line. Otherwise the partial
  // line is dropped: "ab\ncdef\ngh" with a limit of 5 gives "gh".
  if (s[from - 1] != '\n') {
    std::size_t nl = s.find('\n', from);
    // Where no further line follows, the partial line is kept rather than nothing, moved past
    // continuation bytes so that it does not start inside a character.
    if (nl != std::string_view::npos && nl + 1 < s.size()) {
      from = nl + 1;
    } else {
      while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
    }
  }
  return std::string(s.substr(from));
}

std::string without_terminal_codes(std::string_view s) {
  constexpr char kEsc = '\x1B';
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t esc = s.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    i = esc + 1;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '[') {
      // Parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, then a final byte 0x40-0x7E;
      // any other byte ends the sequence unfinished and is kept.
      ++i;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
             static_cast<unsigned char>(s[i]) <= 0x3F) {
        ++i;
      }
      if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
          static_cast<unsigned char>(s[i]) <= 0x7E) {
        ++i;
      }
    } else if (c >= 0x20 && c != 0x7F) {
      std::size_t len = 1;
      if (!decode_utf8_at(s, i, len)) len = 1;
      i += len;
    }
  }
  return out;
}

std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len = 1;
    if (!decode_utf8_at(s, i, len)) len = 1;  // a stray byte counts as one character
    i += len;
  }
  return std::string(s.substr(0, i));
}

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `s` with each run of exactly 64 hex digits shortened to its first 12.
std::string with_short_ids(std::string_view s) {
  constexpr std::size_t kIdDigits = 64;
  constexpr std::size_t kShortIdDigits = 12;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (!is_hex_digit(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && is_hex_digit(s[end])) ++end;
    const std::size_t run = end - i;
    // A longer or shorter run is copied whole, so 65 digits stay 65.
    out.append(s.substr(i, run == kIdDigits ? kShortIdDigits : run));
    i = end;
  }
  return out;
}

// The byte offsets where each character of `s` starts.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    std::size_t len = 1;
    if (!decode_utf8_at(s, i, len)) len = 1;  // a stray byte counts as one character
    i += len;
  }
  return starts;
}

}  // namespace

std::string cut_keeping_cause(std::string_view s, std::size_t n) {
  constexpr std::string_view kJoin = " \u2026 ";
  constexpr std::size_t kJoinChars = 3;
  const std::string text = with_short_ids(s);
  const std::vector<std::size_t> starts = char_starts(text);
  if (starts.size() <= n) return text;
  if (n < 2 * kJoinChars) return cut_chars(text, n);

  // The start: up to the first ": ", its colon kept, while that leaves at least half the room to
  // the end; else as many characters as the end gets.
  std::size_t head_chars = (n - kJoinChars) / 2;
  if (auto colon = text.find(": "); colon != std::string::npos) {
    const auto upto = static_cast<std::size_t>(
        std::lower_bound(starts.begin(), starts.end(), colon) - starts.begin());
    if (upto > 0 && upto + 1 <= head_chars) head_chars = upto + 1;
  }
  std::string_view head = std::string_view(text).substr(0, starts[head_chars]);

  // The end, without the white space that ends the text, filling the room left: from the next
  // word's start when only a few characters of the word cut into go, else from inside that word
  // (a path or an ID may be longer than the room itself).
  constexpr std::size_t kWordStartWithinChars = 12;
  std::string_view rest = strip_ws(std::string_view(text).substr(starts[head_chars]));
  const std::vector<std::size_t> rest_starts = char_starts(rest);
  const std::size_t room = n - head_chars - kJoinChars;
  if (rest_starts.size() <= room) return std::string(head) + std::string(kJoin) + std::string(rest);
  const std::size_t first = rest_starts.size() - room;
  std::size_t from = rest_starts[first];
  for (std::size_t k = first; k < rest_starts.size() && k <= first + kWordStartWithinChars; ++k) {
    const std::size_t at = rest_starts[k];
    if (at > 0 && rest[at - 1] == ' ' && rest[at] != ' ') {
      from = at;
      break;
    }
  }
  return std::string(head) + std::string(kJoin) + std::string(rest.substr(from));
}

// CR, LF and CR LF each end one line. Empty lines between others are kept, but a final line end
// adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    lines.emplace_back(s.substr(start, i - start));
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes of non-ASCII characters pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written in place, three bytes to four digits: the page's icons are encoded into the page
  // as it is built.
  const std::size_t at = out.size();
  // Filling with '=' puts the padding in place beforehand. The resize may move the buffer, so
  // `bytes` must not point into `out`.
  out.resize(at + base64_size(bytes.size()), '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t g =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kDigits[g >> 18];
    o[1] = kDigits[(g >> 12) & 0x3F];
    o[2] = kDigits[(g >> 6) & 0x3F];
    o[3] = kDigits[g & 0x3F];
  }
  // One byte left writes two digits and two bytes left write three, the rest staying '=': "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t g =
        (std::uint32_t{in[i]} << 16) | (left > 1 ? std::uint32_t{in[i + 1]} << 8 : 0u);
    o[0] = kDigits[g >> 18];
    o[1] = kDigits[(g >> 12) & 0x3F];
    if (left > 1) o[2] = kDigits[(g >> 6) & 0x3F];
  }
}

// Works in one pass, so the ampersands it adds are not escaped again, though text escaped
// beforehand is. Both quote marks are covered, so the result also fits a quoted attribute value.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string json_text(const nlohmann::json& j) {
  // Compact, with non-ASCII text left as it is. Malformed UTF-8 becomes U+FFFD, where the
  // library's default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrune
