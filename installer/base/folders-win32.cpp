/*
 * Supplies the Windows side of text conversion, environment lookup, the program's folder and
 * appending to a file. Strings are UTF-8 in the rest of the program and UTF-16 at the system
 * calls, so widen and narrow sit on nearly every path through here.
 */
#include <windows.h>

#include <fstream>
#include <vector>

#include "base/base.h"

namespace kestrune {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second fills. The length is passed explicitly, so no
  // terminator is counted and embedded nulls survive. Empty input left earlier, because the API
  // treats length 0 as an error.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

std::string system_error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : "";
  // The system allocated this buffer, so LocalFree must release it, after narrow has copied the
  // text.
  if (buf) LocalFree(buf);
  // System messages end in a line break, which would split the sentence they are put into.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::filesystem::path app_dir() {
  static const std::filesystem::path dir = [] {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::filesystem::path(L".");
      // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
      // 260 to 520 and so on.
      if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
      buf.resize(buf.size() * 2);
    }
  }();
  return dir;
}

std::optional<std::string> env_var(const char* name) {
  const std::wstring wname = widen(name);
  // A set but empty variable may also give 0 without touching the last error, so a stale code must
  // not pass for "not found".
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first count includes the terminator and the second does not: for "abc" n is 4, then 3, and
  // the resize drops the extra null.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

OwnFileWrite append_to_own_file(const std::filesystem::path& file, std::string_view text) {
  // TEMP and LOCALAPPDATA are the user's own folders on Windows.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream also fails here when the file could not be opened, since writing to an unopened
  // stream sets its error state.
  return out ? OwnFileWrite::written : OwnFileWrite::failed;
}

std::filesystem::path path_from_utf8(std::string_view s) {
  return std::filesystem::path(widen(s));
}

std::string path_to_utf8(const std::filesystem::path& p) {
  return narrow(p.native());
}

}  // namespace kestrune
