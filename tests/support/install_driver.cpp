// Runs the installation in the folder that holds this program, as the app's installation
// worker does, and prints each progress message and the outcome, one per line.
#include <cstdio>
#include <exception>

#include "setup/setup.h"

int main() {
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
