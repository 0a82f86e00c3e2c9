#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/base.h"
#include "container/container.h"
#include "launcher/launcher.h"
#include "setup/setup.h"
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

// Written under a temporary name and renamed, so that a second start reading it meanwhile finds
// the old number or the new one, never half of one. The name holds the port, which no other
// running instance has. No flush to disk: the number matters only while this process runs.
void write_port_file(int port) {
  const std::filesystem::path file = port_file();
  std::filesystem::path tmp = file;
  tmp += ".tmp-" + std::to_string(port);
#ifdef _WIN32
  std::FILE* out = ::_wfopen(tmp.c_str(), L"wb");
#else
  std::FILE* out = std::fopen(tmp.c_str(), "wbe");  // close-on-exec
#endif
  if (!out) return;
  const bool written = std::fprintf(out, "%d", port) > 0;
  const bool closed = std::fclose(out) == 0;
  std::error_code ec;
  if (written && closed) std::filesystem::rename(tmp, file, ec);
  if (!written || !closed || ec) std::filesystem::remove(tmp, ec);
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

// Tells the port in the trace and on the terminal.
void tell_port(int port) noexcept {
  try {
    const std::string url = control_url(port);
    trace("main: serving " + url);
    tell_terminal("serving the control page at " + url);
  } catch (...) {
    // Out of memory for the texts: the server serves all the same.
  }
}

// Tells the port and opens the window on a thread of its own, as starting a browser may take
// seconds; while no page polls, open_ui tries its next way of showing one. Once every way has
// shown nothing, nobody can reach the app but by its address: it ends, unless a request it is
// still working on says otherwise. Called on the server's second thread while the first takes
// the first connection; the exit watch is started from the opener's thread.
void start_opener_and_exit_watch(int port) {
  // A backup cut short is put right once the window can show its steps.
  start_recovery();
  try {
    std::thread([port] {
      set_thread_name("opener");
      tell_port(port);
      try {
        start_exit_watch();
      } catch (...) {
        // No thread for it: the app then lives until it is ended, as a server without a watch.
      }
      bool seen = true;
      try {
        seen = open_ui(control_url(port), wait_for_first_poll);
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
    // No thread for the opener: no window, but the port is told and the exit watch runs all
    // the same.
    tell_port(port);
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
  const auto cannot_serve = [&served] {
    trace(served == 0 ? std::string("main: no free port on 127.0.0.1")
                      : "main: cannot listen on 127.0.0.1:" + std::to_string(served));
    // Threads run by now (the refresher, connections, the exit watch): returning from main would
    // destroy statics under them.
    exit_now(1);
  };
  // Compose runs with the files that started the container, not a release unpacked over them.
  publish_compose_project(compose_project_in_force(app_dir()));
  // Each change of the container's state or of the engine's answer reaches the page with its
  // next poll, not its next refresh.
  on_states_change([] { push(kEventStates, ""); });
  on_backups_change([] { push(kEventStates, ""); });
  on_step_failed([] { push(kEventStepFailed, ""); });
  // An installed product's state, and whether the folder holds an update, are asked for from the
  // start; a first installation starts both once it has ended.
  if (!needs_install()) {
    note_version_at_start(app_dir());
    start_states_refresher();
    start_update_checker();
  }
  // The port is told once it takes connections, and the rest of the start-up runs on another
  // thread while this one takes the first.
  run_server(
      [&served](int port) {
        served = port;
        // A client that waits for the port file, such as a later start, then finds it while
        // this thread does the rest.
        write_port_file(port);
      },
      start_opener_and_exit_watch, cannot_serve);
  cannot_serve();
  return 1;
}

}  // namespace kestrune
