/*
 * Makes, stores, reloads and sends the firewall's signed negotiation record. Writing goes one way:
 * fw_grava_cert copies the certificate into a zeroed record, build_record adds a new
 * Diffie-Hellman pair and the signature, compose_file lays everything out in memory, and only then
 * is cert_bn.fw replaced, the change reported and fwkxd signalled. Reading takes the same layout
 * apart, and key_slot gives both directions one order of the numbers. The datagram functions stand
 * apart: they take a finished record and touch neither the file nor the keys.
 */
#include "store/kxcert/fwkxcert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/crypto/fwrandom.h"
#include "runtime/crypto/md5.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/x509/fwx509_ptr.h"

// The 1024-bit modulus published for the SKIP key-management protocol.
const vku8 fw_kx_dh_modulo[FW_KX_BN_LEN] = {
    0xF4, 0x88, 0xFD, 0x58, 0x4E, 0x49, 0xDB, 0xCD, 0x20, 0xB4, 0x9D, 0xE4, 0x91, 0x07, 0x36, 0x6B, 0x33, 0x6C, 0x38,
    0x0D, 0x45, 0x1D, 0x0F, 0x7C, 0x88, 0xB3, 0x1C, 0x7C, 0x5B, 0x2D, 0x8E, 0xF6, 0xF3, 0xC9, 0x23, 0xC0, 0x43, 0xF0,
    0xA5, 0x5B, 0x18, 0x8D, 0x8E, 0xBB, 0x55, 0x8C, 0xB8, 0x5D, 0x38, 0xD3, 0x34, 0xFD, 0x7C, 0x17, 0x57, 0x43, 0xA3,
    0x1D, 0x18, 0x6C, 0xDE, 0x33, 0x21, 0x2C, 0xB5, 0x2A, 0xFF, 0x3C, 0xE1, 0xB1, 0x29, 0x40, 0x18, 0x11, 0x8D, 0x7C,
    0x84, 0xA7, 0x0A, 0x72, 0xD6, 0x86, 0xC4, 0x03, 0x19, 0xC8, 0x07, 0x29, 0x7A, 0xCA, 0x95, 0x0C, 0xD9, 0x96, 0x9F,
    0xAB, 0xD0, 0x0A, 0x50, 0x9B, 0x02, 0x46, 0xD3, 0x08, 0x3D, 0x66, 0xA4, 0x5D, 0x41, 0x9F, 0x9C, 0x7C, 0xBD, 0x89,
    0x4B, 0x22, 0x19, 0x26, 0xBA, 0xAB, 0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x2F, 0x78, 0xC7,
};

