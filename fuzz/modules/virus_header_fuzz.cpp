// Arbitrary bytes as the antivirus agent's packet headers on an open
// session.  An accepted header announces whole blocks of data within the
// buffer and padding of less than a block; a refused number leaves the
// session's number alone.
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "support/agent_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = agentfuzz::stream_of(data, size);
  if (fd < 0) return 0;
  virus_sess s;
  agentfuzz::virus_session(&s);
  s.s = fd;
  virus_packet p;
  // The maximum the status probe passes, then none at all.
  for (int max : {VIRUS_MAX_DATA, 0}) {
    const vku32 nr = s.nr;
    int len = -1;
    const int rc = virus_recebe_header(&s, &p, &len, max);
    if (rc == 1 && s.nr != nr) std::abort();
    if (rc != 0) continue;
    if (len < 0 || len > VIRUS_MAX_DATA || len % 8 != 0 || p.h.tam_pad > 7 || p.h.tam_pad > len) std::abort();
    if (virus_recebe_pacote(&s, &p) == 0 && p.h.tam_pack > static_cast<vku32>(len)) std::abort();
  }
  close(fd);
  return 0;
}
