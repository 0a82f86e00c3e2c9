#include <windows.h>

#include <cstdlib>

#include "base/base.h"
#include "launcher/launcher.h"

namespace kestrune {

static_assert(kWindowsErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kWindowsErrorAlreadyExists == ERROR_ALREADY_EXISTS);

namespace {

// Held for the life of the process; the system releases the mutex when it ends.
HANDLE MUTEX = nullptr;

}  // namespace

void tune_memory() {}

bool single_instance() {
  // No Global\ prefix: the name is local to this user's Windows session.
  MUTEX = CreateMutexW(nullptr, FALSE, widen(MUTEX_NAME).c_str());
  return first_instance(MUTEX != nullptr, GetLastError());
}

void msgbox(const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(APP_TITLE).c_str(), 16);
}

// A windowed program has no terminal to tell.
void tell_terminal(const std::string&) {}

void set_thread_name(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems just keep no name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set = kernel ? reinterpret_cast<SetDescription>(
                          reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                    : nullptr;
  if (set) set(GetCurrentThread(), widen(name).c_str());
}

void end_children_on_signals() {}

}  // namespace kestrune
