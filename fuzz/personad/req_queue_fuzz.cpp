// Arbitrary datagrams through the four queueing calls of the session
// requests (the low two bits of the first byte pick the call; the rest is the
// datagram as received, header included).  A datagram shorter than its type
// must be refused before anything is read; an accepted one must come out of
// the ring carrying exactly its own bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "personad/fwpersonad_req_threads.h"

namespace {

using Enqueue = int (*)(fwpersonad_req_queues*, int, const sockaddr_in*, const void*, size_t);

struct Call {
  Enqueue fn;
  size_t len;
};
const Call kCalls[] = {
    {adiciona_fila_req, sizeof(fwpersonad_header) + sizeof(fwpersonad_req)},
    {adiciona_fila_req_sec, sizeof(fwpersonad_header) + sizeof(fwpersonad_req_v2)},
    {adiciona_fila_cartao, sizeof(fwpersonad_header) + sizeof(fwpersonad_req_card)},
    {adiciona_fila_cartao_sec, sizeof(fwpersonad_header) + sizeof(fwpersonad_req_card_v2)},
};

fwpersonad_req_queues* queues() {
  static fwpersonad_req_queues q{};
  static const bool ok = fwpersonad_req_queues_init(&q, 2, 4) == 0;
  if (!ok) std::abort();
  return &q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Call& call = kCalls[data[0] & 3];
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000001);
  fwpersonad_req_queues* q = queues();
  int rc = call.fn(q, 3, &from, data + 1, size - 1);
  if ((rc == 0) != (size - 1 >= call.len)) std::abort();
  fwpersonad_req_sess r;
  int taken = 0;
  while (fwpersonad_req_take(q, 0, &r) >= 0) {
    taken++;
    if (std::memcmp(&r.sess, data + 1 + sizeof(fwpersonad_header), sizeof r.sess) != 0) std::abort();
    if (r.version != data[1] || r.s != 3) std::abort();
  }
  if (taken != (rc == 0 ? 1 : 0) || q->n_pending.load() != 0) std::abort();
  return 0;
}
