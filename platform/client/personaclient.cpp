/*
 * Plays the client side of a UDP login protocol: it frames datagrams under an MD5, fetches the
 * server's RSA key, builds encrypted logins and checks session and control replies. The payload
 * builders only return bytes; send adds the header, and receive returns replies whose header
 * digest matched, for open_session_reply or read_control_reply to interpret. fetch_key has to
 * succeed before session_payload can produce anything. The PersonaLogin used for a request is
 * needed again to open its reply, because the key, the IV and the expected digest all come from
 * it.
 */
#include "client/personaclient.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

// The protocol's bytes as this client reads them (offsets into records).
namespace {

constexpr size_t kHdr = 24;  // versao, type, 2 unused, ip_dst, md5[16]
constexpr size_t kHdrMd5 = 8;
constexpr size_t kBlock = 128;    // the RSA block
constexpr size_t kBlockMd5 = 20;  // its own digest
constexpr size_t kCert = 272;     // e, n, md5
constexpr size_t kSec = 520;
// Offsets in the decrypted session reply. The digest at 19 covers the reply itself, while the one
// at 2 ties it to the login block that was sent.
constexpr size_t kRespMd5Md5 = 2, kRespOk = 18, kRespMd5 = 19, kRespNome = 72, kRespUserNum = 136;

std::vector<vku8> md5_of(const std::vector<vku8>& data) {
  std::vector<vku8> out(16);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) out.assign(16, 0);
  return out;
}

// MD5 of `data` with the 16 bytes at `at` taken as zero.
std::vector<vku8> md5_zeroed(std::vector<vku8> data, size_t at) {
  // The vector is taken by value, so the caller's bytes keep their digest. It must hold at least
  // at + 16 bytes, which callers ensure by checking lengths first.
  std::fill(data.begin() + at, data.begin() + at + 16, 0);
  return md5_of(data);
}

void put_be32(std::vector<vku8>* v, vku32 x) {
  // Most significant byte first: 0x01020304 is appended as 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<vku8>(x >> s));
}

void put_be16(std::vector<vku8>* v, vku16 x) {
  v->push_back(static_cast<vku8>(x >> 8));
  v->push_back(static_cast<vku8>(x));
}

void put_raw32(std::vector<vku8>* v, vku32 x) {
  // Copies the bytes in memory order, for values such as addresses that are already held as they
  // travel; shifting them out would reverse them on a little-endian machine.
  const auto* p = reinterpret_cast<const vku8*>(&x);
  v->insert(v->end(), p, p + 4);
}

bool is_many_control(vku8 tipo) { return tipo == 15 || tipo == 16; }

// The fields of a control record up to its digest, as they travel.
std::vector<vku8> control_fields(vku8 tipo, const PersonaControl& c) {
  std::vector<vku8> f;
  put_raw32(&f, c.ip_src);
  put_be32(&f, c.seq);
  // Only types 15 and 16 carry the user number, so the fields take 14 bytes for those and 10 for
  // the others.
  if (is_many_control(tipo)) put_raw32(&f, c.user_num);
  put_be16(&f, c.status);
  return f;
}

// MD5 over MD5 of the secret and `fields`.
std::vector<vku8> keyed_md5(const vku8 secret[16], const std::vector<vku8>& fields) {
  std::vector<vku8> all = md5_of(std::vector<vku8>(secret, secret + 16));
  all.insert(all.end(), fields.begin(), fields.end());
  return md5_of(all);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Blowfish-CBC over whole blocks, no padding: true when every byte went through.
bool bf_cbc(void* cipher, const vku8 key[16], const vku8 iv[8], bool enc, vku8* data, size_t len) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int out = 0, fin = 0;
  // The spare block is room for the cipher's output. data is overwritten only after every step
  // succeeded, and with padding off a length that is not a multiple of 8 fails.
  std::vector<vku8> buf(len + 8);
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), static_cast<EVP_CIPHER*>(cipher), key, iv, enc ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), buf.data(), &out, data, static_cast<int>(len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), buf.data() + out, &fin) != 1 || static_cast<size_t>(out + fin) != len)
    return false;
  std::copy(buf.begin(), buf.begin() + len, data);
  return true;
}

}  // namespace

int persona_parse_reply(const vku8* data, size_t len, PersonaReply* out) {
  *out = PersonaReply{};
  if (data == nullptr || len < kHdr) return -1;
  std::vector<vku8> all(data, data + len);
  // The digest covers header and payload with its own 16 bytes as zero, the same rule send
  // follows. A failed parse leaves *out in its default state.
  if (md5_zeroed(all, kHdrMd5) != std::vector<vku8>(data + kHdrMd5, data + kHdrMd5 + 16)) return -1;
  out->versao = data[0];
  out->tipo = data[1];
  std::memcpy(&out->ip_dst, data + 4, 4);
  out->payload.assign(data + kHdr, data + len);
  return 0;
}

