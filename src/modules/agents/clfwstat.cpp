/*
 * Works out the status flags of an agent by the entity's type, through one of three routes: a
 * question to the authentication daemon, a copy of a local daemon's shared-memory record, or a
 * trial session over the network. The network probes go through the entity's addresses in order
 * and stop at the first one that completes an exchange, whose position becomes a bit of the
 * status. The return code says whether a probe could be made, while the agent's condition is in
 * the status. Password copies and session keys live on the stack and are wiped after use.
 */
#include "modules/agents/clfwstat.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "modules/agents/fwvirusg.h"
#include "modules/agents/vekmar_bayes_cli.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkplatform.h"
#include "store/auth/fwverify.h"

// The doubled backslash is one character in memory, which gives 68 characters and the terminator.
// Only the 68 are sent, so the assertion keeps the literal and the announced length in step.
const char FWSTAT_EICAR[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
static_assert(sizeof FWSTAT_EICAR == FWSTAT_EICAR_LEN + 1);

namespace {

// Positions 0 to 2 give the flags 1, 2 and 4. A fourth address would give 8, which is
// FWSTAT_NO_ANSWER.
constexpr int kAddresses = 3;

// The flag of the address at `i`.
vku32 address_flag(int i) { return 1u << i; }

// A socket closed when it goes.
struct Sock {
  SOCKET s = -1;
  ~Sock() {
    if (s >= 0) close(s);
  }
};

// The entity's address at `i` in network order; false at the end of the
// list (an empty text) and for a text that is no address.
bool agent_address(const Entity* e, int i, bool* end, vku32* ip) {
  const char* field = e->u.auth.ip_auth[i];
  char text[sizeof e->u.auth.ip_auth[0] + 1];
  // The field may be filled to its last byte without a terminator, hence the bounded length and
  // the extra byte in the copy.
  const size_t n = strnlen(field, sizeof e->u.auth.ip_auth[0]);
  std::memcpy(text, field, n);
  text[n] = '\0';
  *end = n == 0;
  // The end mark is already set here, so a caller can tell an empty entry, which ends its loop,
  // from a malformed one, which it skips.
  in_addr a{};
  if (*end || inet_pton(AF_INET, text, &a) != 1) return false;
  *ip = a.s_addr;
  return true;
}

// The entity's password, terminated.
struct Password {
  char text[sizeof(Entity::u.auth.password) + 1];
  explicit Password(const Entity* e) {
    const size_t n = strnlen(e->u.auth.password, sizeof e->u.auth.password);
    std::memcpy(text, e->u.auth.password, n);
    text[n] = '\0';
  }
  // Runs on every way out of a probe, so no return path leaves the password on the stack.
  ~Password() { vk_wipe(text, sizeof text); }
};

// Waits up to `ms` of real time for `s` to become readable; a wait that a
// signal cuts short goes on with the time left.
bool wait_readable(SOCKET s, int ms) {
  // The deadline is fixed once on the steady clock, so neither repeated signals nor a change of
  // the system time can stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{s, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    // A hang-up or socket error also counts as readable; the read that follows then reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads the segment of a daemon: 0, or -2.
int read_segment(const char* program, ids_status* out) {
  std::memset(out, 0, sizeof *out);
  const char* path = get_full_bin_path(VK_PRODUCT_FIREWALL, program);
  if (*path == '\0') return -2;
  // The key comes from the program file's identity and project number 0, so the daemon must build
  // its key from the same file and number.
  const key_t key = ftok(path, 0);
  if (key == -1) return -2;
  // Size 0 without a create flag only looks up an existing segment; a probe never makes one.
  const int id = shmget(key, 0, 0);
  if (id == -1) return -2;
  // A segment smaller than the record would be read past its end.
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof *out) return -2;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return -2;
  std::memcpy(out, at, sizeof *out);
  shmdt(at);
  // The name may fill its array in the segment, so the copy is terminated by force.
  out->name[sizeof out->name - 1] = '\0';
  return 0;
}

bool names_differ(const char* name, const ids_status& st) { return std::strncmp(name, st.name, sizeof st.name) != 0; }

// One antivirus session at a connected socket: the agent's status for the
// test file, or -1 when the exchange failed.
int antivirus_session(virus_sess& sess, const char* password) {
  const SOCKET s = sess.s;
  vku8 opening[VIRUS_OPENING_LEN];
  // Also puts the new key and starting number into the session, so it has to come before any
  // packet is sent or received.
  const int built = virus_monta_abertura(&sess, password, opening);
  const bool sent =
      built == 0 && fwtd_send_timeout(s, opening, sizeof opening, FWSTAT_AV_SEND_WAIT_MS, 0) == SocketNoError;
  // Wiped whether or not the send succeeded.
  vk_wipe(opening, sizeof opening);
  if (!sent || !wait_readable(s, FWSTAT_AV_OPENING_WAIT_MS)) return -1;
  virus_packet p;
  int len = 0;
  // The length is compared last because only virus_recebe_pacote reduces tam_pack to the payload:
  // the 3 bytes arrive as 32 + 3 + 5 = 40.
  if (virus_recebe_header(&sess, &p, &len, VIRUS_MAX_DATA) != 0 || virus_recebe_pacote(&sess, &p) != 0 ||
      p.h.tam_pack != 3)
    return -1;
  if (p.data[0] > 1) sess.send_ext = 1;
  // The buffer still holds the received header, so it is cleared before being reused for the
  // request.
  std::memset(&p.h, 0, sizeof p.h);
  p.h.operacao = 2;
  // The sender expects the bare data length here: 68 gets 4 bytes of padding and the 32-byte
  // header, 104 in all.
  p.h.tam_pack = FWSTAT_EICAR_LEN;
  std::memcpy(p.data, FWSTAT_EICAR, FWSTAT_EICAR_LEN);
  if (virus_envia_pacote(&sess, &p) != 0) return -1;
  if (!wait_readable(s, FWSTAT_AV_ANSWER_WAIT_MS) || virus_recebe_header(&sess, &p, &len, VIRUS_MAX_DATA) != 0)
    return -1;
  // An answer without data has nothing more to wait for, but the call below must still run to
  // check its checksum.
  if (len > 0 && !wait_readable(s, FWSTAT_AV_ANSWER_WAIT_MS)) return -1;
  if (virus_recebe_pacote(&sess, &p) != 0) return -1;
  // The field is an unsigned 16-bit value, so an answer can't be mistaken for the -1 of a failed
  // exchange.
  return p.h.status;
}

int antivirus_exchange(SOCKET s, const char* password) {
  virus_sess sess;
  sess.s = s;
  const int rc = antivirus_session(sess, password);
  // The session is owned here so that one wipe covers every return of antivirus_session.
  vk_wipe(&sess.chave, sizeof sess.chave);
  return rc;
}

// Sends a request and takes its answer, whose status must be 0.
bool spam_request(SOCKET s, bayes_comm_packet* p, int len, bayes_comm_key* key, vku32* context) {
  // A negative length is refused first, since the cast to size_t would make it huge.
  if (len < 0 || fwtd_send_timeout(s, p, static_cast<size_t>(len), FWSTAT_SPAM_SEND_WAIT_MS, 0) != SocketNoError)
    return false;
  vku16 op;
  vku32 status;
  int tam;
  // The probe's own time-out, not the agent client's 600 seconds: the
  // administrator waits for the answer.
  return bayes_comm_recv(s, p, key, &op, context, &status, &tam, FWSTAT_SPAM_SECONDS * 1000) == 0 && status == 0;
}

bool spam_exchange(vku32 ip, const char* password) {
  Sock sock;
  bayes_comm_key key;
  // When the opening fails after connecting, bayes_cli_connect_common has wiped the key and set
  // the socket to -1, so nothing is left to clean up or close twice.
  if (bayes_cli_connect_ex(ip, password, &sock.s, &key, FWSTAT_SPAM_SECONDS) != 0) return false;
  bayes_comm_packet p;
  vku32 context = 0;
  bool ok = spam_request(sock.s, &p, bayes_comm_gera_get_context(&p, &key), &key, &context);
  vku32 ignored = 0;
  // The context just obtained is given back, and the address counts as working only when both
  // requests succeed. Without a context the release is not even built.
  ok = ok && spam_request(sock.s, &p, bayes_comm_gera_free_context(&p, &key, context), &key, &ignored);
  vk_wipe(&key, sizeof key);
  return ok;
}

}  // namespace

int fwstat_get_status_auth(const char* name, vku32* status) {
  *status = FWSTAT_NO_ANSWER;
  proxy_auth_com req;
  // Clears the whole record, so unused fields don't carry stack contents to the daemon.
  std::memset(&req, 0, sizeof req);
  req.op = FWVERIFY_OP_AUTH_STATUS;
  fwverify_set_text(req.u.req.auth, sizeof req.u.req.auth, name);
  proxy_auth_com ans;
  if (fwverify_exchange(&req, &ans, FWSTAT_AUTH_WAIT_SECONDS) != 0) return -2;
  switch (ans.status) {
    case 3:
      *status = FWSTAT_FLAG_16;
      break;
    case 6:
      *status = FWSTAT_ADDR_1;
      break;
    case 7:
      *status = FWSTAT_ADDR_2;
      break;
    case 8:
      *status = FWSTAT_ADDR_3;
      break;
    case 9:
      *status = FWSTAT_NO_ANSWER;
      break;
    case 10:
      *status = FWSTAT_OTHER_AGENT;
      break;
    case 12:
      *status = FWSTAT_NOT_READY;
      break;
    // A status outside the list sets no flag at all, which differs from FWSTAT_NO_ANSWER.
    default:
      *status = 0;
      break;
  }
  return 0;
}

int fwstat_get_status_ids(const char* name, vku32* status) {
  ids_status st;
  if (read_segment(FWSTAT_IDS_PROGRAM, &st) != 0) return -2;
  // Tested before the name, so a daemon that is off says so whichever agent is asked about.
  if (st.status == 2)
    *status = FWSTAT_FLAG_128;
  else if (names_differ(name, st))
    *status = FWSTAT_OTHER_AGENT;
  else
    *status = st.status == 0 ? FWSTAT_ADDR_1 : FWSTAT_NO_ANSWER;
  return 0;
}

int fwstat_get_status_url(const char* name, vku32* status) {
  ids_status st;
  if (read_segment(FWSTAT_URL_PROGRAM, &st) != 0) return -2;
  // Here 4 means off, because 0 to 2 are address positions: status 2 gives flag 4, the third
  // address. Anything else, such as 3, is no answer.
  if (st.status == 4)
    *status = FWSTAT_FLAG_128;
  else if (names_differ(name, st))
    *status = FWSTAT_OTHER_AGENT;
  else
    *status = st.status <= 2 ? address_flag(st.status) : FWSTAT_NO_ANSWER;
  return 0;
}

int fwstat_get_status_log(const char* name, vku32* status) {
  ids_status st;
  if (read_segment(FWSTAT_LOG_PROGRAM, &st) != 0) return -2;
  // The values 2 and 1 are compared whole; otherwise bits 4, 8 and 16 each stand for an address
  // and may be combined: 12 gives 1 | 2 = 3.
  if (st.status == 2)
    *status = FWSTAT_FLAG_128;
  else if (names_differ(name, st))
    *status = FWSTAT_OTHER_AGENT;
  else if (st.status == 1)
    *status = FWSTAT_NO_ANSWER;
  else
    *status = ((st.status & 4) != 0 ? FWSTAT_ADDR_1 : 0) | ((st.status & 8) != 0 ? FWSTAT_ADDR_2 : 0) |
              ((st.status & 16) != 0 ? FWSTAT_ADDR_3 : 0);
  return 0;
}

int fwstat_get_status_antivirus(const Entity* e, vku32* status) {
  const Password pw(e);
  for (int i = 0; i < kAddresses; ++i) {
    bool end = false;
    vku32 ip = 0;
    if (!agent_address(e, i, &end, &ip)) {
      if (end) break;
      continue;
    }
    // Declared inside the loop, so each attempt's socket is closed before the next address is
    // tried.
    Sock sock;
    if (fwtd_connect_timeout(&sock.s, ip, VIRUS_PORT, FWSTAT_AV_CONNECT_SECONDS) != SocketNoError) continue;
    const int st = antivirus_exchange(sock.s, pw.text);
    // Only a failed exchange moves on to the next address. An agent that answers without reporting
    // the test file ends the search with FWSTAT_NO_REPORT.
    if (st < 0) continue;
    *status = st == 1 || st == 2 ? address_flag(i) : FWSTAT_NO_REPORT;
    return 0;
  }
  *status = FWSTAT_NO_ANSWER;
  return 0;
}

int fwstat_get_status_spam_meter(const Entity* e, vku32* status) {
  const Password pw(e);
  for (int i = 0; i < kAddresses; ++i) {
    bool end = false;
    vku32 ip = 0;
    if (!agent_address(e, i, &end, &ip)) {
      if (end) break;
      continue;
    }
    // Any failure, from connecting to releasing the context, passes on to the next address.
    if (!spam_exchange(ip, pw.text)) continue;
    *status = address_flag(i);
    return 0;
  }
  *status = FWSTAT_NO_ANSWER;
  return 0;
}

int fwstat_get_status(const Entity* e, vku32* status) {
  char name[ENT_NAME_SIZE + 1];
  // The stored name may lack a terminator, and the probes by name need a C string.
  const size_t n = strnlen(e->name, ENT_NAME_SIZE);
  std::memcpy(name, e->name, n);
  name[n] = '\0';
  switch (e->type) {
    case ENT_AUTH:
    case ENT_AUTH_2:
    case ENT_RADIUS:
    case ENT_LDAP:
    case ENT_NO_DATA:
      return fwstat_get_status_auth(name, status);
    case ENT_AGENT_8:
      return fwstat_get_status_ids(name, status);
    case ENT_AGENT_9:
      return fwstat_get_status_antivirus(e, status);
    case ENT_AGENT_10:
      return fwstat_get_status_url(name, status);
    case ENT_AGENT_13:
      return fwstat_get_status_log(name, status);
    case ENT_AGENT_17:
      return fwstat_get_status_spam_meter(e, status);
    default:
      *status = FWSTAT_OTHER_AGENT;
      return -1;
  }
}
