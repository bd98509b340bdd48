// One scratch file per fuzzing process, for targets whose code under test
// reads a path: created on first use under $TMPDIR (or /tmp), removed at exit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz_scratch {

inline char g_path[4096];

inline void remove_file() { unlink(g_path); }

// The file's path; `stem` names it on first use.
inline const char* path(const char* stem) {
  if (g_path[0] == '\0') {
    const char* dir = std::getenv("TMPDIR");
    std::snprintf(g_path, sizeof g_path, "%s/%s.XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp", stem);
    int fd = mkstemp(g_path);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit(remove_file);
  }
  return g_path;
}

// Replaces the file's content with the given bytes.
inline void write(const char* stem, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path(stem), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace fuzz_scratch
