// Rewrites FOLDER/.env through env_set for ever, setting KEY to VALUE_A and VALUE_B in turn, for
// the crash test that kills it part-way. Prints "looping" once the first rewrite is done.
//
//   env-set-loop FOLDER KEY VALUE_A VALUE_B
#include <cstdio>
#include <exception>

#include "container/container.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: env-set-loop FOLDER KEY VALUE_A VALUE_B\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    for (unsigned long i = 0;; ++i) {
      kestrune::env_set(folder, {{argv[2], i % 2 == 0 ? argv[3] : argv[4]}});
      if (i == 0) {
        std::printf("looping\n");
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "env-set-loop: %s\n", e.what());
    return 1;
  }
}
