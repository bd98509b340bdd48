// /proc/net/dev texts: every line through the line reader, then the whole
// text through a sampling run (start, two readings, finish).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkifstat.h"

namespace {

// Splits the text at newlines; a last line without one still counts, and empty lines are passed on
// too.
void check_lines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);  // terminated copy
    char name[IFSTAT_NAMESIZE + 1];
    vku64 in = 0, out = 0;
    if (get_line_information(line.c_str(), name, &in, &out) == 0) {
      size_t n = strnlen(name, sizeof name);
      // The buffer has one byte more than the longest name, so a length above IFSTAT_NAMESIZE
      // means that no terminator was written.
      if (n == 0 || n > IFSTAT_NAMESIZE || std::strcmp(name, "lo") == 0) std::abort();
    }
    start = end + 1;
  }
}

// An in-memory file gives the sampler a real path to open, with nothing to delete afterwards.
void sample(const uint8_t* data, size_t size) {
  int fd = memfd_create("netdev", MFD_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    FWInterfacesStat head{};
    int rc = ifstat_init_at(&head, path.c_str(), 1.0);
    if (rc == 0) {
      vku32 count = 0;
      for (FWIfStat* n = head.interfaces; n != nullptr; n = n->prox) ++count;
      if (count != head.ifcount) std::abort();
      ifstat_stats_at(&head, 2.0);
      // The repeated time makes the interval since the last reading zero, after a first interval
      // of one second.
      ifstat_stats_at(&head, 2.0);
      ifstat_finish(&head);
    } else if (head.interfaces != nullptr) {
      // ifstat_finish is not called after a failed start, so a list left here would leak.
      std::abort();
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  check_lines(std::string(reinterpret_cast<const char*>(data), size));
  sample(data, size);
  return 0;
}
