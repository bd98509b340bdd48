/*
 * Checks and unpacks the session protocol's datagrams, and digests and encrypts session replies. A
 * received datagram goes through fwpersonad_read_request, which looks up its length and handler by
 * the type byte, verifies the digest and keeps the payload as raw bytes. The getters then copy
 * that payload into a record, provided the handler matches. Parts that travel encrypted have their
 * own readers, to be called once the caller has decrypted them. For a reply, fwpersonad_resp_len
 * gives the length that fwpersonad_protege_resp works on. The functions share no changing state;
 * results go to the caller's buffers.
 */
#include "personad/fwpersonad_udp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "runtime/crypto/fwbfish.h"
#include "runtime/crypto/wipe.h"
#include "runtime/types/vkcursor.h"

namespace {

constexpr vku32 kHeader = sizeof(fwpersonad_header);

// Its length is the bare header, so taking the header size off an entry's length cannot go below
// zero.
constexpr handler_task_t kInvalid = {kHeader, FWP_CMD_INVALID};

}  // namespace

// Indexed by the type byte, so the order of the entries is part of the protocol. Entry 0 also
// answers for types past the end and has to stay invalid. Type 3, for example, expects 24 + 128 =
// 152 bytes.
const handler_task_t commands[FWP_N_COMMANDS] = {
    kInvalid,                                                          // 0
    {kHeader, FWP_CMD_REQ_PUB},                                        // 1 public key
    kInvalid,                                                          // 2
    {kHeader + sizeof(fwpersonad_req), FWP_CMD_REQ_SESS},              // 3 session
    kInvalid,                                                          // 4
    {kHeader + sizeof(fwpersonad_ctl), FWP_CMD_PING},                  // 5 keep-alive
    {kHeader + sizeof(fwpersonad_ctl), FWP_CMD_PING},                  // 6 logout
    kInvalid,                                                          // 7
    kInvalid,                                                          // 8
    {kHeader, FWP_CMD_CHALL_CARD},                                     // 9 smart-card challenge
    kInvalid,                                                          // 10
    {kHeader + sizeof(fwpersonad_req_card), FWP_CMD_CARD_SESS},        // 11 smart-card session
    kInvalid,                                                          // 12
    {kHeader + sizeof(fwpersonad_req), FWP_CMD_REQ_SESS},              // 13 multi-user session
    {kHeader + sizeof(fwpersonad_req_card), FWP_CMD_CARD_SESS},        // 14 multi-user smart card
    {kHeader + sizeof(fwpersonad_ctl_ex), FWP_CMD_MANY_PING},          // 15 multi-user keep-alive
    {kHeader + sizeof(fwpersonad_ctl_ex), FWP_CMD_MANY_PING},          // 16 multi-user logout
    kInvalid,                                                          // 17
    {kHeader + sizeof(fwpersonad_port_ctl), FWP_CMD_BIND_PORT},        // 18 port binding
    kInvalid,                                                          // 19
    {kHeader + sizeof(fwpersonad_req_v2), FWP_CMD_REQ_SESS_V2},        // 20 session, version 2
    {kHeader + sizeof(fwpersonad_req_card_v2), FWP_CMD_CARD_SESS_V2},  // 21 smart card, version 2
};

const handler_task_t& fwpersonad_command(vku8 tipo_req) {
  return tipo_req < FWP_N_COMMANDS ? commands[tipo_req] : commands[0];
}

namespace {

// The digest field is zeroed in a copy, so signing and checking hash the same bytes and a received
// digest survives for the comparison.
void header_digest(const fwpersonad_header* hdr, const void* payload, size_t len, vku8 out[MD5_DIGEST_LEN]) {
  fwpersonad_header h = *hdr;
  std::memset(h.md5, 0, sizeof h.md5);
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, &h, sizeof h);
  if (len != 0) MD5Update(&ctx, payload, static_cast<vku32>(len));
  MD5Final(out, &ctx);
}

// The payload as the record `T` when the request's handler is one of `cmds`.
template <typename T>
int get_record(const fwpersonad_request& rq, std::initializer_list<FwpCommand> cmds, T* out) {
  std::memset(out, 0, sizeof *out);
  // Types that share a handler also share a record, so matching the handler covers both, such as 3
  // and 13.
  if (std::find(cmds.begin(), cmds.end(), rq.cmd) == cmds.end()) return -1;
  VkCursor c(rq.payload, std::min(rq.payload_len, sizeof rq.payload));
  if (!c.get_bytes(out, sizeof *out)) {
    std::memset(out, 0, sizeof *out);
    return -1;
  }
  return 0;
}

}  // namespace

