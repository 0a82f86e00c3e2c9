// Starts a program with environment variables set, waits for it and passes on its exit
// status: env-launch NAME=VALUE [NAME=VALUE...] PROGRAM. Wine fills some variables (LOCALAPPDATA)
// from the prefix, so tests that need another value set it this way.
#include <windows.h>

#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) return 2;
  for (int i = 1; i + 1 < argc; ++i) {
    std::wstring assignment = argv[i];
    auto eq = assignment.find(L'=');
    if (eq == std::wstring::npos) return 2;
    SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str());
  }
  const wchar_t* program = argv[argc - 1];
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 3;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
