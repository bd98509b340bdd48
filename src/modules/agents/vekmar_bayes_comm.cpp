/*
 * Builds the agent's request packets and checks its answers. A request builder lays its record
 * into p->data and hands over to bayes_comm_preenche_header, which numbers the packet and puts
 * keyed MD4 sums on header and data. For an answer, bayes_comm_valida_header runs first, since it
 * yields the length that bayes_comm_valida_dados needs. The bayes_comm_key is the state they
 * share: its vkey and both counters must be set before the first packet, and packets must go out
 * in the order they were built, because building one uses up a number.
 */
#include "modules/agents/vekmar_bayes_comm.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/crypto/wipe.h"

namespace {

// MD4 lives in OpenSSL's legacy provider.  It is fetched once from a library
// context of our own that loads it, so the default context that the rest of
// the process uses keeps only the algorithms it chose.
const EVP_MD* md4_method() {
  // Runs once, on the first digest. A failure is kept as well: the null result stays for the life
  // of the process and every later digest gives -1.
  static const EVP_MD* md = []() -> const EVP_MD* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    // Once a provider is loaded by hand, OpenSSL no longer adds the default one to that context by
    // itself, so both are named.
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr)
      return nullptr;  // the context stays for the process's life either way
    return EVP_MD_fetch(ctx, "MD4", nullptr);
  }();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One piece of input of a digest.
struct Piece {
  const void* p;
  size_t n;
};

int md4_of(std::initializer_list<Piece> pieces, vku8 out[16]) {
  // Zeroed before anything can fail, so a caller that ignores the -1 finds zeros and not old
  // bytes.
  std::memset(out, 0, 16);
  const EVP_MD* md = md4_method();
  if (md == nullptr) return -1;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  if (c == nullptr || EVP_DigestInit_ex(c.get(), md, nullptr) != 1) return -1;
  // Empty pieces are skipped, so a null pointer with length 0, as for a missing secret, never
  // reaches OpenSSL.
  for (const Piece& x : pieces)
    if (x.n > 0 && EVP_DigestUpdate(c.get(), x.p, x.n) != 1) return -1;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c.get(), out, &len) != 1 || len != 16) {
    std::memset(out, 0, 16);
    return -1;
  }
  return 0;
}

// MD4(vkey, data, vkey).
int keyed_md4(const bayes_comm_key* key, const void* data, size_t len, vku8 out[16]) {
  return md4_of({{key->vkey, 16}, {data, len}, {key->vkey, 16}}, out);
}

// The header checksum: over the 48 bytes with both checksum fields zero.
int header_md4(const bayes_comm_header* h, const bayes_comm_key* key, vku8 out[16]) {
  // Works on a copy: a received header keeps its sums for the comparison, and a reused packet's
  // old sums do not enter the new ones.
  bayes_comm_header z = *h;
  std::memset(z.md4, 0, sizeof z.md4);
  std::memset(z.md4_hdr, 0, sizeof z.md4_hdr);
  return keyed_md4(key, &z, sizeof z, out);
}

// A base name into its 128-byte field: at most 127 characters, the rest zero.
void set_name(char* field, size_t cap, const char* src) {
  std::memset(field, 0, cap);
  if (src == nullptr) return;
  // The last byte stays zero as the terminator. Message identifiers pass through here too, and
  // their 32-byte field keeps 31 characters.
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(field, src, n);
}

// The packet is the 48-byte header alone. Its data sum is still filled in, as MD4(vkey, vkey).
int no_data(bayes_comm_packet* p, bayes_comm_key* key, vku16 op, vku32 context) {
  return bayes_comm_preenche_header(p, key, op, 0, 0, context);
}

// The name field is sent whole whatever the name's length, so these packets are 48 + 128 = 176
// bytes.
int base_request(bayes_comm_packet* p, bayes_comm_key* key, vku16 op, const char* base_name) {
  bayes_comm_base b;
  set_name(b.base_name, sizeof b.base_name, base_name);
  std::memcpy(p->data, &b, sizeof b);
  return bayes_comm_preenche_header(p, key, op, sizeof b, 0, 0);
}

}  // namespace

int bayes_comm_md4(const void* data, size_t len, vku8 out[16]) { return md4_of({{data, len}}, out); }

// Sets only vkey; the counters come from bayes_comm_init_n. A null secret counts as an empty one,
// and on failure vkey is left zero.
int bayes_comm_gera_chave(const char* secret, const vku8 chave[16], bayes_comm_key* key) {
  const vku8 c1 = BAYES_KEY_CONST_1;
  const vku8 c2 = BAYES_KEY_CONST_2;
  const size_t slen = secret == nullptr ? 0 : std::strlen(secret);
  return md4_of({{&c1, 1}, {secret, slen}, {&c2, 1}, {chave, 16}, {&c1, 1}}, key->vkey);
}

