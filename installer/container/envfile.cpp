// Reading and writing the product's .env. The reader is written here: Compose hands the container
// what its own Go reader makes of the file, and no library for C++ reads by those rules.
#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

#include "base/base.h"
#include "container/container.h"

namespace kestrune {

namespace {

bool begins_with_entry(std::string_view line, const std::string& key) {
  return line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
         line[key.size()] == '=';
}

// The bytes of base/.env; "" when it is missing; nullopt when it exists but cannot be read.
std::optional<std::string> read_env_text(const std::filesystem::path& base) {
  if (!env_file_exists(base)) return std::string();
  return read_file(base / ".env");
}

// Lines as Compose sees them: LF ends one; CRs right before it (or at the end of the text) go
// with the line ending; a CR elsewhere belongs to its line.
std::vector<std::string> env_lines(std::string_view s) {
  std::vector<std::string> lines;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return lines;
}

std::optional<std::string> no_variable(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> process_variable(const std::string& name) {
  return env_var(name.c_str());
}

// --- Reading, as Docker Compose reads the file ---
//
// Compose's rules: a byte-order mark skipped at the start (anywhere else it is a stray
// character), LF alone ends a line (a CR is white space, and kept inside quotes), `export ` before
// a key, white space around the key and the '=' (or ':'), a key of ASCII letters and digits,
// _ . - [ ] and the letters and digits of other scripts, a key alone on its line taken from the
// environment, values in double quotes with escapes and $ expansion, in single quotes taken
// literally but for \' (a quote), unquoted values cut at " #", trimmed and expanded, the last
// assignment winning. A line Compose cannot read makes it refuse the whole file, and then nothing
// is read here either.

// One character of the text: a stray byte counts as one U+FFFD, as Go reads strings.
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len) {
  if (const auto cp = decode_utf8_at(s, i, len)) return *cp;
  len = 1;
  return 0xFFFD;
}

// White space that does not end a line.
bool is_inline_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

template <typename Pred>
std::string_view trim_left(std::string_view s, Pred pred) {
  std::size_t i = 0;
  for (std::size_t len = 0; i < s.size(); i += len) {
    if (!pred(char_at(s, i, len))) break;
  }
  return s.substr(i);
}

std::string_view trim_right_space(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!is_unicode_space(char_at(s, i, len))) end = i + len;
  }
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Letters and digits of any script, as Go's unicode.IsLetter and unicode.IsNumber tell them.
bool is_letter_or_number(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
#include "env-letters.inc"
  };
  const auto* it = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kRanges) && c <= (it - 1)->last;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_name_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Escapes of a double-quoted value: \a \b \f \n \r \t \v \" \\ \$ and \0 followed by up to three
// digits (\0ddd is the octal byte ddd). Anything else stays as it is written.
std::string expand_escapes(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char e = v[i + 1];
    static constexpr std::string_view kNamed = "abfnrtv";
    static constexpr std::string_view kMeant = "\a\b\f\n\r\t\v";
    if (auto k = kNamed.find(e); k != std::string_view::npos) {
      out += kMeant[k];
      ++i;
    } else if (e == '"' || e == '\\') {
      out += e;
      ++i;
    } else if (e == '$') {
      out += "$$";  // a literal dollar for the expansion that follows
      ++i;
    } else if (e == '0') {
      std::size_t n = 0;
      while (n < 3 && i + 2 + n < v.size() && is_digit(v[i + 2 + n])) ++n;
      const std::string_view digits = v.substr(i + 2, n);
      bool octal = n == 3;
      int value = 0;
      for (char d : digits) {
        octal = octal && d <= '7';
        value = value * 8 + (d - '0');
      }
      if (octal && value < 256) {
        append_utf8(out, static_cast<char32_t>(value));
      } else {
        out += '\\';  // the 0 is dropped even so
        out += digits;
      }
      i += 1 + n;
    } else {
      out += v[i];
    }
  }
  return out;
}

using Entries = std::map<std::string, std::string>;

struct Expander {
  const Entries& entries;
  const EnvLookup& lookup;

  std::optional<std::string> find(const std::string& name) const {
    if (auto v = lookup(name)) return v;
    if (auto it = entries.find(name); it != entries.end()) return it->second;
    return std::nullopt;
  }

