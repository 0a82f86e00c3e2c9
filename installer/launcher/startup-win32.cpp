#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "base/base.h"
#include "launcher/launcher.h"

namespace kestrune {

namespace {

// Held for the life of the process; the system releases the mutex when it ends.
HANDLE MUTEX = nullptr;

}  // namespace

void tune_memory() {}

bool single_instance() {
  // No namespace prefix: the name is private to this Windows logon.
  MUTEX = CreateMutexW(nullptr, FALSE, widen(MUTEX_NAME).c_str());
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

int free_port() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  int len = sizeof addr;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::closesocket(sock);
  return port;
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
