#include "personad/fwpersonad_failed_auth.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "personad/fwpersonad_udp.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwcarga.h"

namespace {

std::string dotted(vku32 ip) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &ip, buf, sizeof buf);
  return buf;
}

int count_recent(const fwpersonad_failed_ring& ring, vku32 ip_cli, time_t now) {
  int n = 0;
  for (const fwpersonad_failed_auth& e : ring.entries)
    if (e.ip_cli == ip_cli && now - e.timestamp < FWPERSONAD_FAILED_WINDOW) ++n;
  return n;
}

int send_block(const fwpersonad_failed_ring& ring, vku32 ip_cli, vku32 ip_fw, int* err) {
  regra_tmp r{};
  r.ip_origem = ip_cli;
  r.ip_destino = ip_fw;
  r.timeout = FWPERSONAD_BLOCK_TIMEOUT;
  r.port = FWPERSONAD_PORT;
  r.protocolo = IPPROTO_UDP;
  r.block = FWPERSONAD_BLOCK_ACTION;
  r.log = static_cast<vku8>(ring.get_acao != nullptr ? ring.get_acao(FWPERSONAD_EV_IDS_DROP) : 1);
  fwstatex_data d{};
  d.len = sizeof r;
  d.st = FWSTATEXD_CONF_ADD_IDS_RULE;
  std::memcpy(d.buffer, &r, sizeof r);
  errno = 0;
  int res = confl_send_conf_to_statexd(&d);
  *err = errno;
  return res;
}

}  // namespace

bool fwpersonad_counts_failure(int md5_result, vku32 req_ip_src) { return md5_result >= 0 && req_ip_src == 0; }

void remove_failed_auth(fwpersonad_failed_ring* ring, vku32 ip_cli) {
  for (fwpersonad_failed_auth& e : ring->entries)
    if (e.ip_cli == ip_cli) e = fwpersonad_failed_auth{};
}

int add_failed_auth(fwpersonad_failed_ring* ring, vku32 ip_cli, vku32 ip_fw, FwpEvento* ev) {
  *ev = FwpEvento{};
  std::lock_guard<std::mutex> hold(ring->mutex_failed_auth);
  const time_t now = vk_time();
  ring->entries[ring->next] = {now, ip_cli};
  ring->next = (ring->next + 1) % FWPERSONAD_FAILED_AUTH_SIZE;
  if (count_recent(*ring, ip_cli, now) <= FWPERSONAD_FAILED_MAX || !ring->usa_ids.load()) return 0;

  int err = 0;
  const int res = send_block(*ring, ip_cli, ip_fw, &err);
  std::string text = dotted(ip_cli) + " -> " + dotted(ip_fw) + ":" + std::to_string(FWPERSONAD_PORT) + " (" +
                     std::to_string(FWPERSONAD_BLOCK_MINUTES) + "min)";
  if (res != 0) {
    ev->set(FWP_EV_ADDRESS_BLOCKED, FWP_PRI_BLOCKED, "",
            text + " (" + std::to_string(res) + "/" + std::to_string(err) + ")");
    return res < 0 ? res : -1;
  }
  ev->set(FWP_EV_ADDRESS_BLOCKED, FWP_PRI_BLOCKED, "", std::move(text));
  remove_failed_auth(ring, ip_cli);
  return 1;
}
