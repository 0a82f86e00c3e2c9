// Streaming probe: the memory the runner holds while a large stream passes through run_streaming,
// as a backup's `docker cp` does. The passes: a command's standard output into a file (head -c
// from /dev/zero), the file fed back as a region of its standard input (into cat > /dev/null),
// and the file in and /dev/null out at once (cat).
//
//   streams_bench DIR [MB]     (MB: 1024 unless given)
//
// Prints one line per pass: its name, seconds and MB/s, then the process's peak RSS in KB before
// the passes and after them (getrusage's ru_maxrss), as "peak_rss_kb BEFORE AFTER". Exits
// non-zero when a pass fails or moves the wrong number of bytes.
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base.h"

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: streams_bench DIR [MB]\n");
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  const std::uint64_t mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mb << 20;
  std::filesystem::create_directories(dir);
  const auto file = dir / "stream.tar";
  kestrune::write_whole_file(file, "");
  const long before = peak_rss_kb();

  const kestrune::FileRegion region{file, 0, bytes};
  const struct {
    const char* name;
    std::vector<std::string> cmd;
    kestrune::CommandStreams streams;
  } passes[] = {
      {"out", {"head", "-c", std::to_string(bytes), "/dev/zero"}, {.out = file}},
      {"in", {"sh", "-c", "cat > /dev/null"}, {.in = region}},
      {"in+out", {"cat"}, {.in = region, .out = "/dev/null"}},
  };
  for (const auto& p : passes) {
    const double t0 = now_s();
    const auto r = kestrune::run_streaming(p.cmd, 3600, p.streams);
    const double took = now_s() - t0;
    if (!r.ok()) {
      std::fprintf(stderr, "streams_bench: %s failed (rc %d): %s\n", p.name, r.rc, r.err.c_str());
      return 1;
    }
    if (std::filesystem::file_size(file) != bytes) {
      std::fprintf(stderr, "streams_bench: %s left %ju bytes, not %ju\n", p.name,
                   static_cast<std::uintmax_t>(std::filesystem::file_size(file)),
                   static_cast<std::uintmax_t>(bytes));
      return 1;
    }
    std::printf("%s %.2f %.0f\n", p.name, took, static_cast<double>(mb) / took);
  }
  std::filesystem::remove(file);
  std::printf("peak_rss_kb %ld %ld\n", before, peak_rss_kb());
  return 0;
}
