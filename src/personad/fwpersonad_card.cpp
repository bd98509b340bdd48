/*
 * Hands out login challenges by client address and has fwtokend judge the signed answer.
 * envia_challenge creates or reuses an address's entry and sends it; a later login through
 * autenticacao_cartao looks the same entry up, decrypts the signature and passes both to
 * valida_challenge. A login never creates an entry, so the challenge request has to come first and
 * from the same address. Both paths meet in gera_challenge, which does all its work on the shared
 * list under one mutex.
 */
#include "personad/fwpersonad_card.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "runtime/types/vkcursor.h"

namespace {

constexpr const char* kSmartCard = "Smart Card";

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

template <size_t N>
void termina(char (&field)[N]) {
  field[N - 1] = '\0';
}

// A stream socket connected to fwtokend with the request sent in one write,
// or -1.  A fwtokend whose listen queue stays full frees the worker after
// the same wait as a silent one.
int connect_send(const fwpersonad_auth_env& env, const card_req_auth& req) {
  const std::string path = vk_root_path(FWTOKEND_SOCK_PATH);
  // The wait is given as an absolute time in milliseconds, hence the current time plus 120 * 1000.
  const int s =
      vk_unix_connect_send(path.c_str(), &req, sizeof req, vk_time_ms() + FWP_TOKEND_WAIT * 1000LL, env.stop_fd);
  return s >= 0 ? s : -1;
}

// Reads exactly one answer, each wait for data lasting at most 120 seconds
// on the system clock and ending at once when the daemon stops.  0 or -1.
int read_answer(const fwpersonad_auth_env& env, int s, card_resp_auth* ans) {
  vku8 buf[sizeof(card_resp_auth)];
  size_t got = 0;
  while (got < sizeof buf) {
    // The limit is worked out anew on each pass, so it bounds the silence between two pieces and
    // not the whole answer.
    if (vk_wait_fd(s, POLLIN, vk_time_ms() + FWP_TOKEND_WAIT * 1000LL, env.stop_fd, false) != 1) return -1;
    const ssize_t n = ::recv(s, buf + got, sizeof buf - got, MSG_DONTWAIT);
    // The socket can have nothing to read even after the wait reported data; such a call goes back
    // to waiting. A result of 0 means the peer closed early and fails below.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return fwtokend_parse_answer(buf, got, ans);
}

}  // namespace

int fwtokend_parse_answer(const void* buf, size_t len, card_resp_auth* out) {
  std::memset(out, 0, sizeof *out);
  VkCursor c(buf, len);
  // The length must match exactly: 559 or 561 bytes fail, and `out` stays all zero.
  if (c.left() != sizeof *out || !c.get(out)) return -1;
  fw_x509_group& u = out->user;
  termina(u.name);
  termina(u.email);
  termina(u.company);
  termina(u.dep);
  termina(u.city);
  termina(u.state);
  termina(u.country);
  termina(out->nome_ca);
  termina(out->profile);
  return 0;
}

bool gera_challenge(const fwpersonad_auth_env& env, bool create, vku32 ip, fwpersonad_challenge* out, FwpEvento* ev) {
  *ev = FwpEvento{};
  *out = fwpersonad_challenge{};
  if (env.challenges == nullptr) return false;
  // This mutex is held while fwpersonad_gera_random takes `mutex_random`. Code that needs both
  // must take them in this order, or two threads can block each other.
  std::lock_guard<std::mutex> hold(env.challenges->mutex_challenge);
  std::deque<fwpersonad_challenge>& list = env.challenges->list;
  // Entries are appended in order of creation, so expired ones are at the front and the purge can
  // stop at the first live one. An entry aged exactly 120 seconds is kept; at 121 it goes.
  const time_t now = vk_time();
  while (!list.empty() && now - list.front().timestamp > FWP_CHALLENGE_LIFE) list.pop_front();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->ip == ip) {
      *out = *it;
      return true;
    }
  if (!create) return false;
  fwpersonad_challenge c{};
  c.ip = ip;
  c.timestamp = now;
  try {
    // A failed draw is thrown as bad_alloc so that it shares the handler, and the event, of a
    // failed allocation.
    if (!fwpersonad_gera_random(env, c.challenge, FWP_CHALLENGE_LEN)) throw std::bad_alloc();
    // Room is made before the insertion, so a full list of 8192 drops to 8191 and returns to 8192.
    if (list.size() >= FWP_CHALLENGE_MAX) list.pop_front();
    list.push_back(c);
  } catch (const std::bad_alloc&) {
    ev->set(FWP_EV_NO_MEMORY, FWP_PRI_ERROR, "Tratamento de Autenticadores Externos", "");
    return false;
  }
  *out = c;
  return true;
}

