// Series of datagrams on UDP port 1022 through the main loop's dispatch to
// the real handlers (reqrig.h): the public key, the session requests (each
// run to its end by the request handler), keep-alives, logouts, port
// bindings and smart-card challenges, from two clients (127.0.0.1 and
// 127.0.0.2) that hold the daemon's public key.  The table starts empty for
// each input; fwverifyd knows alice and bob (password "pw", profile P1) and
// ghost (password "pw", a profile that does not exist).
//
// Each datagram takes 3 + n input bytes: the kind (byte 0 modulo 14: the
// types 1, 3, 13, 20, 11, 14, 21, 5, 6, 15, 16, 18, 9, or the type given by
// the first field byte), the flags (below), n, and n field bytes.  The
// target builds the datagram as a client would, so the fuzzer gets past
// the digests and the RSA block:
// - a session request's 128-byte block is the field bytes (zero beyond
//   them) read as the block's fields (address, key, IV, name, password,
//   method), rebuilt by the test client with its own digest, which flag
//   bit 0 leaves sound (else it is spoilt), or keys with the password of
//   the authenticator host at 127.0.0.1 (bits 4-5 = 2, for the address
//   10.0.0.5); bits 4-5 = 0 ask for the sender's own address, 1 for the
//   address in the block.  A version-2 request carries up to 8 security
//   items from bytes 128 on and the multi-user flag (bit 3), encrypted
//   by the client; the bytes that follow fill the rest of the record;
// - a control message's fields are the address (bits 4-5: 0 the sender's,
//   1 from bytes 0-3, 2 127.0.0.1, 3 127.0.0.2), the sequence number
//   (bytes 4-7), the user code (bytes 8-11, or with bit 2 that of the
//   first user at the address), the port and protocol (bytes 12-14), signed
//   by the client with the secret of the session they name when bit 0 is
//   set, else with a wrong one;
// - bit 1 spoils the header's digest; bit 6 sends from 127.0.0.2.
//
// Invariants, after each datagram: the counters match the table, which is
// sorted, without empty entries, single-user entries holding one session,
// every text terminated; every session in the table is logged in at the
// kernel with the profile's serial number; a datagram that cannot prove
// itself (spoilt header or digest, wrong secret) changes no session; a
// session request the kernel was not told of changes no session.
#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "personad/fwpersonad_sessoes.h"
#include "reqrig.h"
#include "store/kernel/fwcarga.h"

namespace {

constexpr vku32 kTable = 16;
constexpr const char* kHostPassword = "relay-pw";
const vku32 kOwn = htonl(0x7F000001);
const vku32 kOther = htonl(0x7F000002);
const vku32 kRelayed = htonl(0x0A000005);

const vku8 kKinds[] = {FWP_REQ_PUB,       FWP_REQ_SESS,           FWP_REQ_MANY_SESS,    FWP_REQ_SESS_V2,
                       FWP_REQ_CARD_SESS, FWP_REQ_MANY_CARD_SESS, FWP_REQ_CARD_SESS_V2, FWP_REQ_PING,
                       FWP_REQ_LOGOUT,    FWP_REQ_MANY_PING,      FWP_REQ_MANY_LOGOUT,  FWP_REQ_BIND_PORT,
                       FWP_REQ_CHALL_CARD};
constexpr size_t kRawKind = sizeof kKinds;

bool is_session(vku8 t) {
  return t == FWP_REQ_SESS || t == FWP_REQ_MANY_SESS || t == FWP_REQ_SESS_V2 || t == FWP_REQ_CARD_SESS ||
         t == FWP_REQ_MANY_CARD_SESS || t == FWP_REQ_CARD_SESS_V2;
}
bool is_control(vku8 t) {
  return t == FWP_REQ_PING || t == FWP_REQ_LOGOUT || t == FWP_REQ_MANY_PING || t == FWP_REQ_MANY_LOGOUT ||
         t == FWP_REQ_BIND_PORT;
}

vku32 raw32(const vku8* p) {
  vku32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A key pair for the run.  The daemon's own generator looks for safe
// primes, which can take longer than a fuzz input may; any 1024-bit pair
// with e = 65537 decrypts the same way.
void quick_key(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]) {
  EVP_PKEY* k = EVP_RSA_gen(1024);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  const bool got = k != nullptr && EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                   EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                   EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  *cert = fwpersonad_cert{};
  if (!got || BN_bn2lebinpad(e, cert->rsa_publica, sizeof cert->rsa_publica) < 0 ||
      BN_bn2lebinpad(n, cert->modulo_rsa, sizeof cert->modulo_rsa) < 0 ||
      BN_bn2lebinpad(d, priv, FWPERSONAD_RSA_BYTES) < 0)
    std::abort();
  fwpersonad_sign_cert(cert);
  BN_clear_free(d);
  BN_free(e);
  BN_free(n);
  EVP_PKEY_free(k);
}

struct Rig {
  reqrig::Rig r;
  std::unique_ptr<PersonaClient> own, other;
  bool ok = false;

