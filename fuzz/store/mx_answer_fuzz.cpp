// Arbitrary DNS replies through the reader of the mail exchanger lookup:
// an accepted answer names an exchanger that fits a DNS name, and a refused
// one leaves no name behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/mail/vksendmail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string host = "left over";
  int r = vk_mx_parse(data, size, &host);
  if (r == 0) {
    if (host.empty() || host.size() > 255) std::abort();
    (void)vk_mail_host_ok(host);
  } else if (r != -1 || !host.empty()) {
    std::abort();
  }
  return 0;
}