int valida_md5(const fwpersonad_header* hdr, const void* payload, size_t len) {
  // The upper limit keeps the 32-bit cast in header_digest from cutting the length. A null payload
  // is accepted with length 0, as header-only types have none.
  if (hdr == nullptr || (payload == nullptr && len != 0) || len > 0xFFFFFFFFu) return -1;
  vku8 want[MD5_DIGEST_LEN];
  header_digest(hdr, payload, len, want);
  return std::memcmp(want, hdr->md5, sizeof want) == 0 ? 0 : -1;
}

void fwpersonad_sign_header(fwpersonad_header* hdr, const void* payload, size_t len) {
  header_digest(hdr, payload, len, hdr->md5);
}

int fwpersonad_read_request(const void* dgram, size_t len, fwpersonad_request* out) {
  // Zero is FWP_CMD_INVALID, so the request left by a failed read is refused by each getter.
  std::memset(out, 0, sizeof *out);
  VkCursor c(dgram, len);
  fwpersonad_header hdr;
  if (!c.get_bytes(&hdr, sizeof hdr)) return FWP_READ_SHORT;
  const handler_task_t& task = fwpersonad_command(hdr.tipo_req);
  if (task.task == FWP_CMD_INVALID) {
    out->hdr = hdr;
    return FWP_READ_INVALID;
  }
  // A longer datagram is cut to its type's length; the excess is not read.
  const size_t payload_len = task.expected_read - sizeof hdr;
  // A type 3 datagram of 200 bytes gives 128 payload bytes and leaves 48 unread; one of 151 bytes
  // is short.
  if (!c.get_bytes(out->payload, payload_len)) {
    std::memset(out->payload, 0, sizeof out->payload);
    return FWP_READ_SHORT;
  }
  if (valida_md5(&hdr, out->payload, payload_len) != 0) {
    std::memset(out->payload, 0, sizeof out->payload);
    return FWP_READ_BAD_MD5;
  }
  out->hdr = hdr;
  out->tipo = hdr.tipo_req;
  out->cmd = task.task;
  out->payload_len = payload_len;
  return FWP_READ_OK;
}

int fwpersonad_get_req(const fwpersonad_request& rq, fwpersonad_req* out) {
  return get_record(rq, {FWP_CMD_REQ_SESS}, out);
}

int fwpersonad_get_req_card(const fwpersonad_request& rq, fwpersonad_req_card* out) {
  return get_record(rq, {FWP_CMD_CARD_SESS}, out);
}

int fwpersonad_get_ctl(const fwpersonad_request& rq, fwpersonad_ctl* out) {
  return get_record(rq, {FWP_CMD_PING}, out);
}

int fwpersonad_get_ctl_ex(const fwpersonad_request& rq, fwpersonad_ctl_ex* out) {
  return get_record(rq, {FWP_CMD_MANY_PING}, out);
}

int fwpersonad_get_port_ctl(const fwpersonad_request& rq, fwpersonad_port_ctl* out) {
  return get_record(rq, {FWP_CMD_BIND_PORT}, out);
}

int fwpersonad_get_req_v2(const fwpersonad_request& rq, fwpersonad_req_v2* out) {
  if (get_record(rq, {FWP_CMD_REQ_SESS_V2}, out) != 0) return -1;
  // Only this field is swapped; the rest of the record stays as it travelled, because the request
  // and security parts are still encrypted.
  out->many = ntohl(out->many);
  return 0;
}

int fwpersonad_get_req_card_v2(const fwpersonad_request& rq, fwpersonad_req_card_v2* out) {
  if (get_record(rq, {FWP_CMD_CARD_SESS_V2}, out) != 0) return -1;
  out->req.many = ntohl(out->req.many);
  return 0;
}

int fwpersonad_read_req(const void* block, size_t len, fwpersonad_req* out) {
  std::memset(out, 0, sizeof *out);
  VkCursor c(block, len);
  if (!c.get_bytes(out, sizeof *out)) return -1;
  out->nome[sizeof out->nome - 1] = '\0';
  out->senha[sizeof out->senha - 1] = '\0';
  return 0;
}

