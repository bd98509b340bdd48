// Arbitrary bytes as the heartbeat configuration file: a file the reader
// takes is written back by the writer and read again to the same bytes
// (links and padding written as zero, texts terminated), and every name list
// ends with the empty name the reader adds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/cluster/clfwpulse_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeartConfHD hd;
  int noconf = 0;
  const int rc = clfwpulse_parse_conf(data, size, &hd, &noconf);
  if (rc != 0) {
    if (hd.ifs != nullptr || rc < -3) std::abort();
    return 0;
  }
  if (noconf != (size == 0 ? 1 : 0)) std::abort();
  for (int i = 0; i < hd.nIfs; i++)
    if (hd.ifs[i].ipVirtEnts == nullptr || hd.ifs[i].ipVirtEnts[hd.ifs[i].sIpVirtEnts] != '\0') std::abort();
  std::string once, twice;
  if (clfwpulse_conf_bytes(&hd, &once) != 0) std::abort();
  clfwpulse_destroy_conf(&hd);
  if (clfwpulse_parse_conf(once.data(), once.size(), &hd, &noconf) != 0 || noconf != 0) std::abort();
  if (clfwpulse_conf_bytes(&hd, &twice) != 0 || twice != once) std::abort();
  clfwpulse_destroy_conf(&hd);
  return 0;
}
