// What this test process holds now, read from /proc/self: for tests that a
// server gives back its descriptors and threads.
#pragma once

#include <dirent.h>

// The entries of a /proc/self directory, or -1.
inline int self_entries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

inline int open_descriptors() { return self_entries("/proc/self/fd"); }
inline int threads() { return self_entries("/proc/self/task"); }
