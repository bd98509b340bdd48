// A packet receive after whatever header a caller holds: the first 32 bytes
// are taken as the header in host order, the rest as the stream of data.
// Whatever lengths the header claims, nothing is read past the buffer, and
// an accepted packet's payload fits it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/agent_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  virus_packet p;
  std::memset(&p, 0, sizeof p);
  if (size < sizeof p.h) return 0;
  std::memcpy(&p.h, data, sizeof p.h);
  const int fd = agentfuzz::stream_of(data + sizeof p.h, size - sizeof p.h);
  if (fd < 0) return 0;
  virus_sess s;
  agentfuzz::virus_session(&s);
  // As after the header of the session's first packet.
  s.nr = virus_next_n(s.nr);
  s.s = fd;
  const vku32 claimed = p.h.tam_pack;
  if (virus_recebe_pacote(&s, &p) == 0 && (claimed < 32 || p.h.tam_pack > claimed - 32)) std::abort();
  close(fd);
  return 0;
}
