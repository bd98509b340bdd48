// A private mount namespace for tests that run the real account tools: the
// calling process gets its own copy of /etc (the tools rename their new
// files over /etc/passwd and friends and keep lock files beside them, so
// single-file mounts would not do) and empty /var/log and /var/mail over the
// real ones.  The machine's own files are never touched.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "support/testroot.h"

// Gives the process its own /etc, /var/log and /var/mail, kept under `dir`;
// false when mounts are not permitted here.
inline bool private_system_files(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  namespace fs = std::filesystem;
  std::string etc = dir + "/etc", log = dir + "/log", mail = dir + "/mail";
  fs::create_directories(log);
  fs::create_directories(mail);
  if (run_tool({"/bin/cp", "-a", "/etc", etc}) != 0) return false;
  return ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(log.c_str(), "/var/log", nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(mail.c_str(), "/var/mail", nullptr, MS_BIND, nullptr) == 0;
}