  Rig() {
    if (geteuid() != 0) {
      std::fprintf(stderr, "fuzz_fwpersonad_dispatch: needs root (raw socket, fwledgerd); every input is skipped\n");
      return;
    }
    char dir[] = "/tmp/fwp-dispatch-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", dir, 1);
    fwpersonad_cert cert;
    vku8 priv[FWPERSONAD_RSA_BYTES];
    quick_key(&cert, priv);
    const std::string why = r.start(dir, kTable, cert, priv);
    if (!why.empty()) {
      std::fprintf(stderr, "fuzz_fwpersonad_dispatch: %s\n", why.c_str());
      std::abort();
    }
    // Two users of the profile, and one whose profile does not exist.
    for (const char* name : {"alice", "bob", "ghost"}) {
      VerifydUser u;
      u.name = name;
      u.secret = "pw";
      u.profile = name[0] == 'g' ? "p1" : reqrig::kProfile;
      u.groups = {"staff"};
      r.verifyd.add_user(u);
    }
    fwpersonad_auth host{};
    host.ip[0] = kOwn;
    std::snprintf(host.password, sizeof host.password, "%s", kHostPassword);
    r.d->conf.auths.hosts.push_back(host);
    // Each input starts from the same state: no address is ever blocked
    // for the failures of an earlier one.
    r.d->conf.fwpersonad_usa_ids = 0;
    r.d->wait_ms = 1000;
    own = client(kOwn);
    other = client(kOther);
    ok = true;
  }

  std::unique_ptr<PersonaClient> client(vku32 ip) {
    auto c = std::make_unique<PersonaClient>(r.address(), kOwn);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    if (c->bind_local(a) != 0) std::abort();
    std::thread loop([this] { r.pass(); });
    const int got = c->fetch_key(5000);
    loop.join();
    if (got != 0) std::abort();
    return c;
  }

  void reset() {
    FwpDaemon* d = r.d.get();
    while (d->sessoes.n_sess > 0)
      fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], &d->sessoes.entries[0].sessao[0]);
    prof_st_id_reset();
    prof_user_codes_reset();
    {
      std::lock_guard<std::mutex> g(d->replay.m);
      d->replay.list.clear();
    }
    r.kernel.clear_requests();
    r.kernel.clear_profiles();
    r.ledger.clear_commits();
    r.verifyd.clear_requests();
    r.eventd.clear();
    drain();
  }

  void drain() {
    PersonaReply reply;
    for (PersonaClient* c : {own.get(), other.get()})
      while (c->receive(&reply, 0) == 0) {
      }
  }

  // The session at `ip` (of `user_num` when non-zero), or null.
  const fwpersonad_sessao* session(vku32 ip, vku32 user_num) const {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    const int rc = user_num == 0 ? fwpersonad_procura_sessao_ip(&r.d->sessoes, &s, &e, ip)
                                 : fwpersonad_procura_sessao_user(&r.d->sessoes, &s, &e, ip, user_num);
    return rc == 0 ? s : nullptr;
  }
};

