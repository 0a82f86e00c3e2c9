#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/base.h"

namespace kestrune {

namespace {

// Makes `dir` and its missing parents with `mode`; true when it ends up a folder we may write in.
bool make_folder(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) make_folder(parent, mode);
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (!std::filesystem::is_directory(dir, ec)) return false;
  }
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// A variable's value as a folder; nullopt when it is unset or empty, or, with `absolute`, relative.
std::optional<std::filesystem::path> folder_from(const char* name, bool absolute = false) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path dir = *value;
  if (absolute && dir.is_relative()) return std::nullopt;
  return dir;
}

}  // namespace

std::filesystem::path app_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
  }();
  return dir;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path linux_local_dir() {
  std::vector<std::filesystem::path> bases;
  for (auto base : {folder_from("LOCALAPPDATA"), folder_from("XDG_STATE_HOME", true)}) {
    if (base) bases.push_back(*base);
  }
  if (auto home = folder_from("HOME", true)) bases.push_back(*home / ".local" / "state");
  for (const auto& base : bases) {
    // Only the user may look into it: it holds the browser profile, cookies and all.
    if (make_folder(base / LOCAL_DIR_NAME, 0700)) return base / LOCAL_DIR_NAME;
  }
  const auto here = std::filesystem::path(".") / LOCAL_DIR_NAME;
  make_folder(here, 0700);
  return here;
}

std::filesystem::path linux_trace_dir() {
  for (auto dir :
       {folder_from("TEMP"), folder_from("TMPDIR"), std::optional<std::filesystem::path>("/tmp")}) {
    if (dir && make_folder(*dir, 0777)) return *dir;
  }
  return ".";
}

OwnFileWrite append_to_own_file(const std::filesystem::path& file, std::string_view text) {
  // O_NOFOLLOW: a link is never followed; O_NONBLOCK: a FIFO put there cannot hold us up.
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0) {
    // Something is there that we may not open, or is no regular file: not ours.
    const bool there = ::lstat(file.c_str(), &st) == 0;
    return there && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) ? OwnFileWrite::not_ours
                                                                       : OwnFileWrite::failed;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return OwnFileWrite::not_ours;
  }
  bool ok = true;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok ? OwnFileWrite::written : OwnFileWrite::failed;
}

std::filesystem::path path_from_utf8(std::string_view s) {
  return std::filesystem::path(s);
}

std::string path_to_utf8(const std::filesystem::path& p) {
  return p.string();
}

}  // namespace kestrune
