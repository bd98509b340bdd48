// The fault handler: on SIGSEGV, SIGABRT or SIGSTKFLT it writes a crash
// report (stack trace and build line) to /var/spool/fault/<program>.<pid>
// under the sandbox root, calls the final callback and lets the signal end
// the process as it would have.
#pragma once

// Called from the signal handler with the report's path: it must do only
// async-signal-safe work.
typedef void (*vkbacktrace_callback)(const char* report_path);

// Installs the handler; `callback` may be null.  The report directory is
// resolved here, once: the handler itself allocates nothing.  0, or -1 when
// the directory path does not fit or a handler cannot be installed.
int vkbacktrace(vkbacktrace_callback callback);

// The program's build line, written at the end of every report (no line end).
const char* vk_build_info();
