#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/base.h"
#include "launcher/launcher.h"
#include "web/web.h"

namespace kestrune {

bool first_instance(bool got_mutex, unsigned long error) {
  // With no mutex for any other reason the app runs rather than refuse to start.
  if (!got_mutex) return error != kWindowsErrorAccessDenied;
  return error != kWindowsErrorAlreadyExists;
}

namespace {

// Leaves the process at once, with no clean-up beyond ending the followed docker commands.
[[noreturn]] void exit_now(int status) {
  end_followed_commands();
  std::_Exit(status);
}

constexpr auto kExitWatchInterval = std::chrono::seconds(5);
constexpr double kUiGoneAfterS = 30.0;
constexpr auto kPollCheckInterval = std::chrono::milliseconds(100);

std::string control_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// On a second start: open a window onto the instance named by the port file; any failure is
// ignored.
void hand_off() {
  try {
    auto text = read_file(port_file());
    if (!text || !valid_utf8(*text)) return;
    auto digits = strip_ws(*text);
    if (digits.empty()) return;
    std::size_t used = 0;
    int port = std::stoi(std::string(digits), &used, 10);
    if (used != digits.size()) return;
    open_ui(control_url(port));
  } catch (...) {
  }
}

void write_port_file(int port) {
  std::ofstream out(port_file(), std::ios::binary | std::ios::trunc);
  out << port;
}

// Whether a page polls within `seconds`.
bool wait_for_first_poll(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!last_poll_time()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollCheckInterval);
  }
  return true;
}

// Ends the app once no page has polled for kUiGoneAfterS, looking every kExitWatchInterval
// from its start, while no request it is working on says otherwise.
void start_exit_watch() {
  std::thread([] {
    set_thread_name("exit-watch");
    for (;;) {
      std::this_thread::sleep_for(kExitWatchInterval);
      // The count before the time: work that ends in between has stamped the time already.
      if (busy_count() != 0) continue;
      auto last = last_poll_time();
      if (!last) continue;
      using namespace std::chrono;
      double now = duration<double>(system_clock::now().time_since_epoch()).count();
      if (now - *last > kUiGoneAfterS) {
        trace("exit-watch: UI closed, shutting down");
        exit_now(0);
      }
    }
  }).detach();
}

// Opens the window on a thread of its own, as starting a browser may take seconds, and walks on
// to the next way while no page polls. Once every way has shown nothing, nobody can reach the
// app but by its address: it ends, unless a request it is still working on says otherwise.
// Its thread starts the exit watch first, so that the listening thread starts only one thread
// before the first page and the watch looks from the time the port is told.
void start_opener_and_exit_watch(const std::string& url) {
  try {
    std::thread([url] {
      set_thread_name("opener");
      try {
        start_exit_watch();
      } catch (...) {
        // No thread for it: the app then lives until it is ended, as a server without a watch.
      }
      bool seen = true;
      try {
        seen = open_ui(url, wait_for_first_poll);
      } catch (...) {
        // The window is a convenience; the server runs on without it.
      }
      if (seen) return;
      while (busy_count() != 0 && !last_poll_time()) {
        std::this_thread::sleep_for(kExitWatchInterval);
      }
      if (last_poll_time()) return;
      trace("main: no page has polled since the start, shutting down");
      tell_terminal("no browser showed the control page, ending");
      exit_now(0);
    }).detach();
  } catch (...) {
    // No thread for the opener: no window, but the exit watch runs all the same.
    try {
      start_exit_watch();
    } catch (...) {
    }
  }
}

}  // namespace

int app_main() {
  tune_memory();
  end_children_on_signals();
  APP_VERSION = read_version();
  if (!single_instance()) {
    hand_off();
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::exists(
          std::filesystem::symlink_status(app_dir() / "docker-compose.yml", ec))) {
    msgbox("docker-compose.yml not found next to this app.\nRun the app from the product folder.");
    return 0;
  }
  trace(std::string("main: start (") + BUILD_STAMP + ")");
  int served = 0;
  // The port is announced once it takes connections, and the rest of the start-up runs while
  // the first one arrives.
  run_server([&served](int port) {
    served = port;
    write_port_file(port);
    const std::string url = control_url(port);
    trace("main: serving " + url);
    tell_terminal("serving the control page at " + url);
    start_opener_and_exit_watch(url);
  });
  trace(served == 0 ? std::string("main: no free port on 127.0.0.1")
                    : "main: cannot listen on 127.0.0.1:" + std::to_string(served));
  // Threads run by now (the refresher, connections, the exit watch): returning from main would
  // destroy statics under them.
  exit_now(1);
}

}  // namespace kestrune
