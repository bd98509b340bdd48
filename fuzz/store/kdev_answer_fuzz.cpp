// Arbitrary answer bodies through the kernel API's answer reader, against a
// request that offers a record to read back and buffers to fill (the port-scan
// list) and one that offers nothing (a flush).  The first byte picks which.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "store/kernel/fwcarga.h"
#include "store/kernel/fwkdevwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KdevRequest sent;
  if (data[0] & 1) {
    sent.request = FW_IOC_PSCAN_LIST;
    sent.record.assign(sizeof(fwscanwatch_ioctl), 0);
    sent.bufs.push_back(KdevBuf{8, KDEV_BUF_IN | KDEV_BUF_OUT, 4, std::vector<vku8>(4)});
    sent.bufs.push_back(KdevBuf{0, KDEV_BUF_OUT, 48, {}});
  } else {
    sent.request = FW_IOC_FLUSH;
    sent.record.assign(sizeof(tipo_cab_carga), 0);
  }
  KdevAnswer an;
  if (kdev_parse_answer(sent, data + 1, size - 1, &an) != 0) {
    if (an.result != 0 || !an.record.empty() || !an.bufs.empty()) std::abort();  // nothing half-read
    return 0;
  }
  if (!an.record.empty() && an.record.size() != sent.record.size()) std::abort();
  for (const KdevBuf& b : an.bufs) {
    bool offered = false;
    for (const KdevBuf& s : sent.bufs) offered |= s.offset == b.offset && b.bytes.size() <= s.len;
    if (!offered) std::abort();
  }
  return 0;
}