namespace {

constexpr vku32 kKij = 7;
constexpr vku16 kAuth = 3;
constexpr vku32 kCrypt = 15;

// The slot order is the order of the numbers in cert_bn.fw, shared by writer and reader; swapping
// two entries would load existing files into the wrong fields without an error. The index must be
// 0 to FW_KX_NUMBERS - 1.
BIGNUM** key_slot(key_pairs* keys, int i) {
  BIGNUM** slots[FW_KX_NUMBERS] = {&keys->rsa_publica, &keys->rsa_privada, &keys->modulo_rsa,
                                   &keys->dh_publica,  &keys->dh_privada,  &keys->p};
  return slots[i];
}

BIGNUM* from_le(const vku8* p) { return BN_lebin2bn(p, static_cast<int>(FW_KX_BN_LEN), nullptr); }

// Shifting keeps the stored byte order independent of the machine: 128 is written as the hex bytes
// 80 00 00 00.
void put_le32(vku8* p, vku32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<vku8>(v >> (8 * i));
}

// Fills `neg` (after its certificate) and the six numbers: a fresh
// Diffie-Hellman pair and the signature over the whole record.
bool build_record(cert_negociacao* neg, const vku8* rsa_privada, key_pairs* keys) {
  vku8 xbytes[FW_KX_BN_LEN];
  fw_init_random();
  if (fw_gera_random(static_cast<vki16>(sizeof xbytes), xbytes) != 0) return false;
  BnCtxPtr ctx(BN_CTX_new());
  keys->dh_privada = BN_lebin2bn(xbytes, sizeof xbytes, nullptr);
  // Wiped before the null checks, so that none of the returns below leaves the private exponent on
  // the stack.
  OPENSSL_cleanse(xbytes, sizeof xbytes);
  keys->p = BN_bin2bn(fw_kx_dh_modulo, sizeof fw_kx_dh_modulo, nullptr);
  keys->dh_publica = BN_new();
  BnPtr g(BN_new());
  if (ctx == nullptr || keys->dh_privada == nullptr || keys->p == nullptr || keys->dh_publica == nullptr ||
      g == nullptr || BN_set_word(g.get(), FW_KX_DH_GERADOR) != 1)
    return false;
  // The flag asks BN_mod_exp for its constant-time method, so it has to be on the secret exponent
  // before the call. The RSA private exponent gets the same treatment below.
  BN_set_flags(keys->dh_privada, BN_FLG_CONSTTIME);
  // The result is below the 128-byte modulus and so fits its field; a shorter value is padded with
  // zeros at the high end, which comes last in little-endian order.
  if (BN_mod_exp(keys->dh_publica, g.get(), keys->dh_privada, keys->p, ctx.get()) != 1 ||
      BN_bn2lebinpad(keys->dh_publica, neg->dh_publica, FW_KX_BN_LEN) < 0)
    return false;

  keys->rsa_publica = from_le(neg->cert.rsa_publica);
  keys->modulo_rsa = from_le(neg->cert.modulo_rsa);
  keys->rsa_privada = from_le(rsa_privada);
  if (keys->rsa_publica == nullptr || keys->modulo_rsa == nullptr || keys->rsa_privada == nullptr) return false;
  BN_set_flags(keys->rsa_privada, BN_FLG_CONSTTIME);
  neg->a_kij = htonl(kKij);
  neg->a_crypt = htonl(kCrypt);
  neg->a_auth = htons(kAuth);

  // The digest covers all 868 bytes, including the padding and the still zero md5 field, so the
  // caller must pass a zeroed record and every other field must be final here. MD5Final fills 16
  // of the field's 128 bytes; with the rest zero, the little-endian read below gives a number
  // under 2^128. The signature then overwrites the whole field.
  MD5_CTX md;
  MD5Init(&md);
  MD5Update(&md, neg, sizeof *neg);
  MD5Final(neg->md5, &md);
  // Raw RSA: the digest read little-endian, to the private power.  A zero or
  // one modulus makes no signature (BN_mod_exp refuses a zero one).
  BnPtr m(from_le(neg->md5));
  BnPtr s(BN_new());
  if (m == nullptr || s == nullptr || BN_is_zero(keys->modulo_rsa) || BN_is_one(keys->modulo_rsa)) return false;
  return BN_mod_exp(s.get(), m.get(), keys->rsa_privada, keys->modulo_rsa, ctx.get()) == 1 &&
         BN_bn2lebinpad(s.get(), neg->md5, FW_KX_BN_LEN) >= 0;
}

// The whole file in memory, written through the number writer.
bool compose_file(const cert_negociacao& neg, vki32 when, key_pairs* keys, std::string* out) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return false;
  vku8 head[4];
  put_le32(head, static_cast<vku32>(when));
  bool ok = fwrite(head, 1, 4, f) == 4 && fwrite(&neg, 1, sizeof neg, f) == sizeof neg;
  // Each number takes four bytes plus its length without leading zeros: 65537 takes 7 bytes, a
  // full 1024-bit value 132. A zero number fails here, and then no file is made at all.
  for (int i = 0; i < FW_KX_NUMBERS && ok; i++) ok = fw_grava_bignum(f, *key_slot(keys, i)) == 0;
  // The close stands first so that it runs even after a failed write. It also brings buf and len
  // up to date, so neither may be used before it.
  ok = fclose(f) == 0 && ok;
  if (ok) out->assign(buf, len);
  OPENSSL_clear_free(buf, len);
  return ok;
}

}  // namespace

