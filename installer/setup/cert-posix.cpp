/*
 * Reads the computer's short host name and its first IPv4 address for the certificate, with
 * loopback standing in when no address is found.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "setup/setup.h"

namespace kestrune {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer, so the text ends in a zero even when cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    throw std::runtime_error("the host name cannot be read");
  }
  std::string host(buf);
  host = host.substr(0, host.find('.'));
  if (host.empty()) throw std::runtime_error("the host name is empty");
  return host;
}

std::string first_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = {};
  const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // The text is a copy, so it outlives the address list freed next.
  std::string ip = ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) ? text : "127.0.0.1";
  ::freeaddrinfo(found);
  return ip;
}

}  // namespace kestrune
