#include "modules/agents/vekmar_bayes_cli.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "runtime/crypto/wipe.h"

namespace {

void close_sock(SOCKET* s) {
  if (*s >= 0) close(*s);
  *s = -1;
}

// The result of a failed receive: a wait that ran out or failed, or a
// connection that closed or broke.
int recv_failure(int rc) { return rc == SocketConnectionTimeout ? -1 : -3; }

}  // namespace

int bayes_cli_connect_common(SOCKET* s, const char* secret, bayes_comm_key* key, int timeout) {
  const int wait_ms = timeout * 1000;
  bayes_comm_header_key km;
  int rc = fwtd_recv_timeout(*s, &km, sizeof km, wait_ms, 0);
  if (rc == SocketNoError) {
    rc = bayes_comm_gera_chave(secret, km.chave, key) == 0 ? SocketNoError : SocketError;
    bayes_comm_init_n(key, ntohl(km.n));
  }
  vk_wipe(&km, sizeof km);
  if (rc == SocketNoError) {
    bayes_comm_packet p;
    const int len = bayes_comm_gera_greeting(&p, key);
    if (len > 0)
      rc = fwtd_send_timeout(*s, &p, static_cast<size_t>(len), wait_ms, 0);
    else
      rc = SocketError;
  }
  if (rc == SocketNoError) return 0;
  vk_wipe(key, sizeof *key);
  close_sock(s);
  return -3;
}

int bayes_cli_connect(vku32 ip, const char* secret, SOCKET* s, bayes_comm_key* key) {
  // Bounded like every wait toward the agent, with the opening's own limit.
  const int rc = fwtd_connect_timeout(s, ip, BAYES_PORT, BAYES_CLI_WAIT_SECONDS);
  if (rc == -1) return -1;
  if (rc != SocketNoError) return -2;
  return bayes_cli_connect_common(s, secret, key, BAYES_CLI_WAIT_SECONDS);
}

int bayes_cli_connect_ex(vku32 ip, const char* secret, SOCKET* s, bayes_comm_key* key, int timeout) {
  if (fwtd_connect_timeout(s, ip, BAYES_PORT, timeout) != SocketNoError) return -4;
  return bayes_cli_connect_common(s, secret, key, timeout);
}

int bayes_comm_recv(SOCKET s, bayes_comm_packet* p, bayes_comm_key* key, vku16* op, vku32* context, vku32* status,
                    int* tam, int wait_ms) {
  *op = 0;
  *context = *status = 0;
  *tam = 0;
  int rc = fwtd_recv_timeout(s, &p->h, sizeof p->h, wait_ms, 0);
  if (rc != SocketNoError) return recv_failure(rc);
  // The header is checked on a copy of the key, so that an answer whose data
  // then fails leaves the numbers as a refused header does.
  bayes_comm_key next = *key;
  vku16 o;
  int n;
  vku32 st, ctx;
  if (bayes_comm_valida_header(&p->h, &next, &o, &n, &st, &ctx) != 0) return -2;
  if (n < 0 || n > BAYES_MAX_DATA) return -2;
  if (n > 0) {
    rc = fwtd_recv_timeout(s, p->data, static_cast<size_t>(n), wait_ms, 0);
    if (rc != SocketNoError) return recv_failure(rc);
  }
  if (bayes_comm_valida_dados(&p->h, p->data, n, &next) != 0) return -2;
  *key = next;
  *op = o;
  *context = ctx;
  *status = st;
  *tam = n;
  return 0;
}

int bayes_cli_recv(SOCKET s, bayes_comm_packet* p, bayes_comm_key* key, vku16* op, vku32* context, vku32* status,
                   int* tam) {
  return bayes_comm_recv(s, p, key, op, context, status, tam, BAYES_CLI_WAIT_SECONDS * 1000);
}