// Works on a half-filled set too, since BN_clear_free accepts null; slots never filled must
// therefore be null, not uninitialised. A second call does nothing.
void fw_key_pairs_free(key_pairs* keys) {
  for (int i = 0; i < FW_KX_NUMBERS; i++) {
    BN_clear_free(*key_slot(keys, i));
    *key_slot(keys, i) = nullptr;
  }
}

std::string fw_cert_bn_path() { return vk_root_path("/vekmar/config/firewall/cert_bn.fw"); }

int fw_grava_bignum(FILE* arq, const BIGNUM* n) {
  // A null number counts as one without bytes and is refused, because fw_le_bignum would reject a
  // length of 0 on the way back.
  int len = n != nullptr ? BN_num_bytes(n) : 0;
  if (len < 1) return 1;
  auto bytes = std::make_unique<vku8[]>(static_cast<size_t>(len));
  BN_bn2bin(n, bytes.get());
  vku8 head[4];
  put_le32(head, static_cast<vku32>(len));
  bool ok =
      fwrite(head, 1, 4, arq) == 4 && fwrite(bytes.get(), 1, static_cast<size_t>(len), arq) == static_cast<size_t>(len);
  OPENSSL_cleanse(bytes.get(), static_cast<size_t>(len));
  return ok ? 0 : 1;
}

BIGNUM* fw_le_bignum(FILE* arq) {
  vku8 head[4];
  if (fread(head, 1, 4, arq) != 4) return nullptr;
  vku32 len = head[0] | (vku32{head[1]} << 8) | (vku32{head[2]} << 16) | (vku32{head[3]} << 24);
  // The length comes from the file, so it is bounded before the read: the buffer below holds
  // exactly 128 bytes.
  if (len < 1 || len > FW_KX_BN_LEN) return nullptr;
  vku8 bytes[FW_KX_BN_LEN];
  BIGNUM* n = nullptr;
  if (fread(bytes, 1, len, arq) == len) n = BN_bin2bn(bytes, static_cast<int>(len), nullptr);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return n;
}

int fw_grava_cert(const cert_certificacao* cert, const vku8 rsa_privada[FW_KX_BN_LEN], vku32 lockNum) {
  cert_negociacao neg;
  std::memset(&neg, 0, sizeof neg);
  std::memcpy(&neg.cert, cert, sizeof neg.cert);
  key_pairs keys{};
  std::string file;
  bool ok = build_record(&neg, rsa_privada, &keys) && compose_file(neg, static_cast<vki32>(vk_time()), &keys, &file);
  // Freed on failure as well, since build_record leaves the numbers it had already made in the
  // set.
  fw_key_pairs_free(&keys);
  // A reader never meets a truncated or short cert_bn.fw: it is replaced
  // whole, and only once everything in it could be made.
  ok = ok && vk_save_file(fw_cert_bn_path().c_str(), file.data(), file.size(), 0600, nullptr, nullptr) == 0;
  OPENSSL_cleanse(file.data(), file.size());
  if (!ok) return 1;
  if (confl_conf_changed_ex(CONFL_CERT_LOCAL, lockNum, -1) != 0) return 2;
  send_signal(vk_pid_file_path("fwkxd").c_str(), SIGHUP);
  return 0;
}

