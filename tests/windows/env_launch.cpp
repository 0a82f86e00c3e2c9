// Starts a program with one environment variable set, waits for it and passes on its exit
// status: env-launch NAME=VALUE PROGRAM. Wine fills some variables (LOCALAPPDATA) from the
// prefix, so tests that need another value set it this way.
#include <windows.h>

#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) return 2;
  std::wstring assignment = argv[1];
  auto eq = assignment.find(L'=');
  if (eq == std::wstring::npos) return 2;
  SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str());
  std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 3;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
