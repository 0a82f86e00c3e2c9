#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include "container/container.h"
#include "container/text.h"
#include "launcher/launcher.h"

namespace kestrune {

namespace {

bool begins_with_entry(std::string_view line, const std::string& key) {
  return line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
         line[key.size()] == '=';
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

constexpr const char* kTempMark = ".tmp-";

// Removes what an earlier writer of `file` left behind when it was killed mid-write.
void remove_stale_temporaries(const std::filesystem::path& file) {
  const std::string prefix = path_to_utf8(file.filename()) + kTempMark;
  std::error_code ec;
  std::filesystem::directory_iterator it(file.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (path_to_utf8(it->path().filename()).rfind(prefix, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

std::optional<std::string> read_env_text(const std::filesystem::path& base) {
  const auto file = base / ".env";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::string();
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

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

std::string _env_file_value(const std::string& key) {
  return env_value_in(app_dir(), key);
}

void write_file_atomically(const std::filesystem::path& file, const std::string& content,
                           bool owner_only) {
  remove_stale_temporaries(file);
  auto tmp = file;
  tmp += kTempMark + random_suffix();
  try {
    write_whole_file(tmp, content, owner_only);
  } catch (const std::system_error& e) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    // The user never sees the temporary file: the failure is the target's.
    throw std::runtime_error("Cannot write " + path_to_utf8(file) + ": " + e.code().message() +
                             ".");
  }
  std::error_code ec;
  auto existing = std::filesystem::status(file, ec);
  if (!owner_only && !ec && std::filesystem::exists(existing)) {
    std::filesystem::permissions(tmp, existing.permissions(), ec);
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::runtime_error("Cannot write " + path_to_utf8(file) + ": " + ec.message() + ".");
  }
}

void _env_set(const std::filesystem::path& base, const EnvUpdates& updates) {
  auto text = read_env_text(base);
  auto content = text ? env_text_with(*text, updates) : std::nullopt;
  if (!content) {
    throw std::runtime_error("Cannot read " + path_to_utf8(base / ".env") +
                             " (unreadable or not UTF-8); it was left unchanged.");
  }
  write_file_atomically(base / ".env", *content);
}

std::string app_scheme() {
  return _env_file_value("TLS_DISABLE") == "1" ? "http" : "https";
}

std::string url_for_scheme(const std::string& scheme) {
  return scheme + "://localhost:" + std::to_string(HOST_PORT);
}

std::string app_url() {
  return url_for_scheme(app_scheme());
}

}  // namespace kestrune
