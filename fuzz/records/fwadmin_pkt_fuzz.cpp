// fwadmin_recebe_pacote on a packet built from the input: one flags byte,
// the 40-byte header in clear (big-endian fields, zero-filled when short),
// then the body in clear.  The harness encrypts and MACs it under a fixed
// session key and hands it over through a socketpair, so the header checks,
// the digest, the inflate and the hand-over are all reached.  Unless a flag
// keeps the input's own value, the harness sets the expected sequence number,
// a t_pack matching the body, a t_pad in range and a correct digest.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/packet/fwadmin_pkt.h"

namespace {

enum : uint8_t { kRawNr = 1, kRawTPack = 2, kRawTPad = 4, kRawDigest = 8 };

// A keyed peer may announce an inflated size of up to 2 GiB; that is its
// right, but it would only trip the fuzzer's memory limit.
constexpr vki32 kMaxInflate = 4 << 20;

struct Keys {
  Chave_crypt ksc;
  Chave ksa;
};

// The fixed session key's cipher schedule and MAC key, derived once.
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    Chave session;
    std::memset(&session, 0x5A, sizeof session);
    separa_k(&session, &out.ksc, &out.ksa);
    return out;
  }();
  return k;
}

std::vector<vku8> build_packet(const uint8_t* data, size_t size) {
  const uint8_t flags = data[0];
  ++data;
  --size;
  std::vector<vku8> pkt(FWADMIN_HDR_LEN, 0);
  size_t hdr = size < FWADMIN_HDR_LEN ? size : FWADMIN_HDR_LEN;
  std::memcpy(pkt.data(), data, hdr);
  size_t body = size - hdr;
  if (!(flags & kRawTPack)) body -= body % 8;
  pkt.insert(pkt.end(), data + hdr, data + hdr + body);

  hDados h;
  hdados_decode(pkt.data(), &h);
  if (!(flags & kRawNr)) h.nr = 1;
  if (!(flags & kRawTPack)) h.t_pack = static_cast<vku32>(pkt.size());
  if (!(flags & kRawTPad)) h.t_pad = static_cast<vki32>(static_cast<vku32>(h.t_pad) % 8 > body ? 0 : h.t_pad & 7);
  if (h.compress > kMaxInflate) h.compress = kMaxInflate;
  if (!(flags & kRawDigest)) std::memset(h.md5, 0, sizeof h.md5);
  hdados_encode(&h, pkt.data());
  if (!(flags & kRawDigest)) {
    md5_buffer(pkt.data(), static_cast<vku32>(pkt.size()), &keys().ksa, h.md5);
    hdados_encode(&h, pkt.data());
  }
  return pkt;
}

void encrypt_packet(std::vector<vku8>* pkt, vku32 nr) {
  encripta_buffer(pkt->data(), FWADMIN_HDR_LEN, 0, &keys().ksc);
  encripta_buffer(pkt->data() + FWADMIN_HDR_LEN, static_cast<int>(pkt->size() - FWADMIN_HDR_LEN), htonl(nr),
                  &keys().ksc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  std::vector<vku8> pkt = build_packet(data, size);
  hDados h;
  hdados_decode(pkt.data(), &h);
  encrypt_packet(&pkt, h.nr);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  ssize_t sent = ::send(sv[0], pkt.data(), pkt.size(), MSG_DONTWAIT);
  ::close(sv[0]);
  if (sent == static_cast<ssize_t>(pkt.size())) {
    set_ksc(&keys().ksc);
    set_ksa(&keys().ksa);
    set_nr(0);
    set_timeout(0);
    char* payload = nullptr;
    int len = -1;
    vki32 tag = 0, tag_st = 0;
    int rc = fwadmin_recebe_pacote(sv[1], &payload, &len, &tag, &tag_st);
    if (rc != 0 && (payload != nullptr || len != 0)) std::abort();
    if (rc == 0 && payload != nullptr && payload[len] != '\0') std::abort();
    std::free(payload);
  }
  ::close(sv[1]);
  return 0;
}
