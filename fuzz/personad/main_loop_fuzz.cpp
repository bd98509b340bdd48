// Arbitrary datagrams on UDP port 1022's socket through one pass of the main
// loop: the peek, the read of the type's exact length, the digest check and
// the dispatch to the loop's own handlers or to a worker's ring.  A set bit 0
// of the header's unused byte 2 asks the target to sign the datagram's first
// bytes for its type, so the fuzzer reaches the handlers past the digest.
//
// Invariants: every pass takes exactly one datagram off the socket; a handler
// runs, or a request is queued, only for a datagram long enough for its type
// with a sound digest; a queued request is the datagram's.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_main_loop.h"
#include "store/eventlog/fwcllog.h"

namespace {

int g_handled = 0;
void count(FwpDaemon*, const fwpersonad_request&, const sockaddr_in&, vku32) { ++g_handled; }

struct Rig {
  FwpDaemon d;
  int client = -1;
  int eventd = -1;  // where the invalid-request events go, drained after each pass
  sockaddr_in server{};
  sigset_t mask;

  Rig() {
    char dir[] = "/tmp/fwp-loop-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", dir, 1);
    const std::string run = std::string(dir) + "/vekmar/bin/firewall/run";
    mkdir((std::string(dir) + "/vekmar").c_str(), 0755);
    mkdir((std::string(dir) + "/vekmar/bin").c_str(), 0755);
    mkdir((std::string(dir) + "/vekmar/bin/firewall").c_str(), 0755);
    mkdir(run.c_str(), 0755);
    sockaddr_un ev{};
    ev.sun_family = AF_UNIX;
    std::snprintf(ev.sun_path, sizeof ev.sun_path, "%s/fweventd.socket", run.c_str());
    eventd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(eventd, reinterpret_cast<sockaddr*>(&ev), sizeof ev) != 0) std::abort();

    d.se = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(d.se, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t n = sizeof server;
    getsockname(d.se, reinterpret_cast<sockaddr*>(&server), &n);
    client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fwpersonad_init_locks(&d.locks) != 0 || fwpersonad_req_queues_init(&d.queues, 1, 4) != 0) std::abort();
    d.hooks.ping = d.hooks.many_ping = d.hooks.chall_card = d.hooks.bind_port = count;
    d.hooks.expire = [](FwpDaemon*) {};
    d.hooks.verifica_sinais = [](FwpDaemon*, int) {};
    d.wait_ms = 1000;
    fwpersonad_wait_mask(&mask);
  }
};

bool empty(int fd) {
  vku8 b;
  return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
}

void drain(int fd) {
  static vku8 buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size > 8192) return 0;
  std::vector<vku8> dgram(data, data + size);
  const handler_task_t& task = fwpersonad_command(size > 1 ? dgram[1] : 0);
  const size_t want = task.expected_read;
  if (size >= sizeof(fwpersonad_header) && (dgram[2] & 1) != 0 && size >= want) {
    fwpersonad_header h;
    std::memcpy(&h, dgram.data(), sizeof h);
    fwpersonad_sign_header(&h, dgram.data() + sizeof h, want - sizeof h);
    std::memcpy(dgram.data(), &h, sizeof h);
  }
  if (sendto(rig->client, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&rig->server),
             sizeof rig->server) != static_cast<ssize_t>(dgram.size()))
    return 0;

  g_handled = 0;
  fwpersonad_main_loop(&rig->d, &rig->mask);
  if (!empty(rig->d.se)) std::abort();  // one datagram per pass, whatever it held

  fwpersonad_req_sess got;
  const bool queued = fwpersonad_req_take(&rig->d.queues, 0, &got) >= 0;
  const bool sound = size >= want && size >= sizeof(fwpersonad_header) &&
                     valida_md5(reinterpret_cast<const fwpersonad_header*>(dgram.data()),
                                dgram.data() + sizeof(fwpersonad_header), want - sizeof(fwpersonad_header)) == 0;
  const bool session = task.task == FWP_CMD_REQ_SESS || task.task == FWP_CMD_REQ_SESS_V2 ||
                       task.task == FWP_CMD_CARD_SESS || task.task == FWP_CMD_CARD_SESS_V2;
  const bool in_loop = task.task == FWP_CMD_PING || task.task == FWP_CMD_MANY_PING || task.task == FWP_CMD_CHALL_CARD ||
                       task.task == FWP_CMD_BIND_PORT;
  if (g_handled != (sound && in_loop ? 1 : 0)) std::abort();
  if (queued != (sound && session)) std::abort();
  if (queued) {
    if (std::memcmp(&got.sess, dgram.data() + sizeof(fwpersonad_header), sizeof got.sess) != 0) std::abort();
    if (got.version != dgram[0] || got.many > 1) std::abort();
    if (fwpersonad_req_take(&rig->d.queues, 0, &got) >= 0) std::abort();
  }
  drain(rig->eventd);
  return 0;
}
