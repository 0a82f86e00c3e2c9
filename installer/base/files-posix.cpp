/*
 * Carries a string to disk through open, write loop, fsync and close; the first failing step
 * throws.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/base.h"

namespace kestrune {

void write_whole_file(const std::filesystem::path& file, const std::string& content,
                      bool owner_only) {
  const auto fail = [&](int err) {
    return std::system_error(err, std::generic_category(), "Cannot write " + path_to_utf8(file));
  };
  // Truncates at once, so the old content is lost even when a later step fails.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  owner_only ? S_IRUSR | S_IWUSR : 0666);
  if (fd < 0) throw fail(errno);
  // A file that already existed keeps its mode on open; narrow it before the first byte.
  if (owner_only && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw fail(err);
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so ENOSPC stands in.
      int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      throw fail(err);
    }
    // Resumes after a short write: 4 of 10 bytes taken leaves 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw fail(err);
  }
  // Close can still report a delayed write error.
  if (::close(fd) != 0) throw fail(errno);
}

}  // namespace kestrune
