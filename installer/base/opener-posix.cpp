#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/base.h"

extern char** environ;

namespace kestrune {

namespace {

// The started program is a child of ours until it ends: a thread waits for it, so that it does
// not stay a zombie while the app runs on.
void reap_when_it_ends(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread for it: it stays a zombie until the app ends.
  }
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int e = posix_spawn_file_actions_init(&actions);
  if (e != 0)
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(e));
  if ((e = posix_spawnattr_init(&attr)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(e));
  }
  // A session of its own, as a program started from the desktop; no descriptor of ours, the
  // listening socket above all, survives into it.
  if ((e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0)) == 0 &&
      (e = posix_spawn_file_actions_adddup2(&actions, 0, 1)) == 0 &&
      (e = posix_spawn_file_actions_adddup2(&actions, 0, 2)) == 0 &&
      (e = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) == 0 &&
      (e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID)) == 0) {
    pid_t pid = 0;
    e = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    if (e == 0) reap_when_it_ends(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0)
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(e));
}

void open_url_in_default_browser(const std::string& url) {
  spawn_detached({"xdg-open", url});
}

}  // namespace kestrune
