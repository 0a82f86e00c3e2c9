#include <windows.h>

#include <system_error>

#include "base/base.h"

namespace kestrune {

void write_whole_file(const std::filesystem::path& file, const std::string& content,
                      bool /*owner_only: the folder's access list governs on Windows*/) {
  const auto fail = [&](DWORD err) {
    return std::system_error(static_cast<int>(err), std::system_category(),
                             "Cannot write " + path_to_utf8(file));
  };
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fail(GetLastError());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      throw fail(err ? err : ERROR_DISK_FULL);
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    throw fail(err);
  }
  CloseHandle(h);
}

}  // namespace kestrune
