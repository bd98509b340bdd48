// Arbitrary bytes as the anti-spam agent's answers on an open session.  Each
// accepted answer carries at most 4096 bytes and moves the expected number
// by one; a refused one leaves the key exactly as it was.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "modules/agents/vekmar_bayes_cli.h"
#include "support/agent_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int s = agentfuzz::stream_of(data, size);
  if (s < 0) return 0;
  bayes_comm_key key = agentfuzz::bayes_key();
  bayes_comm_packet p;
  for (;;) {
    const bayes_comm_key before = key;
    vku16 op;
    vku32 ctx, st;
    int tam;
    const int rc = bayes_comm_recv(s, &p, &key, &op, &ctx, &st, &tam, 1000);
    if (rc != 0) {
      if (std::memcmp(&key, &before, sizeof key) != 0 || rc < -3) std::abort();
      break;
    }
    if (tam < 0 || tam > BAYES_MAX_DATA || key.nr != before.nr + 1) std::abort();
  }
  close(s);
  return 0;
}
