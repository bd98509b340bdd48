// Arbitrary datagrams through the session protocol's request reader and the
// record of each type, and arbitrary bytes through the readers of the
// decrypted parts (the session block, the security information, the
// smart-card lengths).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "personad/fwpersonad_udp.h"

namespace {

// Offers one accepted request to all seven record readers and counts those that return 0, so a
// reader that takes another command's payload is caught as well as one that refuses its own.
void records(const fwpersonad_request& rq) {
  fwpersonad_req r;
  fwpersonad_req_card rc;
  fwpersonad_req_v2 r2;
  fwpersonad_req_card_v2 rc2;
  fwpersonad_ctl c;
  fwpersonad_ctl_ex cx;
  fwpersonad_port_ctl pc;
  const int got = (fwpersonad_get_req(rq, &r) == 0) + (fwpersonad_get_req_card(rq, &rc) == 0) +
                  (fwpersonad_get_req_v2(rq, &r2) == 0) + (fwpersonad_get_req_card_v2(rq, &rc2) == 0) +
                  (fwpersonad_get_ctl(rq, &c) == 0) + (fwpersonad_get_ctl_ex(rq, &cx) == 0) +
                  (fwpersonad_get_port_ctl(rq, &pc) == 0);
  // These three commands have no reader above, so the count must be 0 for them and 1 for the rest.
  const bool carries = rq.cmd != FWP_CMD_INVALID && rq.cmd != FWP_CMD_REQ_PUB && rq.cmd != FWP_CMD_CHALL_CARD;
  if (got != (carries ? 1 : 0)) std::abort();
  if (rq.cmd == FWP_CMD_CARD_SESS_V2) {
    vku16 sig, cert;
    // Only accepted lengths are checked: a signature length of 12 let through would abort, as 12 %
    // 8 is 4.
    if (fwpersonad_card_lengths(rc2.card, &sig, &cert) == 0 && (sig > 256 || sig % 8 != 0 || cert > 3072)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Being static, it still holds the previous input's request, so the else branch below also
  // proves that a failed read clears the length and command.
  static fwpersonad_request rq;
  const int r = fwpersonad_read_request(data, size, &rq);
  if (r == FWP_READ_OK) {
    const handler_task_t& t = fwpersonad_command(data[1]);
    if (rq.payload_len + sizeof(fwpersonad_header) != t.expected_read || rq.cmd != t.task) std::abort();
    if (rq.payload_len != 0 && std::memcmp(rq.payload, data + sizeof(fwpersonad_header), rq.payload_len) != 0)
      std::abort();
    if (valida_md5(&rq.hdr, rq.payload, rq.payload_len) != 0) std::abort();
    records(rq);
  } else if (rq.payload_len != 0 || rq.cmd != FWP_CMD_INVALID) {
    std::abort();  // nothing half-read
  }

  // The raw input goes to these two readers whatever the result above, so they also meet sizes no
  // valid datagram has.
  fwpersonad_req block;
  if (fwpersonad_read_req(data, size, &block) == 0 && (block.nome[62] != 0 || block.senha[22] != 0)) std::abort();
  fwpersonad_sec_info sec;
  if (fwpersonad_read_user_sec(data, size, &sec) == 0 &&
      (sec.n < 0 || sec.n > FWPERSONAD_MAX_SEC_ITENS || sec.plat_str_info[99] != 0))
    std::abort();
  return 0;
}