// The 128-byte block of a session request, rebuilt by the client from the
// fields the input gives.
std::vector<vku8> session_block(const std::vector<vku8>& f, vku8 flags, PersonaLogin* l) {
  const auto* b = f.data();
  const vku8 how = (flags >> 4) & 3;
  l->ip_src = how == 0 ? 0 : how == 2 ? kRelayed : raw32(b);
  std::memcpy(l->key, b + 4, 16);
  std::memcpy(l->iv, b + 36, 4);
  l->user.assign(reinterpret_cast<const char*>(b + 40), strnlen(reinterpret_cast<const char*>(b + 40), 62));
  l->password.assign(reinterpret_cast<const char*>(b + 103), strnlen(reinterpret_cast<const char*>(b + 103), 22));
  l->method = b[126];
  std::vector<vku8> block = how == 2 ? PersonaClient::relayed_block(*l, kHostPassword) : PersonaClient::login_block(*l);
  if ((flags & 1) == 0) block[20] ^= 0x5A;
  return block;
}

// The payload of a session request of type `tipo`, `size` bytes.
std::vector<vku8> session_payload(const PersonaClient& c, vku8 tipo, const std::vector<vku8>& f, vku8 flags,
                                  size_t size) {
  PersonaLogin l;
  std::vector<vku8> head = c.encrypt_block(session_block(f, flags, &l));
  size_t next = 128;
  if (tipo == FWP_REQ_SESS_V2 || tipo == FWP_REQ_CARD_SESS_V2) {
    PersonaSecurity sec;
    const size_t n = f[128] % 9;
    for (size_t i = 0; i < n; ++i) sec.items.emplace_back(raw32(&f[129 + 8 * i]), raw32(&f[133 + 8 * i]));
    std::vector<vku8> v2 = c.session_payload(FWP_REQ_SESS_V2, l, (flags & 8) != 0, sec);
    if (v2.size() != sizeof(fwpersonad_req_v2)) std::abort();
    // The same block, spoilt or keyed as asked; the rest as the client made it.
    std::copy(head.begin(), head.end(), v2.begin());
    head = v2;
    next = 129 + 8 * n;
  }
  std::vector<vku8> p(size, 0);
  std::copy(head.begin(), head.begin() + static_cast<long>(std::min(head.size(), size)), p.begin());
  for (size_t i = head.size(), j = next; i < size && j < f.size(); ++i, ++j) p[i] = f[j];
  return p;
}

std::vector<vku8> control_payload(const Rig& rig, vku8 tipo, const std::vector<vku8>& f, vku8 flags, vku32 from) {
  PersonaControl c;
  const vku8 how = (flags >> 4) & 3;
  c.ip_src = how == 0 ? 0 : how == 1 ? raw32(&f[0]) : how == 2 ? kOwn : kOther;
  c.seq = ntohl(raw32(&f[4]));
  c.user_num = raw32(&f[8]);
  const vku32 ip = c.ip_src != 0 ? c.ip_src : from;
  const bool by_user = tipo != FWP_REQ_PING && tipo != FWP_REQ_LOGOUT;
  if ((flags & 4) != 0) {
    if (const fwpersonad_sessao* s = rig.session(ip, 0)) c.user_num = htonl(s->user_num);
  }
  vku8 secret[16];
  std::memset(secret, 0xEE, sizeof secret);
  const fwpersonad_sessao* s = rig.session(ip, by_user ? ntohl(c.user_num) : 0);
  if ((flags & 1) != 0 && s != nullptr) std::memcpy(secret, s->secret, sizeof secret);
  if (tipo == FWP_REQ_BIND_PORT)
    return PersonaClient::port_payload(secret, c, static_cast<vku16>(f[12] << 8 | f[13]), f[14]);
  return PersonaClient::control_payload(tipo, secret, c);
}

// ---- Invariants ----------------------------------------------------------------------

struct Seen {
  vku32 ip;
  std::vector<vku8> bytes;  // the record, port links zeroed
  bool operator==(const Seen&) const = default;
};

bool terminated(const char* t, size_t cap) { return strnlen(t, cap) < cap; }

// The table's order: the address's bytes as they lie, the last weighing most.
vku32 order_key(vku32 ip) {
  const auto* b = reinterpret_cast<const vku8*>(&ip);
  return static_cast<vku32>(b[0]) | static_cast<vku32>(b[1]) << 8 | static_cast<vku32>(b[2]) << 16 |
         static_cast<vku32>(b[3]) << 24;
}

