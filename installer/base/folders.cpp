/*
 * Decides where the program keeps its files, finds its version and writes its trace log. Platform
 * differences stay behind local_dir, TRACE and the helpers they call. trace tries the shared
 * temporary folder first and moves to the user's local folder for the rest of the run once the
 * shared file proves to be someone else's.
 */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/base.h"

namespace kestrune {

std::string APP_VERSION = "1.0.0";

namespace {

// Fixed once, when the program starts.
const std::filesystem::path TRACE = [] {
#ifdef _WIN32
  return path_from_utf8(env_var("TEMP").value_or(".")) / TRACE_FILE_NAME;
#else
  return linux_trace_dir() / TRACE_FILE_NAME;
#endif
}();

// Removes every `q` from both ends.
std::string_view strip_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

}  // namespace

std::filesystem::path local_dir() {
#ifdef _WIN32
  auto base = env_var("LOCALAPPDATA");
  if (!base) base = env_var("TEMP");
  std::filesystem::path dir = path_from_utf8(base.value_or(".")) / LOCAL_DIR_NAME;
  std::error_code ec;
  // A failure is ignored and the path returned all the same, so callers learn of it only when they
  // use the folder.
  std::filesystem::create_directories(dir, ec);
  return dir;
#else
  return linux_local_dir();
#endif
}

std::filesystem::path port_file() {
  return local_dir() / PORT_FILE_NAME;
}

std::string folder_record_key(const std::filesystem::path& base) {
  // Makes different spellings of a folder give one key, so /a/x/../b becomes /a/b. Links are not
  // resolved. Changing this text changes the hash, and existing records would no longer be found.
  return path_to_utf8(std::filesystem::absolute(base).lexically_normal());
}

std::filesystem::path folder_record_path(const std::filesystem::path& base,
                                         std::string_view dir_name, std::string_view ext) {
  // FNV-1a over the folder's full path keeps the file name short and portable; the record
  // itself holds the path, so two folders never share one.
  const std::string key = folder_record_key(base);
  std::uint64_t h = 14695981039346656037ull;
  // The unsigned type matters: a signed char above 127 would be sign-extended and alter the upper
  // bits of the hash.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return local_dir() / std::string(dir_name) / (name + std::string(ext));
}

bool env_file_exists(const std::filesystem::path& base) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a .env link whose target is gone still counts as
  // present.
  return std::filesystem::exists(std::filesystem::symlink_status(base / ".env", ec));
}

std::string version_from_text(std::string_view text) {
  if (!valid_utf8(text)) return "";
  for (const auto& line : split_lines(text)) {
    auto eq = line.find('=');
    // The word may stand anywhere in the line, in any case. A line such as App_Version = "2.1"
    // yields 2.1, and one with an empty value is passed over for the next.
    if (eq == std::string::npos || lower_ascii(line).find("version") == std::string::npos) {
      continue;
    }
    auto value = strip_char(strip_char(strip_ws(std::string_view(line).substr(eq + 1)), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return "";
}

std::string read_version_from(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    auto data = read_file(folder / VERSION_FILE_NAME);
    if (!data) continue;
    auto version = version_from_text(*data);
    // A file without a usable version does not end the search; the next folder is tried, so the
    // order of the list is the order of preference.
    if (!version.empty()) return version;
  }
  return "1.0.0";
}

std::vector<std::filesystem::path> version_folders() {
  return {app_dir(), path_from_utf8(KESTRUNE_BUILD_COPY_DIR)};
}

std::string read_version() {
  return read_version_from(version_folders());
}

std::string time_of_day_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(t);
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder is negative for times before 1970: -250000 becomes 750000, which keeps the
  // printed fraction positive.
  if (micros < 0) micros += 1000000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[32];
  // Milliseconds are cut, not rounded: 999999 microseconds print as .999 and never carry into the
  // seconds.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros / 1000));
  return buf;
}

OwnFileWrite trace_to(const std::filesystem::path& file, std::string_view msg) {
  try {
    std::string line = time_of_day_text(std::chrono::system_clock::now());
    line += "  ";
    line += msg;
    line += kLineEnd;
    return append_to_own_file(file, line);
  } catch (...) {
    // The trace log must never disturb the program.
    return OwnFileWrite::failed;
  }
}

void trace(std::string_view msg) {
  // Someone else's file (or a link) at the shared name is never written to: another user could
  // read the trace there, or point it at one of this user's files.
  static std::atomic<bool> elsewhere{false};
  // Relaxed order is enough, as the flag guards no other data. A thread that still sees false just
  // tries the shared file again and gets the same refusal.
  if (!elsewhere.load(std::memory_order_relaxed)) {
    if (trace_to(TRACE, msg) != OwnFileWrite::not_ours) return;
    elsewhere.store(true, std::memory_order_relaxed);
  }
  // Initialised once even when several threads arrive together, so the explaining line is written
  // a single time per run, ahead of the first message here.
  static const std::filesystem::path own = [] {
    const auto file = local_dir() / TRACE_FILE_NAME;
    trace_to(file, "trace: " + path_to_utf8(TRACE) + " is not this user's file; tracing here");
    return file;
  }();
  trace_to(own, msg);
}

}  // namespace kestrune
