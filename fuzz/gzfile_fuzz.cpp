// Arbitrary bytes as a stored gzip container, read back with load_gz_file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/sys/vkfile.h"

namespace {

// One scratch file per fuzzing process, removed at exit.
char g_path[4096];

void remove_scratch() { unlink(g_path); }

const char* scratch() {
  if (g_path[0] == '\0') {
    const char* dir = std::getenv("TMPDIR");
    std::snprintf(g_path, sizeof g_path, "%s/gzfile_fuzz.XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp");
    int fd = mkstemp(g_path);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit(remove_scratch);
  }
  return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(scratch(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  char* buf = nullptr;
  int len = -1;
  int rc = load_gz_file(scratch(), &buf, &len);
  if (rc < -4 || rc > 0) std::abort();
  if (rc == 0) {
    if (len < 0 || (len == 0) != (buf == nullptr)) std::abort();
    if (len > 0 && buf[len] != '\0') std::abort();  // handed on terminated
  } else if (buf != nullptr || len != 0) {
    std::abort();  // a failure leaves nothing with the caller
  }
  std::free(buf);
  return 0;
}
