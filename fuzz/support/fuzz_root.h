// One sandbox root per fuzzing process, for targets that drive a reader
// through the system's own paths: made on first use under $TMPDIR (or
// /tmp) with the configuration directory, VEKMAR_ROOT pointed at it, and
// removed at exit.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace fuzz_root {

inline char g_root[4096];

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }
inline void remove_root() { nftw(g_root, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The root, made with the directories `dirs` (system paths) on first use.
inline const char* root(std::initializer_list<const char*> dirs) {
  if (g_root[0] == '\0') {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(g_root, sizeof g_root, "%s/fuzzroot.XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(g_root) == nullptr) std::abort();
    std::atexit(remove_root);
    setenv("VEKMAR_ROOT", g_root, 1);
    for (const char* d : dirs) {
      std::string path = g_root;
      for (const char* p = d; *p != '\0'; p++) {
        if (*p == '/' && p != d) mkdir(path.c_str(), 0755);
        path += *p;
      }
      mkdir(path.c_str(), 0755);
    }
  }
  return g_root;
}

// Replaces the file at the system path `sys` under the root with the bytes.
inline void write(const char* sys, const uint8_t* data, size_t size) {
  std::string path = std::string(g_root) + sys;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace fuzz_root
