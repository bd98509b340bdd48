// Arbitrary peer bytes through the SMTP reply reader of the direct sender,
// read as the sender reads them: one reply after another from the front.
// A complete reply lies inside the bytes given and ends at a line end.
#include <cstdint>
#include <cstdlib>

#include "store/mail/vksendmail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  for (;;) {
    int code = -1;
    size_t used = 99;
    int r = vk_smtp_reply(p, left, &code, &used);
    if (r != 1) {
      if ((r != 0 && r != -1) || used != 0 || code != 0) std::abort();
      return 0;
    }
    if (used < 4 || used > left || p[used - 1] != '\n' || code < 0 || code > 999) std::abort();
    p += used;
    left -= used;
  }
}