  // $$, $NAME, ${NAME} and ${NAME[:][-+?]WORD} expanded; nullopt where Compose fails.
  std::optional<std::string> expand(std::string_view s) const {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '$' || i + 1 == s.size()) {
        out += s[i];
        continue;
      }
      const char next = s[i + 1];
      if (next == '$') {
        out += '$';
        ++i;
      } else if (is_name_start(next)) {
        std::size_t end = i + 1;
        while (end < s.size() && (is_name_start(s[end]) || is_digit(s[end]))) ++end;
        out += find(std::string(s.substr(i + 1, end - i - 1))).value_or("");
        i = end - 1;
      } else if (next == '{') {
        std::size_t depth = 1, close = i + 2;
        for (; close < s.size() && depth > 0; ++close) {
          if (s[close] == '{') ++depth;
          if (s[close] == '}') --depth;
        }
        if (depth > 0) return std::nullopt;
        auto value = braced(s.substr(i + 2, close - 1 - (i + 2)));
        if (!value) return std::nullopt;
        out += *value;
        i = close - 1;
      } else {
        out += '$';
      }
    }
    return out;
  }

  std::optional<std::string> braced(std::string_view body) const {
    if (body.empty() || !is_name_start(body[0])) return std::nullopt;
    std::size_t n = 1;
    while (n < body.size() && (is_name_start(body[n]) || is_digit(body[n]))) ++n;
    const auto value = find(std::string(body.substr(0, n)));
    if (n == body.size()) return value.value_or("");
    const bool colon = body[n] == ':';
    const std::size_t op_at = n + (colon ? 1 : 0);
    if (op_at >= body.size()) return std::nullopt;
    const char op = body[op_at];
    const std::string_view word = body.substr(op_at + 1);
    const bool set = value && !(colon && value->empty());
    switch (op) {
      case '-':
        return set ? value : expand(word);
      case '+':
        return set ? expand(word) : std::string();
      case '?':
        return set ? value : std::nullopt;
      default:
        return std::nullopt;
    }
  }
};

bool is_export_prefix(std::string_view s) {
  return s.size() > 6 && s.substr(0, 6) == "export" &&
         (s[6] == ' ' || s[6] == '\t' || s[6] == '\n' || s[6] == '\f' || s[6] == '\r');
}

}  // namespace

EnvReading env_reading_from_text(std::string_view text, const EnvLookup& lookup) {
  std::string_view src = text;
  if (src.starts_with("\xEF\xBB\xBF")) src.remove_prefix(3);
  EnvReading reading;
  Entries& entries = reading.entries;
  const Expander expander{entries, lookup};
  std::string_view rest = src;
  // Refused at the statement that begins at `at`: its line is told, nothing read.
  const auto refuse = [&](std::string_view at) {
    const auto before = src.substr(0, static_cast<std::size_t>(at.data() - src.data()));
    reading.entries.clear();
    reading.refused_line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    return reading;
  };
  while (true) {
    // The next statement, past white space and comment lines.
    rest = trim_left(rest, is_unicode_space);
    if (rest.empty()) break;
    if (rest[0] == '#') {
      const auto nl = rest.find('\n');
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl);
      continue;
    }
    const std::string_view statement = rest;
    if (is_export_prefix(rest)) rest = trim_left(rest.substr(6), is_inline_space);

    // The key, up to '=', ':' (as in YAML) or the line's end (then it is taken from the
    // environment).
    std::size_t end = rest.size(), len = 0;
    char32_t stop = 0;
    for (std::size_t i = 0; i < rest.size(); i += len) {
      const char32_t c = char_at(rest, i, len);
      if (is_inline_space(c)) continue;
      if (c == '=' || c == ':' || c == '\n') {
        end = i, stop = c;
        break;
      }
      const bool name_char =
          c == '_' || c == '.' || c == '-' || c == '[' || c == ']' || is_letter_or_number(c);
      if (!name_char) return refuse(statement);
    }
    // Without '=', ':' or a line end up to the end of the text there is no key: the text is read
    // as the value of an empty key, as Compose does.
    const std::string key(stop == 0 ? std::string_view() : trim_right_space(rest.substr(0, end)));
    if (key.find(' ') != std::string::npos) return refuse(statement);
    rest = stop == 0 ? trim_left(rest, is_inline_space)
                     : trim_left(rest.substr(end + 1), is_inline_space);
    if (stop == '\n') {
      if (auto v = lookup(key)) entries[key] = *v;
      continue;
    }

    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) {
      const auto nl = rest.find('\n');
      std::string_view value = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      value = trim_right_space(value.substr(0, value.find(" #")));
      auto expanded = expander.expand(value);
      if (!expanded) return refuse(statement);
      entries[key] = std::move(*expanded);
      continue;
    }
    // A quoted value runs to the first quote not escaped by a backslash; a backslash before the
    // quote is dropped, any other stays with the character it escapes (for the escapes of double
    // quotes below).
    const char quote = rest[0];
    std::string inner;
    std::size_t close = 1;
    bool escaped = false;
    for (; close < rest.size(); ++close) {
      const char c = rest[close];
      if (c == quote && !escaped) break;
      if (c == '\\' && !escaped) {
        escaped = true;
        continue;
      }
      if (escaped && c != quote) inner += '\\';
      escaped = false;
      inner += c;
    }
    if (close == rest.size()) return refuse(statement);  // never closed
    rest.remove_prefix(close + 1);
    if (quote == '\'') {
      entries[key] = std::move(inner);
      continue;
    }
    auto expanded = expander.expand(expand_escapes(inner));
    if (!expanded) return refuse(statement);
    entries[key] = std::move(*expanded);
  }
  return reading;
}

