// Load for bench/soak: CLIENTS threads, each with one keep-alive connection, each asking
// GET /api/poll and POST /api/get_states in turn for SECONDS. Prints one line:
//   requests N errors E p50_us X p99_us Y max_us Z
// An error is a request without an answer or with a status other than 200; the first few are
// described on stderr.
//
//   soak_client PORT CLIENTS SECONDS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> described{0};

void describe(const char* what, const httplib::Result& res) {
  if (described.fetch_add(1) >= 5) return;
  if (res) {
    std::fprintf(stderr, "soak_client: %s: status %d\n", what, res->status);
  } else {
    std::fprintf(stderr, "soak_client: %s: %s\n", what, httplib::to_string(res.error()).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: soak_client PORT CLIENTS SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = std::atoi(argv[2]);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::atof(argv[3])));
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(clients));
  std::atomic<std::uint64_t> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      mine.reserve(1 << 20);
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_connection_timeout(std::chrono::seconds(10));
      cli.set_read_timeout(std::chrono::seconds(10));
      for (bool poll = true; Clock::now() < end; poll = !poll) {
        auto t0 = Clock::now();
        auto res = poll ? cli.Get("/api/poll?since=0")
                        : cli.Post("/api/get_states", "", "application/json");
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (!res || res->status != 200) {
          errors.fetch_add(1);
          describe(poll ? "GET /api/poll" : "POST /api/get_states", res);
        }
        mine.push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::uint32_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) {
    std::printf("requests 0 errors %llu p50_us 0 p99_us 0 max_us 0\n",
                static_cast<unsigned long long>(errors.load()));
    return 1;
  }
  const auto at = [&](double q) {
    auto k = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    return all[k];
  };
  const auto p50 = at(0.50), p99 = at(0.99);
  const auto max = *std::max_element(all.begin(), all.end());
  std::printf("requests %zu errors %llu p50_us %u p99_us %u max_us %u\n", all.size(),
              static_cast<unsigned long long>(errors.load()), p50, p99, max);
  return 0;
}
