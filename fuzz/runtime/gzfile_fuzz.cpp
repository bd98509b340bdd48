// Arbitrary bytes as a stored gzip container, read back with load_gz_file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/sys/vkfile.h"
#include "support/scratch_file.h"

constexpr char kStem[] = "gzfile_fuzz";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch::write(kStem, data, size);

  char* buf = nullptr;
  int len = -1;
  int rc = load_gz_file(fuzz_scratch::path(kStem), &buf, &len);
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
