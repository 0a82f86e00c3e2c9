#include "fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace kestrune::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name is taken, so a collision with another test only
  // draws a new number; other failures throw.
  for (;;) {
    path_ = base / ("kestrune-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // A folder whose owner rights a test took away could not be emptied, so they are added back
  // first. Errors go to ec because a destructor must not throw.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file reads the same as an empty one, which lets callers poll for a file that is yet
  // to appear.
  if (!in) return "";
  // Through operator<<, which turns a failing read into the stream's failbit: a /proc file of a
  // process that ends meanwhile fails with ESRCH, which the iterators would throw.
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// Sets (or with nullptr, unsets) a variable where the program's own lookups see it.
void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
  auto wide = [](const std::string& s) {
    // The first call only measures. The length is passed explicitly, so n counts no terminator;
    // for "" both calls give 0 and the result is empty.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
  };
  // The process environment itself (what GetEnvironmentVariableW reads and children inherit);
  // the C runtime's copy would drop a variable set to "".
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
  char buf[32767];
  DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
  // A length of 0 can mean an empty value or no variable; the error code tells them apart, so that
  // the destructor of ScopedEnv restores the right one.
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::string(buf, n);
#else
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

}  // namespace

void ScopedEnv::set(const char* name, const char* value) {
  // Saved before the change, and again for each further set of the same name.
  saved_.push_back({name, get_env(name)});
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so the oldest value is the last one put back: with X unset, then set to 1 and to
  // 2, the undo sets 1 and then unsets X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    set_env(it->first, it->second ? it->second->c_str() : nullptr);
  }
}

void replace_file(const std::filesystem::path& p, const std::string& content) {
  // The partial file lies beside the target, so the rename stays within one file system and swaps
  // the content in one step: a reader finds the old text or the new, not half of it.
  auto tmp = p;
  tmp += ".partial";
  write_file(tmp, content);
  std::filesystem::rename(tmp, p);
}

DockerDouble::DockerDouble(const std::filesystem::path& bin, std::filesystem::path state)
    : state_(std::move(state)) {
  std::filesystem::create_directories(state_ / "behave");
  std::filesystem::create_directories(bin);
#ifdef _WIN32
  std::filesystem::copy_file(KESTRUNE_DOCKER_DOUBLE_PATH, bin / "docker.exe",
                             std::filesystem::copy_options::overwrite_existing);
#else
  // Unlike the copy above, this throws when bin already holds a docker, so each bin takes one
  // double.
  std::filesystem::create_symlink(KESTRUNE_DOCKER_DOUBLE_PATH, bin / "docker");
#endif
}

DockerDouble::~DockerDouble() {
#ifndef _WIN32
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(state_ / "waiting", ec)) {
    const std::string pid = e.path().filename().string();
    // Only the double: the pid of one that has just ended may be another's now.
    std::error_code gone, missing;
    const auto exe = std::filesystem::canonical("/proc/" + pid + "/exe", gone);
    const auto double_exe = std::filesystem::canonical(KESTRUNE_DOCKER_DOUBLE_PATH, missing);
    if (gone || missing || exe != double_exe) continue;
    ::kill(static_cast<pid_t>(std::atoi(pid.c_str())), SIGKILL);
  }
#endif
}

void DockerDouble::set_container(const std::string& state, const std::string& health) {
  replace_file(state_ / "container.json",
               nlohmann::json({{"state", state}, {"health", health}}).dump());
}

void DockerDouble::remove_container() {
  // Removing a file that is not there is no error, so this may be called twice; the same goes for
  // normal().
  std::filesystem::remove(state_ / "container.json");
}

void DockerDouble::behave(const std::string& command, const nlohmann::json& how) {
  replace_file(state_ / "behave" / (command + ".json"), how.dump());
}

void DockerDouble::normal(const std::string& command) {
  std::filesystem::remove(state_ / "behave" / (command + ".json"));
}

void DockerDouble::hold(const std::string& command, nlohmann::json how, const std::string& hold) {
  const std::string name = hold.empty() ? command : hold;
  std::filesystem::remove(state_ / name);
  std::filesystem::remove(state_ / "held" / name);
  how["when_exists"] = name;
  behave(command, how);
}

void DockerDouble::release(const std::string& hold) {
  write_file(state_ / hold, "");
}

bool DockerDouble::wait_held(const std::string& hold, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(state_ / "held" / hold)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<long> DockerDouble::held_pids(const std::string& hold) const {
  std::vector<long> pids;
  std::istringstream lines(read_file(state_ / "held" / hold));
  for (long pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

std::vector<nlohmann::json> DockerDouble::calls() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(state_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions marks a bad line as discarded. A record that the double is still
    // writing is thus left out now and found by a later call.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::vector<std::string>> DockerDouble::argvs() const {
  std::vector<std::vector<std::string>> out;
  // Relies on each record having an argv array of strings.
  for (const auto& c : calls()) out.push_back(c["argv"].get<std::vector<std::string>>());
  return out;
}

void DockerDouble::set_volumes(const std::vector<std::string>& names) {
  // An empty list writes an empty file and does not remove it.
  std::string text;
  for (const auto& n : names) text += n + "\n";
  replace_file(state_ / "volumes.txt", text);
}

bool asks_for_product_data(const std::vector<std::string>& argv) {
  const auto has = [&argv](const char* word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
  };
  // "compose ps -a" counts, "compose ps --format json" does not; "compose config" counts with any
  // options.
  return (!argv.empty() && argv[0] == "volume") ||
         (!argv.empty() && argv[0] == "compose" && (has("config") || (has("ps") && has("-a"))));
}

bool is_refresher_call(const std::vector<std::string>& argv) {
  // Whole argument lists are compared, so one extra option such as -a makes it another call; only
  // events matches by its first word, whatever filters follow. "compose config --format json"
  // satisfies asks_for_product_data as well.
  return argv == std::vector<std::string>{"compose", "ps", "--format", "json"} ||
         argv == std::vector<std::string>{"compose", "config", "--format", "json"} ||
         argv == std::vector<std::string>{"version", "--format",
                                          "{{.Server.Version}} {{.Server.Os}}"} ||
         (!argv.empty() && argv[0] == "events");
}

std::vector<std::string> DockerDouble::images() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(state_ / "images.txt"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace kestrune::testing