int fwpersonad_read_user_sec(const void* data, size_t len, fwpersonad_sec_info* out) {
  std::memset(out, 0, sizeof *out);
  VkCursor c(data, len);
  vku16 n = 0;
  // Filled here and copied out only after the last read succeeds, so short input leaves `out`
  // zeroed.
  fwpersonad_sec_info got{};
  // Only the first two bytes of the 32-bit count are the count.
  if (!c.get_u16(&n) || !c.skip(2)) return -1;
  // The record holds 50 items: a larger count reads those 50 and no more.
  got.n = std::min<int>(ntohs(n), FWPERSONAD_MAX_SEC_ITENS);
  // The 50 slots are read whatever the count, because the fields behind them sit at fixed offsets
  // (4 + 50 * 8 = 404 for the text). With a count of 3, the other 47 are still converted, and `n`
  // tells which ones matter.
  for (fwpersonad_sec_item& it : got.itens) {
    if (!c.get_u32(&it.id) || !c.get_u32(&it.state)) return -1;
    it.id = ntohl(it.id);
    it.state = ntohl(it.state);
  }
  if (!c.get_bytes(got.plat_str_info, sizeof got.plat_str_info)) return -1;
  got.plat_str_info[sizeof got.plat_str_info - 1] = '\0';
  vku32 hi = 0, lo = 0;
  if (!c.get_u32(&got.plat.platform) || !c.get_u32(&got.plat.dummy) || !c.get_u32(&hi) || !c.get_u32(&lo)) return -1;
  got.plat.platform = ntohl(got.plat.platform);
  got.plat.dummy = ntohl(got.plat.dummy);
  // The high word travels first: words 10 and 5 give 10 * 2^32 + 5 = 42949672965.
  got.plat.os_ver = (vku64{ntohl(hi)} << 32) | ntohl(lo);
  *out = got;
  return 0;
}

int fwpersonad_card_lengths(const fwpersonad_card_data& card, vku16* sig_len, vku16* cert_len) {
  const vku16 sig = ntohs(card.sig_len), cert = ntohs(card.cert_len);
  *sig_len = 0;
  *cert_len = 0;
  // The signature is Blowfish-CBC data, so it must fill whole 8-byte blocks: 128 passes, 100 does
  // not (remainder 4). The maxima are the sizes of the record's arrays. Zero lengths pass.
  if (sig > FWPERSONAD_MAX_SIG || sig % 8 != 0 || cert > FWPERSONAD_MAX_CERT) return -1;
  *sig_len = sig;
  *cert_len = cert;
  return 0;
}

// The version is tested first, so `many` matters only below 2. The shorter forms are prefixes of
// the same record: 148 bytes end just before `rule_number`, 40 just before `dados`, and 72 takes
// in the 32 bytes of `dados`.
FwpRespLen fwpersonad_resp_len(vku8 versao, bool many, vku8 reply_type) {
  if (versao >= 2) return {sizeof(fwpersonad_resp_v2), sizeof(fwpersonad_resp_v2)};
  if (many) return {148, 148};
  // The old single-user form; after a SecurID exchange the clear challenge data follows it.
  return {40, reply_type == FWP_RESP_SESS_SECUREID ? size_t{72} : size_t{40}};
}

void fwpersonad_protege_resp(fwpersonad_resp_v2* resp, size_t digest_len, const vku8 chave[16], const vku8 iv[4]) {
  BLOWFISH_KEY key;
  blowfish_set_key(&key, chave, 16);
  fwpersonad_protege_resp(resp, digest_len, key, iv);
  vk_wipe(&key, sizeof key);
}

void fwpersonad_protege_resp(fwpersonad_resp_v2* resp, size_t digest_len, const BLOWFISH_KEY& key, const vku8 iv[4]) {
  digest_len = std::min(digest_len, sizeof *resp);
  // The digest is computed over the plain reply and stored before encryption, so the receiver has
  // to decrypt first and then check. The other fields must be final by now, and a second call
  // would digest ciphertext.
  std::memset(resp->md5, 0, sizeof resp->md5);
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, resp, static_cast<vku32>(digest_len));
  vku8 digest[MD5_DIGEST_LEN];
  MD5Final(digest, &ctx);
  std::memcpy(resp->md5, digest, sizeof digest);

  vku8 vec[BLOWFISH_BLOCK];
  for (int i = 0; i < 4; ++i) {
    vec[i] = iv[i];
    // The cast drops the upper bits that promotion to int adds before the complement: 0x3C becomes
    // 0xC3.
    vec[i + 4] = static_cast<vku8>(~iv[i]);
  }
  // Whole blocks only: the 556- and 148-byte forms keep their last 4 bytes in the clear.
  const int whole = static_cast<int>(digest_len - digest_len % BLOWFISH_BLOCK);
  // Encrypts in place: 144 of 148 bytes, 552 of 556, and the 40-byte form entirely.
  blowfish_cbc_encrypt(&key, resp, whole, vec);
  vk_wipe(vec, sizeof vec);
}

void fwpersonad_sign_cert(fwpersonad_cert* cert) {
  std::memset(cert->md5, 0, sizeof cert->md5);
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, cert, sizeof *cert);
  vku8 digest[MD5_DIGEST_LEN];
  MD5Final(digest, &ctx);
  std::memcpy(cert->md5, digest, sizeof digest);
}

bool fwpersonad_cert_md5_ok(const fwpersonad_cert& cert) {
  fwpersonad_cert copy = cert;
  // Signing overwrites the digest field, so it is done on a copy and the result compared with the
  // untouched original.
  fwpersonad_sign_cert(&copy);
  return std::memcmp(copy.md5, cert.md5, sizeof cert.md5) == 0;
}
