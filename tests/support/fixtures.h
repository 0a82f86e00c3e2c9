// Test support that works on every platform: temporary folders, files, environment variables
// and the docker test double.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::testing {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// Sets or unsets environment variables for one test.
class ScopedEnv {
 public:
  void set(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Replaces a file whole, so that a reader never sees half of it.
void replace_file(const std::filesystem::path& p, const std::string& content);

// The docker test double installed as bin/docker, keeping its state in `state`.
class DockerDouble {
 public:
  DockerDouble(const std::filesystem::path& bin, std::filesystem::path state);
  // Ends each command still held (on Windows the app's job ends them with it).
  ~DockerDouble();
  DockerDouble(const DockerDouble&) = delete;
  DockerDouble& operator=(const DockerDouble&) = delete;
  // The container as `compose ps` lists it; remove_container() leaves none.
  void set_container(const std::string& state, const std::string& health = "");
  void remove_container();
  // How the double answers one command: version, compose-version, compose-ps, compose-up,
  // compose-down, compose-config, compose-stop, compose-start, compose-create, inspect, system,
  // rm, create, volume (or one of volume-ls, volume-inspect, volume-rm, volume-create), load, cp or
  // events (see docker_double.cpp for the keys of `how`).
  void behave(const std::string& command, const nlohmann::json& how);
  void normal(const std::string& command);
  // Holds `command` at its start until release(hold), then answers as `how` says; a hold of the
  // same name released before is closed again.
  void hold(const std::string& command, nlohmann::json how = nlohmann::json::object(),
            const std::string& hold = "");
  void release(const std::string& hold);
  // Whether a command waits for release(hold) within `limit` (its call is then recorded).
  bool wait_held(const std::string& hold,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The processes that have waited for release(hold).
  std::vector<long> held_pids(const std::string& hold) const;
  // Every call so far: {"argv": [...], "cwd": "...", "fds": [...], "pid": N}.
  std::vector<nlohmann::json> calls() const;
  std::vector<std::vector<std::string>> argvs() const;
  std::vector<std::string> images() const;
  // The volumes the double holds, "PROJECT_data" for each project that was started.
  void set_volumes(const std::vector<std::string>& names);
  const std::filesystem::path& state() const { return state_; }

 private:
  std::filesystem::path state_;
};

// Whether a docker call asks what Docker holds of the product (its Compose project's name, its
// containers also exited, its volumes), as a first installation does before it clears anything.
bool asks_for_product_data(const std::vector<std::string>& argv);
// Whether a docker call is the status refresher's (the listing, the engine's version, the
// project's name, events).
bool is_refresher_call(const std::vector<std::string>& argv);

}  // namespace kestrune::testing
