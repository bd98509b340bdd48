// Arbitrary bytes as versao.nat and as nat-400.bal.  A version read from a
// text is written back as "%u\n" and reads again as the same number; a
// timer record is accepted exactly when it has 10 bytes and its image is
// those bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/conv/clfwconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader is handed only the bytes, with nothing after them.
  std::vector<char> text(data, data + size);
  vku32 v = 0xDEADBEEF;
  if (fw_conv_parse_version(text.data(), text.size(), &v)) {
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%u\n", v);
    vku32 again = 0;
    if (!fw_conv_parse_version(line, static_cast<size_t>(n), &again) || again != v) std::abort();
  } else if (v != 0xDEADBEEF) {
    std::abort();  // a refused text leaves the caller's value alone
  }

  nat_bal_reg r{};
  const bool ok = fw_conv_parse_bal(text.data(), text.size(), &r);
  if (ok != (size == sizeof r)) std::abort();
  if (ok) {
    vku8 image[10];
    fw_conv_bal_image(&r, image);
    if (std::memcmp(image, data, sizeof image) != 0) std::abort();
  }
  return 0;
}
