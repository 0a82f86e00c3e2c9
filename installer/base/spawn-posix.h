// Starting a command on POSIX, each set-up step checked, with a hook through which tests make a
// step fail.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

namespace kestrune {

// Asked before each set-up step of a start, with the step's name (the posix_spawn_* call); a
// nonzero answer fails that step with this error number. Tests set it; unset, nothing fails.
using SpawnStepFault = int (*)(const char* step);
extern std::atomic<SpawnStepFault> spawn_step_fault;

// Marks every descriptor from 3 up close-on-exec; async-signal-safe, for a child between fork and
// exec.
void mark_all_cloexec();

// Starts argv (argv[0] found on PATH) in its own process group in `cwd`, with stdin, stdout and
// stderr on the given descriptors (stdin from /dev/null when in_fd is -1) and no other
// descriptor of ours. Returns "" with `pid` set, or the reason it could not start.
std::string start_in_group(char* const argv[], const std::string& cwd, int in_fd, int out_fd,
                           int err_fd, pid_t& pid);

// As start_in_group with stdin from /dev/null, for a command that runs for as long as the app does.
// On Linux the kernel also kills it when the thread that started it ends, and so with the app
// however the app ends (a SIGKILL included); its set-up steps, done in the child, go through the
// same test hook.
std::string start_in_group_ending_with_us(char* const argv[], const std::string& cwd, int out_fd,
                                          int err_fd, pid_t& pid);

}  // namespace kestrune