PersonaClient::PersonaClient(const sockaddr_in& server, vku32 ip_dst, vku8 versao)
    : server_(server), ip_dst_(ip_dst), versao_(versao) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A private library context keeps the legacy provider, which holds Blowfish, out of the
  // process-wide one. The default provider is loaded by name because an explicit load turns off
  // its automatic loading.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  libctx_ = lib;
  if (lib == nullptr) return;
  legacy_ = OSSL_PROVIDER_load(lib, "legacy");
  default_ = OSSL_PROVIDER_load(lib, "default");
  if (legacy_ != nullptr && default_ != nullptr) bf_ = EVP_CIPHER_fetch(lib, "BF-CBC", nullptr);
}

PersonaClient::~PersonaClient() {
  if (fd_ >= 0) close(fd_);
  // Released in reverse order of dependence: the cipher, then the providers, then the context they
  // were loaded into.
  EVP_CIPHER_free(static_cast<EVP_CIPHER*>(bf_));
  if (legacy_ != nullptr) OSSL_PROVIDER_unload(static_cast<OSSL_PROVIDER*>(legacy_));
  if (default_ != nullptr) OSSL_PROVIDER_unload(static_cast<OSSL_PROVIDER*>(default_));
  OSSL_LIB_CTX_free(static_cast<OSSL_LIB_CTX*>(libctx_));
}

sockaddr_in PersonaClient::local() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // Until bind_local or a first send gives the socket a port, the port here is 0; a failed call
  // also leaves the address zeroed.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  return a;
}

