/*
 * Reads the computer's DNS host name and its first IPv4 address for the certificate, with loopback
 * standing in when no address is found.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "base/base.h"
#include "setup/setup.h"

namespace kestrune {

std::string host_name() {
  wchar_t buf[256];
  // Counted in characters, not bytes; on success it becomes the name's length without the
  // terminating zero.
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    throw std::runtime_error("the host name cannot be read: " + system_error_text(GetLastError()));
  }
  std::string host = narrow(std::wstring_view(buf, n));
  if (host.empty()) throw std::runtime_error("the host name is empty");
  return host;
}

std::string first_ipv4(const std::string& host) {
  WSADATA wsa;
  // Winsock must be started before the lookup, and a successful start is matched by WSACleanup
  // below.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "127.0.0.1";
  addrinfoW hints{};
  hints.ai_family = AF_INET;
  addrinfoW* found = nullptr;
  std::string ip = "127.0.0.1";
  if (GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &found) == 0 && found) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text)) ip = text;
    FreeAddrInfoW(found);
  }
  WSACleanup();
  return ip;
}

}  // namespace kestrune
