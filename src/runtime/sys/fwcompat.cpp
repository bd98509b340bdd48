#include "runtime/sys/fwcompat.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// Process title state: the argument vector, the end of the writable area
// (the terminator of its last string) and the short program name.
char** Argv = nullptr;
char* LastArgv = nullptr;
char progname[40];

// The end of the run of strings that starts at argv[0]: each string must
// begin right after the previous one's terminator, or it is not ours to
// overwrite (a launcher may have moved it).
char* contiguous_end(char** argv, int argc, char** envp) {
  char* end = argv[0] + std::strlen(argv[0]);
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (argv[i] != end + 1) return end;
    end = argv[i] + std::strlen(argv[i]);
  }
  for (int i = 0; envp != nullptr && envp[i] != nullptr; ++i) {
    if (envp[i] != end + 1) return end;
    end = envp[i] + std::strlen(envp[i]);
  }
  return end;
}

// Moves the environment to memory of our own; false when memory is short
// (the environment is then left where it is and the area stops at argv).
bool copy_environment(char** envp) {
  size_t n = 0;
  while (envp[n] != nullptr) ++n;
  char** copy = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  if (copy == nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    copy[i] = strdup(envp[i]);
    if (copy[i] == nullptr) {
      while (i > 0) std::free(copy[--i]);
      std::free(copy);
      return false;
    }
  }
  environ = copy;
  return true;
}

}  // namespace

void initsetproctitle(int argc, char** argv, char** envp) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  if (envp != nullptr && !copy_environment(envp)) envp = nullptr;
  Argv = argv;
  LastArgv = contiguous_end(argv, argc, envp);
  std::snprintf(progname, sizeof progname, "%s", program_invocation_short_name);
}

void setproctitle(const char* format, ...) {
  if (Argv == nullptr || LastArgv == nullptr || format == nullptr) return;
  char buf[2048];
  int head = std::snprintf(buf, sizeof buf, "%s: ", progname);
  if (head < 0 || static_cast<size_t>(head) >= sizeof buf) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf + head, sizeof buf - static_cast<size_t>(head), format, ap);
  va_end(ap);

  size_t area = static_cast<size_t>(LastArgv - Argv[0]);
  if (area < 2) return;
  size_t len = std::strlen(buf);
  if (len > area - 2) len = area - 2;
  std::memcpy(Argv[0], buf, len);
  // Spaces past the title, a terminator right after it: the kernel then
  // reports exactly the title, however much of the area it covers.
  std::memset(Argv[0] + len, ' ', area - len);
  Argv[0][len] = '\0';
  Argv[1] = nullptr;
}
