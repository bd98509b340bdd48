// The one way the system runs an outside program: fork and execv with an
// argument vector (never a shell string built from data), optional standard
// input, an optional time limit, and the exit status back.
//
// argv[0] is executed exactly as given; callers that run one of the system's
// programs by absolute path build it with vk_root_path().
#pragma once

#include <string>
#include <vector>

struct VkRunRequest {
  std::vector<std::string> argv;
  // Environment of the child as NAME=VALUE texts; empty inherits ours.
  std::vector<std::string> env;
  // Standard input of the child; without it the child reads /dev/null.
  bool has_input = false;
  std::string input;
  // Time limit in milliseconds; 0 or less waits for ever.  On expiry the
  // child's whole process group is killed.
  int timeout_ms = 0;
  // Collect standard output and error (otherwise they go to /dev/null).
  bool capture = true;
  // Stop collecting past this many bytes of each stream (the rest is drained).
  size_t max_output = 16 * 1024 * 1024;
};

struct VkRunResult {
  bool started = false;    // the program was executed
  bool exited = false;     // it ended by exit(); exit_code is valid
  int exit_code = -1;
  int term_signal = 0;     // the signal that ended it, when it did not exit
  bool timed_out = false;  // we killed it at the time limit
  int error = 0;           // errno when it could not be started
  std::string out;
  std::string err;
};

enum {
  VK_RUN_NOT_STARTED = -1,
  VK_RUN_TIMED_OUT = -2,
  VK_RUN_SIGNALED = -3,
};

// The program's exit code (0 to 255), or one of the negative codes above.
// `result` may be null when only the code matters.
int vk_run(const VkRunRequest& request, VkRunResult* result);

// Shorthand: run argv with no input, the given limit, and return the code.
int vk_run_argv(const std::vector<std::string>& argv, int timeout_ms = 0);
