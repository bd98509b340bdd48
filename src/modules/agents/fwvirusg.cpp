/*
 * Carries numbered, encrypted and authenticated packets over a session's socket. An opening brings
 * a random session key and starting number under the password's key, and both ends derive the same
 * cipher and checksum keys from it. After that, each packet is handled in two parts, header and
 * then data, using the session's key and its two counters. The checksum is taken over the plain
 * packet with its header in host order, so the sender computes it before converting and
 * encrypting, and the receiver after undoing both. A receiver must call virus_recebe_header before
 * virus_recebe_pacote.
 */
#include "modules/agents/fwvirusg.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "runtime/crypto/fwrandom.h"
#include "runtime/crypto/md5.h"
#include "runtime/crypto/wipe.h"

namespace {

constexpr int kHeaderLen = sizeof(virus_header);

struct Piece {
  const void* p;
  size_t n;
};

// Hashes the pieces as one run of bytes with no separators, so their order is part of the result.
void md5_of(std::initializer_list<Piece> pieces, vku8 out[16]) {
  MD5_CTX c;
  MD5Init(&c);
  for (const Piece& x : pieces) MD5Update(&c, x.p, static_cast<vku32>(x.n));
  MD5Final(out, &c);
}

// The vector: the four bytes of `b` and their complement.
void make_iv(vku32 b, vku8 iv[8]) {
  std::memcpy(iv, &b, 4);
  for (int i = 0; i < 4; ++i) iv[4 + i] = static_cast<vku8>(~iv[i]);
}

// The keyed checksum of a packet of `total` bytes whose header is in host
// order with md5 and nop zero.
void packet_mac(const virus_packet* p, size_t total, const virus_chave* key, vku8 out[16]) {
  md5_of({{key->vkey, 16}, {p, total}, {key->vkey, 16}}, out);
}

// Whether a header in host order announces a packet that can be: a length of
// whole blocks holding the header, padding of less than a block and no more
// than the data, and data that fits the buffer.
bool sane_lengths(const virus_header& h) {
  // The lower bound comes first because the subtraction below is unsigned and would wrap for a
  // length under 32.
  if (h.tam_pack < static_cast<vku32>(kHeaderLen) || h.tam_pack % 8 != 0) return false;
  const vku32 data = h.tam_pack - kHeaderLen;
  return h.tam_pad <= VIRUS_MAX_PAD && h.tam_pad <= data && data <= static_cast<vku32>(VIRUS_MAX_DATA);
}

void file_description(virus_file* f) {
  std::memset(f, 0, sizeof *f);
  std::strcpy(f->type, "application/octet-stream");
  std::strcpy(f->extensao, "com");
  // The digest is taken while its own field is still zero; virus_le_abertura zeroes the field
  // again to repeat the sum.
  md5_of({{f, sizeof *f}}, f->md5);
}

}  // namespace

// The two keys come from the same 16 bytes and differ only by the constant hashed after them, so
// the cipher key and the checksum key are distinct.
void virus_separa_chave(const vku8 base[16], virus_chave* key) {
  const vku8 c_cipher = VIRUS_KEY_CONST_CIPHER;
  const vku8 c_mac = VIRUS_KEY_CONST_MAC;
  vku8 k[16];
  md5_of({{base, 16}, {&c_cipher, 1}}, k);
  blowfish_set_key(&key->key, k, sizeof k);
  vk_wipe(k, sizeof k);
  md5_of({{base, 16}, {&c_mac, 1}}, key->vkey);
}

void virus_gera_chave(const char* password, virus_chave* key) {
  const vku8 c = VIRUS_KEY_CONST_PASSWORD;
  vku8 base[16];
  // A null password counts as an empty one, leaving just the two constant bytes to hash.
  md5_of({{&c, 1}, {password, password == nullptr ? 0 : std::strlen(password)}, {&c, 1}}, base);
  virus_separa_chave(base, key);
  vk_wipe(base, sizeof base);
}

void virus_seta_chave(virus_sess* s, const virus_chave* key) { s->chave = *key; }

