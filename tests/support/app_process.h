// Test support: a temporary product folder with the real binary in it, and the running app.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "fixtures.h"

namespace kestrune::testing {

// root/product holds a copy of the binary; root/temp and root/local stand for TEMP and
// LOCALAPPDATA; root/bin goes first on PATH with a stand-in xdg-open that records its arguments.
struct ProductFolder {
  explicit ProductFolder(bool with_compose_file = true,
                         const std::string& product_name = "product folder");
  TempDir root;
  std::filesystem::path product, temp, local, bin;
  DockerDouble docker;
  std::filesystem::path trace_file() const;
  // The trace log's lines that hold `tag` ("states: "), each from the tag on.
  std::vector<std::string> traced(const std::string& tag) const;
  std::filesystem::path port_file() const;
  std::filesystem::path opened_urls_file() const;
};

// Runs the installation in `folder` with the install driver, as the app's worker would; returns
// its output lines ("progress: ...", then "installed" or "failed: ...").
std::vector<std::string> run_install(const ProductFolder& folder);

// Sends one request with exactly this Host header and, when given, this Origin; a POST carries
// an empty JSON object, as the page's do.
httplib::Result send_as(httplib::Client& cli, const std::string& method, const std::string& path,
                        const std::string& host, const std::optional<std::string>& origin);

// How AppProcess starts a program, beyond its usual environment.
struct AppOptions {
  std::map<std::string, std::string> env = {};  // set, after the usual ones
  std::vector<std::string> unset_env = {};      // then removed
  std::string program = "kestrune-control";
  // Standard error on a pseudo-terminal (stderr_text reads what reached it) instead of a file.
  bool stderr_on_terminal = false;
};

class AppProcess {
 public:
  // Starts `program` of `folder` (the app unless told otherwise) with TEMP, LOCALAPPDATA, PATH
  // and the docker double's state folder set for it. DISPLAY and WAYLAND_DISPLAY are left out,
  // so that no test opens a real browser; the tests of the window set DISPLAY and bring stand-ins.
  explicit AppProcess(const ProductFolder& folder,
                      const std::map<std::string, std::string>& extra_env = {},
                      const std::string& program = "kestrune-control");
  AppProcess(const ProductFolder& folder, const AppOptions& options);
  // Ends it with SIGTERM, then SIGKILL when it is still there 5 s later.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The port from the port file, once the server answers; 0 if it never does within `limit`.
  int wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same, with the port file at `port_file`.
  int wait_until_serving(const std::filesystem::path& port_file,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The exit status once the process ended within `limit`; nullopt while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  std::string stderr_text() const;
  std::string stdout_text() const;
  int pid() const { return pid_; }

 private:
  const ProductFolder& folder_;
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_file_, stdout_file_;
  int terminal_ = -1;                  // the pseudo-terminal's master side, when stderr is on it
  mutable std::string terminal_text_;  // what came through it so far
};

}  // namespace kestrune::testing