void bayes_comm_init_n(bayes_comm_key* key, vku32 n) { key->ne = key->nr = n; }

int bayes_comm_preenche_header(bayes_comm_packet* p, bayes_comm_key* key, vku16 op, int tam, vku32 status,
                               vku32 context) {
  // Tested before any field is written, so a refused length leaves the header as it was.
  if (tam < 0 || tam > BAYES_MAX_DATA) return -1;
  bayes_comm_header& h = p->h;
  h.n = htonl(key->ne);
  h.operacao = htons(op);
  // From here `tam_pack` is in network order, while the line functions keep it in host order: 5
  // bytes would read back as 1280 on a little-endian host. A reused packet therefore needs
  // bayes_comm_init_line before new lines are added.
  h.tam_pack = htons(static_cast<vku16>(tam));
  h.status = htonl(status);
  h.context = htonl(context);
  vku8 sum[16];
  if (header_md4(&h, key, sum) != 0) return -1;
  std::memcpy(h.md4_hdr, sum, 16);
  if (keyed_md4(key, p->data, static_cast<size_t>(tam), sum) != 0) return -1;
  std::memcpy(h.md4, sum, 16);
  // Advanced last, once both sums exist, so a failed build leaves no gap in the numbers the agent
  // expects.
  ++key->ne;
  return static_cast<int>(sizeof h) + tam;
}

int bayes_comm_valida_header(const bayes_comm_header* h, bayes_comm_key* key, vku16* op, int* tam, vku32* status,
                             vku32* context) {
  vku8 sum[16];
  // The checksum is tested before the number and before the outputs are written, so fields of a
  // header with a wrong sum never reach the caller.
  if (header_md4(h, key, sum) != 0 || std::memcmp(sum, h->md4_hdr, 16) != 0) return -1;
  if (ntohl(h->n) != key->nr) return -1;
  // The number is taken here, even if the data later fails its own check. The length comes out as
  // sent, up to 65535, and the caller must compare it with BAYES_MAX_DATA before reading the data
  // into a packet.
  ++key->nr;
  *op = ntohs(h->operacao);
  *tam = ntohs(h->tam_pack);
  *status = ntohl(h->status);
  *context = ntohl(h->context);
  return 0;
}

int bayes_comm_valida_dados(const bayes_comm_header* h, const vku8* data, int tam, const bayes_comm_key* key) {
  if (tam < 0 || tam > BAYES_MAX_DATA) return -1;
  vku8 sum[16];
  if (keyed_md4(key, data, static_cast<size_t>(tam), sum) != 0) return -1;
  return std::memcmp(sum, h->md4, 16) == 0 ? 0 : -1;
}

int bayes_comm_gera_get_context(bayes_comm_packet* p, bayes_comm_key* key) {
  return no_data(p, key, BAYES_OP_GET_CONTEXT, 0);
}

int bayes_comm_gera_free_context(bayes_comm_packet* p, bayes_comm_key* key, vku32 context) {
  return no_data(p, key, BAYES_OP_FREE_CONTEXT, context);
}

int bayes_comm_gera_class_new(bayes_comm_packet* p, bayes_comm_key* key, vku32 context, vku32 save, vku32 long_queue,
                              const char* base_name) {
  bayes_comm_class_new r;
  r.save = htonl(save);
  r.long_queue = htonl(long_queue);
  set_name(r.base_name, sizeof r.base_name, base_name);
  std::memcpy(p->data, &r, sizeof r);
  return bayes_comm_preenche_header(p, key, BAYES_OP_CLASS_NEW, sizeof r, 0, context);
}

// Closes the list with an empty string. The lines "ab" and "c" take 3 + 2 = 5 bytes, the closing
// zero goes to offset 5 and 6 data bytes are sent. The same packet cannot be built twice from its
// lines, because the first build converts `tam_pack`.
int bayes_comm_gera_data(bayes_comm_packet* p, bayes_comm_key* key, vku16 op, vku32 context) {
  const int used = p->h.tam_pack;
  // At 4095 bytes of lines the closing zero still fits, in the last byte of the data.
  if (used < 0 || used > BAYES_MAX_LINES) return -1;
  p->data[used] = 0;
  return bayes_comm_preenche_header(p, key, op, used + 1, 0, context);
}

int bayes_comm_gera_class_end(bayes_comm_packet* p, bayes_comm_key* key, vku32 context) {
  return no_data(p, key, BAYES_OP_CLASS_END, context);
}