std::vector<Seen> check_table(const Rig& rig) {
  const FwpDaemon& d = *rig.r.d;
  std::vector<Seen> out;
  vku32 logins = 0;
  for (vku32 i = 0; i < d.sessoes.n_sess; ++i) {
    const fwpersonad_indice& e = d.sessoes.entries[i];
    if (e.n_users == 0 || (e.flags != FWPERSONAD_MULTI_USER && e.n_users != 1)) std::abort();
    if (i > 0 && order_key(d.sessoes.entries[i - 1].ip_src) >= order_key(e.ip_src)) std::abort();
    logins += e.n_users;
    for (vku32 j = 0; j < e.n_users; ++j) {
      fwpersonad_sessao s = e.sessao[j];
      if (!terminated(s.nome, sizeof s.nome) || !terminated(s.domain, sizeof s.domain) ||
          !terminated(s.perfil, sizeof s.perfil))
        std::abort();
      const std::optional<KernelProfile> k = rig.r.kernel.profile(e.ip_src, s.user_num);
      if (!k || k->prof_num != reqrig::kSerial) std::abort();
      s.tcp_ports = s.udp_ports = nullptr;
      const auto* p = reinterpret_cast<const vku8*>(&s);
      out.push_back({e.ip_src, std::vector<vku8>(p, p + sizeof s)});
    }
  }
  if (logins != d.sessoes.n_logins) std::abort();
  return out;
}

size_t kernel_logins(const Rig& rig) { return rig.r.kernel.requests_of(FW_IOC_PERFIL).size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (!rig->ok || size > 16 * 258) return 0;
  rig->reset();
  for (size_t at = 0; at + 3 <= size;) {
    const size_t kind = data[at] % (kRawKind + 1);
    const vku8 flags = data[at + 1];
    const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
    // The fields, zero beyond what the input gives.
    std::vector<vku8> f(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    f.resize(std::max<size_t>(f.size(), 256), 0);

    const vku8 tipo = kind == kRawKind ? f[0] : kKinds[kind];
    PersonaClient& c = (flags & 0x40) != 0 ? *rig->other : *rig->own;
    const vku32 from = (flags & 0x40) != 0 ? kOther : kOwn;
    const size_t want = fwpersonad_command(tipo).expected_read;
    const size_t len = want > sizeof(fwpersonad_header) ? want - sizeof(fwpersonad_header) : 0;
    std::vector<vku8> payload;
    if (kind == kRawKind)
      payload.assign(f.begin() + 1, f.begin() + 1 + static_cast<long>(std::min<size_t>(len, n > 0 ? n - 1 : 0)));
    else if (is_session(tipo))
      payload = session_payload(c, tipo, f, flags, len);
    else if (is_control(tipo))
      payload = control_payload(*rig, tipo, f, flags, from);

    const std::vector<Seen> before = check_table(*rig);
    const size_t kernel_before = kernel_logins(*rig);
    std::vector<vku8> dgram(sizeof(fwpersonad_header), 0);
    dgram[0] = 2;
    dgram[1] = tipo;
    std::memcpy(dgram.data() + 4, &kOwn, 4);
    dgram.insert(dgram.end(), payload.begin(), payload.end());
    fwpersonad_header h;
    std::memcpy(&h, dgram.data(), sizeof h);
    fwpersonad_sign_header(&h, payload.data(), payload.size());
    if ((flags & 2) != 0) h.md5[0] ^= 1;
    std::memcpy(dgram.data(), &h, sizeof h);
    if (c.send_bytes(dgram) != 0) continue;
    rig->r.pass();

    const std::vector<Seen> after = check_table(*rig);
    const bool unproven = (flags & 2) != 0 || ((is_session(tipo) || is_control(tipo)) && (flags & 1) == 0);
    if (unproven && after != before) std::abort();
    if (is_session(tipo) && kernel_logins(*rig) == kernel_before && after != before) std::abort();
    rig->drain();
  }
  return 0;
}
