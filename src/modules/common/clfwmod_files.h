// What the module clients' writers share once a file is in place: telling
// a daemon through its pid file, and handing squid a file of its own.
#pragma once

#include <cstddef>

// Sends `sig` to the daemon of /vekmar/bin/firewall/run/<daemon>.pid, named
// `daemon`.  A missing pid file, or one that names no such daemon, tells
// nobody; that is no error.
void clfwmod_signal(const char* daemon, int sig);

// Saves `len` bytes of `text` at the system path `sys_path` (mode 0640)
// atomically and gives it to squid:squid.  Debian runs squid as "proxy" and
// has it reread its files as root, so a system without a "squid" account
// keeps the file root's.  0, or 1 when the file was not saved (the old one
// kept).
int clfwmod_save_squid_file(const char* sys_path, const char* text, size_t len);

// SIGHUP to squid through /var/run/squid.pid.
void clfwmod_reload_squid();

// Reads the gzip container at the system path `sys_path` into a new text
// (free()) and its length: 0; 1 no file (no text, length 0); load_gz_file's
// other codes.
int clfwmod_load_gz(const char* sys_path, char** text, int* len);

// Sends `sig` to the daemon of /vekmar/bin/firewall/run/<daemon>.pid: 0, or
// 1 when the pid file cannot be opened.  A file naming nobody is no error.
int clfwmod_signal_checked(const char* daemon, int sig);
