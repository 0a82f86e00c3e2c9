#include "base/spawn-posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <functional>
#include <utility>

extern char** environ;

namespace kestrune {

std::atomic<SpawnStepFault> spawn_step_fault{nullptr};

namespace {

// The file actions and attributes of one start; those made are destroyed with it.
struct SpawnSetUp {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetUp() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string start_in_group(char* const argv[], const std::string& cwd, int out_fd, int err_fd,
                           pid_t& pid) {
  SpawnSetUp s;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  const std::pair<const char*, std::function<int()>> steps[] = {
      {"posix_spawn_file_actions_init",
       [&] {
         int e = posix_spawn_file_actions_init(&s.actions);
         s.have_actions = e == 0;
         return e;
       }},
      {"posix_spawn_file_actions_addopen",
       [&] { return posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); }},
      {"posix_spawn_file_actions_adddup2",
       [&] { return posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1); }},
      {"posix_spawn_file_actions_adddup2",
       [&] { return posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2); }},
      // A start in another folder would run the command against the wrong product.
      {"posix_spawn_file_actions_addchdir_np",
       [&] { return posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str()); }},
      // Nothing of ours, the listening socket above all, reaches the command.
      {"posix_spawn_file_actions_addclosefrom_np",
       [&] { return posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); }},
      {"posix_spawnattr_init",
       [&] {
         int e = posix_spawnattr_init(&s.attr);
         s.have_attr = e == 0;
         return e;
       }},
      // Its own process group, so that a time-out can end the command with all it started.
      {"posix_spawnattr_setpgroup", [&] { return posix_spawnattr_setpgroup(&s.attr, 0); }},
      {"posix_spawnattr_setsigmask",
       [&] { return posix_spawnattr_setsigmask(&s.attr, &no_signals); }},
      {"posix_spawnattr_setsigdefault",
       [&] { return posix_spawnattr_setsigdefault(&s.attr, &all_signals); }},
      {"posix_spawnattr_setflags",
       [&] {
         return posix_spawnattr_setflags(
             &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
       }},
  };
  for (const auto& [name, call] : steps) {
    int e = 0;
    if (auto fault = spawn_step_fault.load()) e = fault(name);
    if (e == 0) e = call();
    if (e != 0) return std::string(name) + ": " + std::strerror(e);
  }
  int rc = ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv, environ);
  return rc == 0 ? "" : std::strerror(rc);
}

}  // namespace kestrune
