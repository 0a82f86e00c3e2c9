// Runs the installation in the folder that holds this program, as the app's installation
// worker does, and prints each progress message and the outcome, one per line.
//
// On Linux, with KESTRUNE_DRIVER_HOST_NAME set, it first moves into a host name namespace of its
// own with that host name (root only); when it cannot, it prints "no host name: " and why, and
// exits with 4.
#ifdef __linux__
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#endif

#include <cstdio>
#include <exception>

#include "setup/setup.h"

int main() {
#ifdef __linux__
  if (const char* host = std::getenv("KESTRUNE_DRIVER_HOST_NAME")) {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host, std::strlen(host)) != 0) {
      std::printf("no host name: %s\n", std::strerror(errno));
      return 4;
    }
  }
#endif
  try {
    kestrune::do_install([](const std::string& msg) {
      std::printf("progress: %s\n", msg.c_str());
      std::fflush(stdout);
    });
    std::printf("installed\n");
    return 0;
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 3;
  }
}