int envia_challenge(const fwpersonad_auth_env& env, const FwpReplyPath& path, vku8 versao, const sockaddr_in* cli,
                    vku32 ip_fw, FwpEvento* ev) {
  *ev = FwpEvento{};
  if (cli == nullptr) return FWP_SEND_FAILED;
  fwpersonad_card payload{};
  fwpersonad_challenge c;
  // When the entry cannot be kept the client still gets a reply, but a login that answers those
  // bytes will not find them in the list. Any event from the failed attempt stays in `ev`.
  if (gera_challenge(env, true, cli->sin_addr.s_addr, &c, ev))
    std::memcpy(payload.challenge, c.challenge, sizeof payload.challenge);
  else if (!fwpersonad_gera_random(env, payload.challenge, sizeof payload.challenge))
    return FWP_SEND_FAILED;
  return envia_resposta(path, versao, FWP_RESP_CHALL_CARD, cli, ip_fw, &payload, sizeof payload);
}

int valida_challenge(const fwpersonad_auth_env& env, const fwpersonad_challenge& chall, const vku8* signature,
                     vku16 sig_len, const vku8* cert, vku16 cert_len, vku32 ip_cli, card_resp_auth* ans,
                     FwpEvento* ev) {
  *ev = FwpEvento{};
  std::memset(ans, 0, sizeof *ans);
  card_req_auth req{};
  std::memcpy(req.challenge, chall.challenge, sizeof req.challenge);
  // The lengths are capped at the field sizes, 256 and 3072 bytes, so the copies below cannot run
  // past the request.
  req.sig_len = std::min<vku16>(sig_len, FWPERSONAD_MAX_SIG);
  req.cert_len = std::min<vku16>(cert_len, FWPERSONAD_MAX_CERT);
  if (req.sig_len != 0) std::memcpy(req.signature, signature, req.sig_len);
  if (req.cert_len != 0) std::memcpy(req.cert_x509, cert, req.cert_len);

  const int s = connect_send(env, req);
  Fd guard{s};
  if (s < 0 || read_answer(env, s, ans) != 0) {
    // Wipes whatever was read, so that a failed exchange leaves no user name or profile behind.
    std::memset(ans, 0, sizeof *ans);
    ev->set(FWP_EV_PEER_FAILED, FWP_PRI_ERROR, kSmartCard, "");
    return -1;
  }
  switch (ans->result) {
    case FWTOKEND_OK:
      return 0;
    case FWTOKEND_BAD_CERT:
      ev->set(FWP_EV_USER_REFUSED, FWP_PRI_REFUSED, "Certificado X509 invalido", fwpersonad_origem(ip_cli));
      return 1;
    // A -1 inside the answer is a verdict on the user and returns 1; the function's own -1 is kept
    // for a service that could not be reached or read.
    case -1:
    case 2:
    case 3:
    case 4:
    case 5:
      ev->set(FWP_EV_USER_REFUSED, FWP_PRI_REFUSED, ans->user.name, fwpersonad_origem(ip_cli));
      return 1;
    default:
      return 1;
  }
}

int autenticacao_cartao(const fwpersonad_auth_env& env, fwpersonad_req_sess* req, fwpersonad_resp_v2*,
                        card_resp_auth* card, proxy_auth_com*, const BLOWFISH_KEY* key, int, bool*, bool*,
                        FwpEvento* ev) {
  *ev = FwpEvento{};
  const vku32 src = req->src_addr.sin_addr.s_addr;
  vku16 sig_len = 0, cert_len = 0;
  // The lengths must be accepted before anything else, because the decryption and the copies below
  // rely on them.
  if (fwpersonad_card_lengths(req->card, &sig_len, &cert_len) != 0) {
    ev->set(FWP_EV_INVALID_REQUEST, FWP_PRI_REFUSED, "tamanho dos campos invalido", fwpersonad_origem(src));
    return FWP_AUTH_REFUSED;
  }
  fwpersonad_challenge chall;
  // `create` is false: a challenge made now could not be the one the card has signed.
  if (!gera_challenge(env, false, src, &chall, ev)) return FWP_AUTH_INTERNAL;
  static const vku8 zero_iv[BLOWFISH_BLOCK] = {};
  // Decrypts inside the request itself, so this must run once; a second pass would garble the
  // signature.
  blowfish_cbc_decrypt(key, req->card.signature, sig_len, zero_iv);
  switch (valida_challenge(env, chall, req->card.signature, sig_len, req->card.cert_x509, cert_len, src, card, ev)) {
    case -1:
      return FWP_AUTH_INTERNAL;
    case 0:
      break;
    default:
      return FWP_AUTH_REFUSED;
  }
  // The certificate's user name becomes the session's.
  fwverify_set_text(req->sess.nome, sizeof req->sess.nome, card->user.name);
  return FWP_AUTH_OK;
}