// Both directions start from the same number, so the first packet each way carries the one after
// it.
void virus_seta_n(virus_sess* s, vku32 n) { s->ne = s->nr = n; }

void virus_encripta_buffer(void* buf, int len, vku32 b, const virus_chave* key) {
  vku8 iv[8];
  // The vector is built afresh on each call, so no chaining state passes between buffers. A `b` of
  // 0 gives 00 00 00 00 FF FF FF FF.
  make_iv(b, iv);
  blowfish_cbc_encrypt(&key->key, buf, len, iv);
}

void virus_decripta_buffer(void* buf, int len, vku32 b, const virus_chave* key) {
  vku8 iv[8];
  make_iv(b, iv);
  blowfish_cbc_decrypt(&key->key, buf, len, iv);
}

vku32 virus_next_n(vku32 n) {
  const vku32 next = n + 1;
  // 0xFFFFFFFE is followed by 1. Both ends must step alike, or virus_recebe_header refuses the
  // packet.
  return next == 0xFFFFFFFFu ? 1 : next;
}

int virus_envia_pacote(virus_sess* s, virus_packet* p) {
  virus_header& h = p->h;
  const vku32 data = h.tam_pack;
  if (data > static_cast<vku32>(VIRUS_MAX_DATA)) return 1;
  // The number is used up even if the send then fails.
  s->ne = virus_next_n(s->ne);
  h.n = s->ne;
  // The outer remainder turns 8 into 0 for data already in whole blocks: 68 bytes get 4 of
  // padding, 64 get none.
  h.tam_pad = static_cast<vku16>((8 - data % 8) % 8);
  h.tam_pack = data + h.tam_pad + kHeaderLen;
  const size_t total = h.tam_pack;
  std::memset(h.md5, 0, sizeof h.md5);
  std::memset(h.nop, 0, sizeof h.nop);
  // Must come after the lengths are final and before the byte order changes, since the receiver
  // checks the header in host order.
  packet_mac(p, total, &s->chave, h.md5);
  std::memcpy(h.nop, h.md5, sizeof h.nop);
  h.n = htonl(h.n);
  h.operacao = htons(h.operacao);
  h.status = htons(h.status);
  h.tam_pack = htonl(h.tam_pack);
  h.tam_pad = htons(h.tam_pad);
  // The header is encrypted apart with a fixed vector, because the receiver can't know the
  // packet's number until it has decrypted it. The data can then use that number.
  virus_encripta_buffer(&h, kHeaderLen, 0, &s->chave);
  if (total > static_cast<size_t>(kHeaderLen))
    virus_encripta_buffer(p->data, static_cast<int>(total) - kHeaderLen, htonl(s->ne), &s->chave);
  return fwtd_send_timeout(s->s, p, total, VIRUS_WAIT_MS, 0) == SocketNoError ? 0 : 1;
}

int virus_recebe_header(virus_sess* s, virus_packet* p, int* len, int max) {
  *len = 0;
  virus_header& h = p->h;
  if (fwtd_recv_timeout(s->s, &h, kHeaderLen, VIRUS_WAIT_MS, 0) != SocketNoError) return 1;
  virus_decripta_buffer(&h, kHeaderLen, 0, &s->chave);
  const vku32 n = ntohl(h.n);
  // Only the direct successor is accepted, so a repeated or skipped packet fails here, as does,
  // almost surely, a header decrypted with the wrong key.
  if (n != virus_next_n(s->nr)) return 1;
  // The counter moves before the lengths are checked, so a result of 2 leaves it advanced.
  s->nr = n;
  h.n = n;
  h.operacao = ntohs(h.operacao);
  h.status = ntohs(h.status);
  h.tam_pack = ntohl(h.tam_pack);
  h.tam_pad = ntohs(h.tam_pad);
  // Refused before anything is read: these lengths come from the network
  // and no checksum has been seen yet.
  if (!sane_lengths(h)) return 2;
  const int data = static_cast<int>(h.tam_pack) - kHeaderLen;
  // The limit is compared with the data including its padding.
  if (max > 0 && data > max) return 2;
  *len = data;
  return 0;
}

