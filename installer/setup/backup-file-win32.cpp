/*
 * Creates, writes, measures, flushes and closes the backup file through a Windows handle, which
 * callers hold as a std::intptr_t. Failures throw std::system_error with the GetLastError code,
 * except on closing.
 */
#include <windows.h>

#include <system_error>
#include <vector>

#include "base/base.h"
#include "setup/backup-file.h"

namespace kestrune {

namespace {

std::system_error failure(DWORD err, const std::string& what) {
  return std::system_error(static_cast<int>(err), std::system_category(), what);
}

HANDLE handle_of(std::intptr_t file) {
  return reinterpret_cast<HANDLE>(file);
}

}  // namespace

std::intptr_t create_own_file(const std::filesystem::path& file) {
  // The access list is the file's from the moment it exists.
  std::vector<unsigned char> security = owner_only_security();
  // `sa` only points into `security`, which must therefore outlive the CreateFileW call. FALSE
  // keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), security.data(), FALSE};
  // Shared for writing, so that a command's output can be appended through a handle of its own.
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw failure(GetLastError(), "Cannot create " + path_to_utf8(file));
  return reinterpret_cast<std::intptr_t>(h);
}

void write_own_file_at(std::intptr_t file, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a DWORD, so a longer text goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes three writes or more.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    // On a handle opened without FILE_FLAG_OVERLAPPED this only sets the position, and the write
    // still blocks. The offset is split in two halves: 5 GiB, 0x140000000, becomes Offset
    // 0x40000000 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(handle_of(file), bytes.data(), chunk, &written, &at) || written == 0) {
      const DWORD err = GetLastError();
      throw failure(err ? err : ERROR_DISK_FULL, "Cannot write the backup file");
    }
    bytes.remove_prefix(written);
    offset += written;
  }
}

std::uint64_t own_file_size(std::intptr_t file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(file), &size)) {
    throw failure(GetLastError(), "Cannot read the backup file's size");
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

void sync_own_file(std::intptr_t file) {
  if (!FlushFileBuffers(handle_of(file))) {
    throw failure(GetLastError(), "Cannot flush the backup file");
  }
}

void close_own_file(std::intptr_t file) noexcept {
  CloseHandle(handle_of(file));
}

}  // namespace kestrune
