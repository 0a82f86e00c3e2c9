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

}  // namespace

std::string env_value_from_text(std::string_view text, const std::string& key) {
  if (!valid_utf8(text)) return "";
  for (const auto& line : split_lines(text)) {
    if (!begins_with_entry(line, key)) continue;
    auto whole = strip_ws(line);
    return std::string(whole.substr(whole.find('=') + 1));
  }
  return "";
}

std::optional<std::string> env_text_with(std::string_view text, const EnvUpdates& updates) {
  if (!valid_utf8(text)) return std::nullopt;
  auto lines = split_lines(text);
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
  return content;
}

std::string env_value_in(const std::filesystem::path& base, const std::string& key) {
  auto text = read_env_text(base);
  return text ? env_value_from_text(*text, key) : "";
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