int PersonaClient::bind_local(const sockaddr_in& a) {
  return bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int PersonaClient::send_bytes(const std::vector<vku8>& dgram) {
  ssize_t r = sendto(fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  return r == static_cast<ssize_t>(dgram.size()) ? 0 : -1;
}

int PersonaClient::send(vku8 tipo, const std::vector<vku8>& payload) {
  std::vector<vku8> d(kHdr, 0);
  d[0] = versao_;
  d[1] = tipo;
  std::memcpy(d.data() + 4, &ip_dst_, 4);
  d.insert(d.end(), payload.begin(), payload.end());
  // Must come after the payload is appended and while the digest field is still zero, since the
  // sum covers both.
  std::vector<vku8> sum = md5_of(d);
  std::copy(sum.begin(), sum.end(), d.begin() + kHdrMd5);
  return send_bytes(d);
}

int PersonaClient::receive(PersonaReply* out, int timeout_ms) {
  std::vector<vku8> buf(65536);
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    // Datagrams that fail to parse are skipped and the wait starts again, so timeout_ms bounds
    // each wait and not the whole call.
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return -1;
    if (persona_parse_reply(buf.data(), static_cast<size_t>(n), out) == 0) return 0;
  }
}

int PersonaClient::fetch_key(int timeout_ms) {
  PersonaReply r;
  if (send(1, {}) != 0 || receive(&r, timeout_ms) != 0) return -1;
  // The payload is the exponent at 0, the modulus at 128 and, at 256, a digest of its own besides
  // the header's.
  if (r.tipo != 2 || r.payload.size() != kCert) return -1;
  if (md5_zeroed(r.payload, 256) != std::vector<vku8>(r.payload.begin() + 256, r.payload.end())) return -1;
  std::vector<vku8> e(r.payload.begin(), r.payload.begin() + 128);
  std::vector<vku8> want_e(128, 0);
  want_e[0] = 0x01;
  want_e[2] = 0x01;  // 65537, little-endian
  if (e != want_e) return -1;
  // The key is stored only after every check, so a failed fetch keeps an earlier one.
  e_le_ = e;
  n_le_.assign(r.payload.begin() + 128, r.payload.begin() + 256);
  return 0;
}

std::vector<vku8> PersonaClient::login_block(const PersonaLogin& login) {
  std::vector<vku8> b(kBlock, 0);
  std::memcpy(b.data(), &login.ip_src, 4);
  std::memcpy(b.data() + 4, login.key, 16);
  std::memcpy(b.data() + 36, login.iv, 4);
  // The limits keep a zero after each text: the user name fills at most bytes 40 to 101 and the
  // password 103 to 124. Byte 127 also stays zero; it is the most significant byte of the
  // little-endian number encrypt_block makes, which keeps that number below a modulus whose top
  // byte is not zero.
  std::memcpy(b.data() + 40, login.user.data(), std::min<size_t>(login.user.size(), 62));
  std::memcpy(b.data() + 103, login.password.data(), std::min<size_t>(login.password.size(), 22));
  b[126] = login.method;
  std::vector<vku8> sum = md5_of(b);  // its digest field is still zero
  std::copy(sum.begin(), sum.end(), b.begin() + kBlockMd5);
  return b;
}

std::vector<vku8> PersonaClient::relayed_block(const PersonaLogin& login, const std::string& host_password) {
  std::vector<vku8> b = login_block(login);
  // login_block has already filled the digest field, so it is cleared before the new sum, which
  // has the host password both before and after the block.
  std::fill(b.begin() + kBlockMd5, b.begin() + kBlockMd5 + 16, 0);
  std::vector<vku8> keyed(host_password.begin(), host_password.end());
  keyed.insert(keyed.end(), b.begin(), b.end());
  keyed.insert(keyed.end(), host_password.begin(), host_password.end());
  std::vector<vku8> sum = md5_of(keyed);
  std::copy(sum.begin(), sum.end(), b.begin() + kBlockMd5);
  return b;
}

std::vector<vku8> PersonaClient::encrypt_block(const std::vector<vku8>& plain) const {
  // The modulus has 128 bytes only after a successful fetch_key; without it the result is empty.
  if (n_le_.size() != 128 || plain.size() != kBlock) return {};
  BIGNUM* n = BN_lebin2bn(n_le_.data(), 128, nullptr);
  BIGNUM* e = BN_lebin2bn(e_le_.data(), 128, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* mk = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* enc = nullptr;
  std::vector<vku8> out;
  if (n != nullptr && e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && mk != nullptr && EVP_PKEY_fromdata_init(mk) == 1 &&
      EVP_PKEY_fromdata(mk, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
      (enc = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) != nullptr && EVP_PKEY_encrypt_init(enc) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(enc, RSA_NO_PADDING) == 1) {
    // OpenSSL takes and returns big-endian numbers while the protocol sends little-endian ones, so
    // the block is reversed on the way in and the result on the way out. Without padding the input
    // must be exactly as long as the modulus.
    std::vector<vku8> be(plain.rbegin(), plain.rend());
    std::vector<vku8> c(128);
    size_t clen = c.size();
    if (EVP_PKEY_encrypt(enc, c.data(), &clen, be.data(), be.size()) == 1 && clen == 128)
      out.assign(c.rbegin(), c.rend());
  }
  // These calls accept null, so a chain that stopped at any step is cleaned up here too.
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(mk);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  return out;
}

std::vector<vku8> PersonaClient::session_payload(vku8 tipo, const PersonaLogin& login, bool many,
                                                 const PersonaSecurity& sec) const {
  std::vector<vku8> p = encrypt_block(login_block(login));
  // Only type 20 carries the security section; for other types the RSA block is the whole payload.
  if (p.empty() || tipo != 20) return p;
  std::vector<vku8> s;
  const size_t count = std::min<size_t>(sec.items.size(), 50);
  s.push_back(static_cast<vku8>(count >> 8));
  s.push_back(static_cast<vku8>(count));
  s.resize(4, 0);
  // All 50 slots are written, the unused ones as zeros, so the section has a fixed size: 4 + 50 *
  // 8 + 100 + 16 = 520 bytes, which is 65 whole cipher blocks. Items past the fiftieth are
  // dropped.
  for (size_t i = 0; i < 50; ++i) {
    put_be32(&s, i < count ? sec.items[i].first : 0);
    put_be32(&s, i < count ? sec.items[i].second : 0);
  }
  std::vector<vku8> text(100, 0);
  std::memcpy(text.data(), sec.platform_text.data(), std::min<size_t>(sec.platform_text.size(), 99));
  s.insert(s.end(), text.begin(), text.end());
  put_be32(&s, sec.platform);
  put_be32(&s, 0);
  put_be32(&s, static_cast<vku32>(sec.os_ver >> 32));
  put_be32(&s, static_cast<vku32>(sec.os_ver));
  const vku8 zero_iv[8] = {};
  if (s.size() != kSec || !bf_cbc(bf_, login.key, zero_iv, true, s.data(), s.size())) return {};
  p.insert(p.end(), s.begin(), s.end());
  // The flag and four zero bytes follow in clear, making the payload 128 + 520 + 8 = 656 bytes.
  put_be32(&p, many ? 1 : 0);
  p.resize(p.size() + 4, 0);
  return p;
}

int PersonaClient::open_session_reply(const PersonaReply& reply, const PersonaLogin& login, bool many,
                                      PersonaSession* out) const {
  *out = PersonaSession{};
  const bool secureid = reply.tipo == 8;
  // From version 2 on the length is 556 whatever many says. Only the 40-byte form grows for type
  // 8, to 72 bytes on the wire; the extra 32 are neither decrypted nor covered by the digest.
  const size_t digest_len = versao_ >= 2 ? 556 : many ? 148 : 40;
  const size_t wire = digest_len == 40 && secureid ? 72 : digest_len;
  if (reply.payload.size() != wire) return -1;
  std::vector<vku8> plain = reply.payload;
  vku8 iv[8];
  for (int i = 0; i < 4; ++i) {
    iv[i] = login.iv[i];
    // The second half of the IV is the complement of the first: 0x0f in byte 0 gives 0xf0 in byte
    // 4.
    iv[i + 4] = static_cast<vku8>(~login.iv[i]);
  }
  // Only whole 8-byte blocks are encrypted: of 556 bytes the first 552 are decrypted and the last
  // 4 are taken as they came.
  if (!bf_cbc(bf_, login.key, iv, false, plain.data(), digest_len - digest_len % 8)) return -1;
  std::vector<vku8> head(plain.begin(), plain.begin() + digest_len);
  if (md5_zeroed(head, kRespMd5) != std::vector<vku8>(head.begin() + kRespMd5, head.begin() + kRespMd5 + 16)) return -1;
  std::vector<vku8> block = login_block(login);
  // The reply must hold the MD5 of the login block's digest, so one that answers a different login
  // is refused even if its own digest is right.
  std::vector<vku8> bound = md5_of(std::vector<vku8>(block.begin() + kBlockMd5, block.begin() + kBlockMd5 + 16));
  if (!std::equal(bound.begin(), bound.end(), head.begin() + kRespMd5Md5)) return -1;
  out->digest_len = digest_len;
  out->time_ping = static_cast<vku16>(plain[0] << 8 | plain[1]);
  out->sessao_ok = plain[kRespOk];
  // The 40-byte form ends before the name and the user number, which then keep their defaults.
  if (digest_len > kRespNome) {
    const char* nome = reinterpret_cast<const char*>(plain.data() + kRespNome);
    out->nome.assign(nome, strnlen(nome, 63));
  }
  if (digest_len >= kRespUserNum + 4) std::memcpy(&out->user_num, plain.data() + kRespUserNum, 4);
  out->plain = std::move(plain);
  return 0;
}

std::vector<vku8> PersonaClient::control_payload(vku8 tipo, const vku8 secret[16], const PersonaControl& c) {
  std::vector<vku8> f = control_fields(tipo, c);
  std::vector<vku8> signed_part = f;
  // The type is signed but not repeated in the payload, as it travels in the header; sending the
  // record under another type breaks the digest.
  signed_part.push_back(tipo);
  std::vector<vku8> sum = keyed_md5(secret, signed_part);
  f.insert(f.end(), sum.begin(), sum.end());
  f.resize(f.size() + 2, 0);  // both records end with two bytes of alignment
  return f;
}

std::vector<vku8> PersonaClient::port_payload(const vku8 secret[16], const PersonaControl& c, vku16 port,
                                              vku8 protocol) {
  std::vector<vku8> f;
  put_raw32(&f, c.ip_src);
  put_be32(&f, c.seq);
  put_raw32(&f, c.user_num);
  put_be16(&f, port);
  f.push_back(protocol);
  f.push_back(0);
  // Here the sum covers the 16 field bytes including the zero after the protocol, and unlike
  // control_payload it leaves the type out.
  std::vector<vku8> sum = keyed_md5(secret, f);
  f.insert(f.end(), sum.begin(), sum.end());
  return f;
}

int PersonaClient::read_control_reply(const PersonaReply& r, vku8 tipo, const vku8 secret[16], PersonaControl* out) {
  *out = PersonaControl{};
  const bool many = is_many_control(tipo);
  const size_t fields = many ? 14 : 10;
  // tipo is 15 or 16 for a reply of type 17, and another type for a reply of type 7.
  if (r.tipo != (many ? 17 : 7) || r.payload.size() != fields + 16 + 2) return -1;
  const vku8* p = r.payload.data();
  std::memcpy(&out->ip_src, p, 4);
  out->seq = static_cast<vku32>(p[4]) << 24 | static_cast<vku32>(p[5]) << 16 | static_cast<vku32>(p[6]) << 8 | p[7];
  if (many) std::memcpy(&out->user_num, p + 8, 4);
  // The status is the last field, at offset 12 with a user number and at 8 without.
  out->status = static_cast<vku16>(p[fields - 2] << 8 | p[fields - 1]);
  std::vector<vku8> signed_part(p, p + fields);
  signed_part.push_back(tipo);
  const std::vector<vku8> sum = keyed_md5(secret, signed_part);
  // A digest mismatch returns 1 with *out already filled, so the caller can tell it from a reply
  // of the wrong type or size, which returns -1.
  return std::equal(sum.begin(), sum.end(), p + fields) ? 0 : 1;
}
