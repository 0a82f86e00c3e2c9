// Update check probe: the time the check at start-up spends on a product folder whose images/
// holds a 1 GB archive, its manifest.json at the end as `docker save` writes it. The archive is
// sparse: the member's data is a hole, and only its headers and the manifest are on disk.
//
//   update_check_bench DIR [RUNS]
//
// Each run drops the archive's cached pages first (so its headers come from the disk), then
// lists images/ and reads every archive's manifest, which is all the check does besides asking
// docker. Prints one line per run: the time in microseconds. Exits non-zero when the manifest
// cannot be read or names another image.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/setup.h"

namespace {

constexpr std::uint64_t kMemberBytes = 1ull << 30;
const std::string kHex = "5b3eec891556bdf1e7bd253d4179f098b4c07f046c802bd294a756ace2e22fec";

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string header(const std::string& name, std::uint64_t size) {
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, 512);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: update_check_bench DIR [RUNS]\n");
    return 1;
  }
  const std::filesystem::path base = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  std::filesystem::create_directories(base / "images");
  const auto archive = base / "images" / "kestrune.tar";
  const std::string manifest = "[{\"Config\":\"blobs/sha256/" + kHex +
                               "\",\"RepoTags\":[\"kestrune/server:latest\"],\"Layers\":[]}]";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out << header("blobs/sha256/" + kHex, kMemberBytes);
    out.seekp(static_cast<std::streamoff>(512 + kMemberBytes));
    out << header("manifest.json", manifest.size()) << manifest
        << std::string(512 - manifest.size() % 512, '\0') << std::string(1024, '\0');
    if (!out) {
      std::fprintf(stderr, "update_check_bench: cannot write %s\n", archive.c_str());
      return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    const int fd = ::open(archive.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    const double start = now_s();
    std::size_t images = 0;
    for (const auto& a : kestrune::image_archives(base)) {
      std::string why;
      const auto found = kestrune::archive_images(a, &why);
      if (!found || found->size() != 1 || (*found)[0].id != "sha256:" + kHex) {
        std::fprintf(stderr, "update_check_bench: %s\n", why.c_str());
        return 1;
      }
      images += found->size();
    }
    const double took = now_s() - start;
    if (images != 1) return 1;
    std::printf("%.0f\n", took * 1e6);
  }
  return 0;
}