int fw_recebe_cert_local_from(FILE* arq, cert_negociacao* cert_neg, vki32* timestamp, key_pairs* keys) {
  std::memset(cert_neg, 0, sizeof *cert_neg);
  *timestamp = 0;
  // The old slots are overwritten, not freed, so the caller must not pass a set that still owns
  // numbers. Clearing them first also makes fw_key_pairs_free valid after every return.
  if (keys != nullptr) *keys = key_pairs{};
  vku8 head[FW_CERT_BN_HEAD];
  size_t got = fread(head, 1, sizeof head, arq);
  // The head is 872 bytes: none read counts as an empty file, 1 to 871 as a damaged one.
  if (got == 0) return 2;
  if (got < sizeof head) return 1;
  *timestamp = static_cast<vki32>(head[0] | (vku32{head[1]} << 8) | (vku32{head[2]} << 16) | (vku32{head[3]} << 24));
  std::memcpy(cert_neg, head + 4, sizeof *cert_neg);
  if (keys == nullptr) return 0;
  for (int i = 0; i < FW_KX_NUMBERS; i++) {
    *key_slot(keys, i) = fw_le_bignum(arq);
    // Numbers read so far stay in their slots and the later ones stay null, ready for the caller
    // to free.
    if (*key_slot(keys, i) == nullptr) return 1;
  }
  return 0;
}

int fw_recebe_cert_local(cert_negociacao* cert_neg, vki32* timestamp, key_pairs* keys) {
  FILE* f = fopen(fw_cert_bn_path().c_str(), "rbe");
  if (f == nullptr) {
    std::memset(cert_neg, 0, sizeof *cert_neg);
    *timestamp = 0;
    if (keys != nullptr) *keys = key_pairs{};
    return errno == ENOENT ? 2 : 1;
  }
  int rc = fw_recebe_cert_local_from(f, cert_neg, timestamp, keys);
  fclose(f);
  return rc;
}

// Lays out the IPv4 header at 0, UDP at 20, the header_vekmar_cdp at 28 and the record at 44. UDP
// ports and checksum stay zero; over IPv4 a zero UDP checksum means that none was computed.
void fw_monta_cert_datagram(const cert_negociacao* cert_neg, vku8 out[FW_KX_DATAGRAM_LEN]) {
  std::memset(out, 0, FW_KX_DATAGRAM_LEN);
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(FW_KX_DATAGRAM_LEN);
  ip.saddr = htonl(INADDR_LOOPBACK);
  ip.daddr = htonl(INADDR_LOOPBACK);
  udphdr udp{};
  udp.len = htons(FW_KX_DATAGRAM_LEN - sizeof ip);
  header_vekmar_cdp cdp{};
  cdp.versao = 1;
  cdp.tipo_req = 1;
  vku8* body = out + sizeof ip + sizeof udp;
  std::memcpy(out, &ip, sizeof ip);
  std::memcpy(out + sizeof ip, &udp, sizeof udp);
  std::memcpy(body + sizeof cdp, cert_neg, sizeof *cert_neg);
  std::memcpy(body, &cdp, sizeof cdp);
  vku8 digest[MD5_DIGEST_LEN];
  MD5_CTX md;
  MD5Init(&md);
  // Hashed while the header's own md5 field is still zero, so a receiver has to zero it before
  // comparing. The field has room for 10 of the 16 digest bytes, and bytes 6 to 15 are the ones
  // kept.
  MD5Update(&md, body, sizeof cdp + sizeof *cert_neg);
  MD5Final(digest, &md);
  std::memcpy(body + offsetof(header_vekmar_cdp, md5), digest + 6, sizeof cdp.md5);
}

int fw_envia_cert(const cert_negociacao* cert_neg) {
  // 20 + 8 + 16 + 868 = 912: a change to either struct's size stops the build here.
  static_assert(20 + 8 + sizeof(header_vekmar_cdp) + sizeof(cert_negociacao) == FW_KX_DATAGRAM_LEN);
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (s < 0) return 1;
  int on = 1;
  if (setsockopt(s, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
    close(s);
    return 1;
  }
  vku8 pkt[FW_KX_DATAGRAM_LEN];
  fw_monta_cert_datagram(cert_neg, pkt);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)!sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
  return 0;
}