std::optional<std::map<std::string, std::string>> env_entries_from_text(std::string_view text,
                                                                        const EnvLookup& lookup) {
  auto reading = env_reading_from_text(text, lookup);
  if (reading.refused_line != 0) return std::nullopt;
  return std::move(reading.entries);
}

std::string env_value_from_text(std::string_view text, const std::string& key) {
  const auto entries = env_entries_from_text(text, process_variable);
  if (!entries) return "";
  const auto it = entries->find(key);
  return it == entries->end() ? "" : it->second;
}

std::optional<std::string> env_text_with(std::string_view text, const EnvUpdates& updates) {
  if (!valid_utf8(text)) return std::nullopt;
  auto lines = env_lines(text);
  std::vector<bool> seen(updates.size(), false);
  for (auto& line : lines) {
    for (std::size_t k = 0; k < updates.size(); ++k) {
      if (begins_with_entry(line, updates[k].first)) {
        line = updates[k].first + "=" + updates[k].second;
        seen[k] = true;
        break;
      }
    }
  }
  for (std::size_t k = 0; k < updates.size(); ++k) {
    if (!seen[k]) lines.push_back(updates[k].first + "=" + updates[k].second);
  }
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += kLineEnd;
  }
  // A later assignment, or one written another way (`export KEY=...`, `KEY = ...`), would win
  // over the lines set above: one more line at the end makes the new value win, and is kept only
  // when the text then reads back with that value.
  for (const auto& [key, value] : updates) {
    const auto entries = env_entries_from_text(content, no_variable);
    if (!entries || (entries->contains(key) && entries->at(key) == value)) continue;
    std::string with_last = content + key + "=" + value + std::string(kLineEnd);
    const auto last = env_entries_from_text(with_last, no_variable);
    if (last && last->contains(key) && last->at(key) == value) content = std::move(with_last);
  }
  return content;
}

std::string env_value_in(const std::filesystem::path& base, const std::string& key) {
  auto text = read_env_text(base);
  return text ? env_value_from_text(*text, key) : "";
}

std::string env_file_problem(const std::filesystem::path& base) {
  const auto text = read_env_text(base);
  const int line = text ? env_reading_from_text(*text, process_variable).refused_line : 0;
  if (line == 0) return "";
  return ".env is not valid (line " + std::to_string(line) +
         "): Docker Compose refuses to read it. Correct that line, then restart.";
}

namespace {

// The value of key in the product folder's .env.
std::string env_file_value(const std::string& key) {
  return env_value_in(app_dir(), key);
}

}  // namespace

void env_set(const std::filesystem::path& base, const EnvUpdates& updates) {
  auto text = read_env_text(base);
  auto content = text ? env_text_with(*text, updates) : std::nullopt;
  if (!content) {
    throw std::runtime_error("Cannot read " + path_to_utf8(base / ".env") +
                             " (unreadable or not UTF-8); it was left unchanged.");
  }
  write_file_atomically(base / ".env", *content);
}

std::string app_scheme() {
  return env_file_value("TLS_DISABLE") == "1" ? "http" : "https";
}

std::string url_for_scheme(const std::string& scheme) {
  return scheme + "://localhost:" + std::to_string(HOST_PORT);
}

std::string app_url() {
  return url_for_scheme(app_scheme());
}

}  // namespace kestrune