int virus_recebe_pacote(virus_sess* s, virus_packet* p) {
  virus_header& h = p->h;
  if (!sane_lengths(h)) return 2;
  const size_t total = h.tam_pack;
  const int data = static_cast<int>(total) - kHeaderLen;
  if (data > 0) {
    if (fwtd_recv_timeout(s->s, p->data, static_cast<size_t>(data), VIRUS_WAIT_MS, 0) != SocketNoError) return 1;
    // Relies on nr still being the number that virus_recebe_header took from this packet.
    virus_decripta_buffer(p->data, data, htonl(s->nr), &s->chave);
  }
  vku8 got[16];
  std::memcpy(got, h.md5, sizeof got);
  // The sender computed the checksum with these fields zero, so the received value is set aside
  // and put back afterwards.
  std::memset(h.md5, 0, sizeof h.md5);
  std::memset(h.nop, 0, sizeof h.nop);
  vku8 want[16];
  packet_mac(p, total, &s->chave, want);
  std::memcpy(h.md5, got, sizeof got);
  if (std::memcmp(got, want, sizeof got) != 0) return 2;
  // Drops header and padding: 40 on the wire with 5 of padding leaves 3. The length check keeps
  // this from going below zero.
  h.tam_pack = static_cast<vku32>(data - h.tam_pad);
  return 0;
}

int virus_monta_abertura(virus_sess* s, const char* password, vku8 out[VIRUS_OPENING_LEN]) {
  // Split into 4 bytes for the starting number, 16 for the session key and 4 of filler.
  vku8 rnd[24];
  if (fw_gera_random(sizeof rnd, rnd) != 0) return -1;
  vku32 n;
  std::memcpy(&n, rnd, sizeof n);
  virus_header_key km;
  km.n = htonl(n);
  std::memcpy(km.chave, rnd + 4, sizeof km.chave);
  std::memcpy(km.nop, rnd + 20, sizeof km.nop);
  virus_chave pk;
  virus_gera_chave(password, &pk);
  virus_encripta_buffer(&km, sizeof km, 0, &pk);
  virus_chave sk;
  // Derived from the random bytes, because the copy in km is already encrypted under the password
  // key.
  virus_separa_chave(rnd + 4, &sk);
  virus_seta_chave(s, &sk);
  virus_seta_n(s, n);
  virus_file f;
  file_description(&f);
  virus_encripta_buffer(&f, sizeof f, htonl(n), &sk);
  std::memcpy(out, &km, sizeof km);
  std::memcpy(out + sizeof km, &f, sizeof f);
  vk_wipe(rnd, sizeof rnd);
  vk_wipe(&pk, sizeof pk);
  vk_wipe(&sk, sizeof sk);
  return 0;
}

int virus_le_abertura(virus_sess* s, const char* password, const vku8 in[VIRUS_OPENING_LEN]) {
  virus_header_key km;
  virus_file f;
  std::memcpy(&km, in, sizeof km);
  std::memcpy(&f, in + sizeof km, sizeof f);
  virus_chave pk;
  virus_gera_chave(password, &pk);
  virus_decripta_buffer(&km, sizeof km, 0, &pk);
  vk_wipe(&pk, sizeof pk);
  const vku32 n = ntohl(km.n);
  virus_chave sk;
  // Needs km decrypted, and must run before the wipe that follows.
  virus_separa_chave(km.chave, &sk);
  vk_wipe(&km, sizeof km);
  virus_decripta_buffer(&f, sizeof f, htonl(n), &sk);
  vku8 got[16];
  std::memcpy(got, f.md5, sizeof got);
  std::memset(f.md5, 0, sizeof f.md5);
  vku8 want[16];
  md5_of({{&f, sizeof f}}, want);
  int rc = -1;
  // The session is changed only once the checksum holds, so a wrong password leaves its key and
  // numbers as they were.
  if (std::memcmp(got, want, sizeof got) == 0) {
    virus_seta_chave(s, &sk);
    virus_seta_n(s, n);
    rc = 0;
  }
  vk_wipe(&sk, sizeof sk);
  return rc;
}
