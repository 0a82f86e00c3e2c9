// Certificate probe: time of one self-signed key and certificate, as the installation makes them.
//
//   cert_bench DIR [RUNS]
//
// Each run writes a new pair into DIR (run-N.crt, run-N.key). Prints one line per run: the time
// in microseconds. Exits non-zero when a run throws or leaves an empty file.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "setup/setup.h"

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cert_bench DIR [RUNS]\n");
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < runs; ++i) {
    const auto cert = dir / ("run-" + std::to_string(i) + ".crt");
    const auto key = dir / ("run-" + std::to_string(i) + ".key");
    double start = now_s();
    try {
      kestrune::generate_self_signed(cert, key);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cert_bench: %s\n", e.what());
      return 1;
    }
    double took = now_s() - start;
    std::error_code ec;
    if (std::filesystem::file_size(cert, ec) == 0 || std::filesystem::file_size(key, ec) == 0) {
      std::fprintf(stderr, "cert_bench: run %d left an empty or missing file\n", i);
      return 1;
    }
    std::printf("%.0f\n", took * 1e6);
  }
  return 0;
}
