// Run-time files of the daemons: pid files, lock files, and the signals that
// configuration writers send to a daemon through its pid file.
//
// Pid and lock files live in /vekmar/bin/firewall/run; a pid file is named
// after its daemon with ".pid" appended and holds the process id in decimal,
// optionally preceded by white space (anything after the number is ignored).
#pragma once

#include <sys/types.h>

#include <string>

// /vekmar/bin/firewall/run/<daemon>.pid, and any other run-time file in that
// directory, under the sandbox root.
std::string vk_pid_file_path(const char* daemon);
std::string vk_run_file_path(const char* name);

// Writes the process id in decimal and a newline, atomically, mode 0644.
// 0 or 1.
int create_pid_file(const char* path);

// Opens `path` read-only (created with mode 0444 when absent) and takes an
// exclusive advisory lock on the whole file without waiting.  The descriptor,
// close-on-exec, holds the lock until it is closed or the process ends.
// -1 not opened or created; -2 held by another.
int acquire_lock_file(const char* path);

// What a lock is taken on: a lock file of its own (created when absent), or
// the installed program file of the daemon whose configuration it guards,
// which must exist and is never created.
enum class VkLockOn { lock_file, program_file };

// A lock file's lock, held for as long as the object lives: the file opened
// read-only (created with mode 0444 when absent, never through a link) and
// locked with flock, shared or exclusive, waiting for the lock.
class VkLockFile {
 public:
  VkLockFile(const std::string& path, bool exclusive);
  // A lock whose wait is bounded: the lock is tried at once and then every
  // 20 ms for `wait_ms` milliseconds of the clock seam (vk_pause_ms), so a
  // holder that stalls costs the caller that long and no more.  Not held
  // when the file is missing (a program file), cannot be opened or created,
  // or stays locked by another.
  VkLockFile(const std::string& path, bool exclusive, VkLockOn on, long wait_ms);
  ~VkLockFile();
  VkLockFile(const VkLockFile&) = delete;
  VkLockFile& operator=(const VkLockFile&) = delete;
  // False when the file could not be opened or locked.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads the pid at the start of a pid file: 0 and the pid; -1 the file cannot
// be opened; -2 no number at its start, or one that is not a positive pid.
int vk_read_pid_file(const char* path, pid_t* pid);

// True when process `pid`, seen through the proc file system at `proc_root`
// (normally "/proc"), runs `program`: its executable, its command name or
// the first word of its command line carries that name.
bool vk_process_runs(const char* proc_root, pid_t pid, const char* program);

// Sends `sig` to the daemon whose pid file is `pidfile`.  A process running
// the program the file is named after (its name without ".pid") is always
// signalled.  So is a process of another name, as many daemons keep a pid file
// named otherwise (syslogd.pid for rsyslogd, openvpn-<name>.pid), unless it
// started after the pid file was last written: its number was then reused and
// a stale pid file signals nobody.  Pid 1, non-positive numbers and processes
// that have ended (zombies included) are never signalled.
// 0 sent; -1 the file cannot be opened; -2 no number at its start, or not a
// pid above 1; -3 no such process, a reused pid, or not permitted.
int send_signal(const char* pidfile, int sig);

// The same, with the program named by the caller instead of the file name.
int send_signal_to(const char* pidfile, int sig, const char* program);

// The same, looking processes up under `proc_root` instead of "/proc".
int send_signal_in(const char* proc_root, const char* pidfile, int sig, const char* program);