int bayes_comm_gera_train_new(bayes_comm_packet* p, bayes_comm_key* key, vku32 context, int spam,
                              const char* base_name) {
  bayes_comm_train_new r;
  // Sent unconverted and as given, whereas bayes_comm_gera_train_id reduces its `spam` to one flag
  // bit.
  r.spam = static_cast<vku32>(spam);
  set_name(r.base_name, sizeof r.base_name, base_name);
  std::memcpy(p->data, &r, sizeof r);
  return bayes_comm_preenche_header(p, key, BAYES_OP_TRAIN_NEW, sizeof r, 0, context);
}

int bayes_comm_gera_train_end(bayes_comm_packet* p, bayes_comm_key* key, vku32 context) {
  return no_data(p, key, BAYES_OP_TRAIN_END, context);
}

int bayes_comm_gera_train_id(bayes_comm_packet* p, bayes_comm_key* key, vku32 context, int spam, int reserved,
                             const char* msg_id, const char* base_name) {
  bayes_comm_train_id r;
  set_name(r.msg_id, sizeof r.msg_id, msg_id);
  r.flags = (spam != 0 ? BAYES_TRAIN_SPAM : 0) | (reserved != 0 ? BAYES_TRAIN_RESERVED : 0);
  set_name(r.base_name, sizeof r.base_name, base_name);
  std::memcpy(p->data, &r, sizeof r);
  return bayes_comm_preenche_header(p, key, BAYES_OP_TRAIN_ID, sizeof r, 0, context);
}

int bayes_comm_gera_calc_base(bayes_comm_packet* p, bayes_comm_key* key, const char* base_name) {
  return base_request(p, key, BAYES_OP_CALC_BASE, base_name);
}

int bayes_comm_gera_del_base(bayes_comm_packet* p, bayes_comm_key* key, const char* base_name) {
  return base_request(p, key, BAYES_OP_DEL_BASE, base_name);
}

int bayes_comm_gera_ping(bayes_comm_packet* p, bayes_comm_key* key) { return no_data(p, key, BAYES_OP_PING, 0); }

// The greeting is summed and numbered like other requests, so the key must be derived and the
// counters set first. The packet is 48 + 8 = 56 bytes.
int bayes_comm_gera_greeting(bayes_comm_packet* p, bayes_comm_key* key) {
  const bayes_comm_greeting g = {1, 0, 1, {0, 0, 0, 0, 0}};
  std::memcpy(p->data, &g, sizeof g);
  return bayes_comm_preenche_header(p, key, BAYES_OP_GREETING, sizeof g, 0, 0);
}

void bayes_comm_init_line(bayes_comm_packet* p) { p->h.tam_pack = 0; }

int bayes_comm_add_line(bayes_comm_packet* p, const char* line) {
  const size_t used = p->h.tam_pack;
  const size_t len = std::strlen(line);
  // The first test keeps the subtraction from wrapping below zero. With 4090 bytes used there is
  // room for 5: a line of 4 characters and its zero fits, one of 5 characters is refused.
  if (used > static_cast<size_t>(BAYES_MAX_LINES) || len + 1 > static_cast<size_t>(BAYES_MAX_LINES) - used) return -1;
  std::memcpy(p->data + used, line, len + 1);
  p->h.tam_pack = static_cast<vku16>(used + len + 1);
  return 0;
}

// Reads the 48-byte record without looking at the header, so the caller must already have received
// and checked an answer of that size.
void bayes_comm_get_class(const bayes_comm_packet* p, double* score, char msg_id[BAYES_MSG_ID_SIZE]) {
  bayes_comm_class_end r;
  std::memcpy(&r, p->data, sizeof r);
  char text[sizeof r.classif];
  // The score may fill its 16 bytes with no zero, so strtod gets a terminated copy.
  const size_t n = strnlen(r.classif, sizeof text - 1);
  std::memcpy(text, r.classif, n);
  text[n] = '\0';
  *score = std::strtod(text, nullptr);
  const size_t m = strnlen(r.msg_id, BAYES_MSG_ID_SIZE - 1);
  std::memcpy(msg_id, r.msg_id, m);
  std::memset(msg_id + m, 0, BAYES_MSG_ID_SIZE - m);
}

// The texts stand in the order of BayesOperation, whose codes start at 1: code 13 reads entry 12.
// A new operation needs its text at the matching place.
const char* bayes_comm_operation_string(int op) {
  static const char* const kTexts[] = {
      "Request context",           "Free context",         "Classify new message", "Classify message data",
      "Classify message finalize", "Train new message",    "Train message data",   "Train message finalize",
      "Train new message by ID",   "Recalculate database", "Delete database",      "Ping",
      "Client greeting",
  };
  if (op < 1 || op > static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "Unknown operation";
  return kTexts[op - 1];
}
