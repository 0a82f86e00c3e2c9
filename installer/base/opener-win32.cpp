/*
 * Starts programs and opens web addresses on Windows without waiting for them to end; a failed
 * start is thrown as std::runtime_error with the system's text.
 */
#include <windows.h>

#include <shellapi.h>

#include <stdexcept>

#include "base/base.h"

namespace kestrune {

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("nothing to start");
  std::wstring exe = widen(argv[0]);
  // CreateProcessW may write into the command line, so it needs this modifiable string.
  std::wstring line = widen(windows_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A normal windowed program that inherits none of our handles.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    throw std::runtime_error(system_error_text(GetLastError()));
  }
  // Closing the handles does not end the program; it only gives up our hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void open_url_in_default_browser(const std::string& url) {
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32.
  if (rc <= 32) throw std::runtime_error(system_error_text(GetLastError()));
}

}  // namespace kestrune
