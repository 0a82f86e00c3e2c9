/*
 * Creates, writes, measures, flushes and closes the backup file through a POSIX descriptor, which
 * callers hold as a std::intptr_t. Each write names its offset, so the descriptor's own position
 * plays no part. Failures throw std::system_error with the errno value, except on closing, which
 * reports nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/base.h"
#include "setup/backup-file.h"

namespace kestrune {

namespace {

std::system_error failure(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

std::intptr_t create_own_file(const std::filesystem::path& file) {
  // O_EXCL: never an existing file, nor one a link points to.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw failure(errno, "Cannot create " + path_to_utf8(file));
  return fd;
}

void write_own_file_at(std::intptr_t file, std::uint64_t offset, std::string_view bytes) {
  const int fd = static_cast<int>(file);
  // pwrite may take fewer bytes than asked: if 4 of 10 are written, the next round writes the
  // other 6 at offset + 4.
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written sets no errno and would repeat without end, so it is reported as a full
    // disk.
    if (n <= 0) throw failure(n < 0 ? errno : ENOSPC, "Cannot write the backup file");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t own_file_size(std::intptr_t file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) {
    throw failure(errno, "Cannot read the backup file's size");
  }
  return static_cast<std::uint64_t>(st.st_size);
}

void sync_own_file(std::intptr_t file) {
  if (::fsync(static_cast<int>(file)) != 0) throw failure(errno, "Cannot flush the backup file");
}

void close_own_file(std::intptr_t file) noexcept {
  ::close(static_cast<int>(file));
}

}  // namespace kestrune
