// Arbitrary bytes as fwtlsproxd's whole answer to a request (then the
// connection closes), through the request function: whatever it returns,
// the result code is set only with 1, data comes only with 0 and has the
// size the header announced, and a failure leaves no data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/ssl/clfwssl.h"
#include "support/fuzz_root.h"
#include "tlsproxd/tlsproxdstandin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TlsproxdStandIn* daemon = [] {
    auto* d = new TlsproxdStandIn;
    if (d->start(fuzz_root::root({"/vekmar/bin/firewall/run"})) != 0) std::abort();
    return d;
  }();
  vku32 head[2] = {0, 0};
  if (size > 0) std::memcpy(head, data, size < sizeof head ? size : sizeof head);
  const std::vector<vku8> rest(data + (size < sizeof head ? size : sizeof head), data + size);
  daemon->script(TlsproxdStandIn::Mode::cut, head[0], rest, size, head[1]);
  vku32 result = 7;
  vku32 len = 7;
  void* reply = nullptr;
  const int rc = fw_tlsproxd_send_requisition(3, 4, "ping", &result, &len, &reply);
  if (rc < -11 || rc > 1) std::abort();
  if ((rc == 1) != (result != 0)) std::abort();
  if (rc == 0 && ((reply == nullptr) != (len == 0) || len != head[1] || len > size - sizeof head)) std::abort();
  if (rc != 0 && (reply != nullptr || len != 0)) std::abort();
  std::free(reply);
  return 0;
}
