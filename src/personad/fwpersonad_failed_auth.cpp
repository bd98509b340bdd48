/*
 * Counts failed logins per client address in a fixed ring and, once an address has too many recent
 * ones, asks fwstatexd for a timed block. The decision and the removal of that address's entries
 * happen under the ring's mutex; the request itself goes out after the mutex is released. A
 * refused request takes the mutex again to restore the entries, and either outcome is handed back
 * as an event for the caller to raise.
 */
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
  // With the window of 300, a failure 299 seconds old still counts and one 300 seconds old does
  // not.
  for (const fwpersonad_failed_auth& e : ring.entries)
    if (e.ip_cli == ip_cli && now - e.timestamp < FWPERSONAD_FAILED_WINDOW) ++n;
  return n;
}

// The entries of `ip_cli`, with their places, taken out of the ring.
struct Taken {
  int slot;
  fwpersonad_failed_auth entry;
};

// Runs with the ring's mutex held by the caller, as the copy and the clearing must see the same
// entries.
std::vector<Taken> take_entries(fwpersonad_failed_ring* ring, vku32 ip_cli) {
  std::vector<Taken> taken;
  for (int i = 0; i < FWPERSONAD_FAILED_AUTH_SIZE; ++i)
    if (ring->entries[i].ip_cli == ip_cli) taken.push_back({i, ring->entries[i]});
  remove_failed_auth(ring, ip_cli);
  return taken;
}

// Puts back what take_entries took, where no newer failure has been written
// over it meanwhile.
void put_back(fwpersonad_failed_ring* ring, const std::vector<Taken>& taken) {
  std::lock_guard<std::mutex> hold(ring->mutex_failed_auth);
  for (const Taken& t : taken) {
    fwpersonad_failed_auth& e = ring->entries[t.slot];
    // Both fields zero mark a slot as cleared; a slot reused while the request was under way keeps
    // its newer failure.
    if (e.ip_cli == 0 && e.timestamp == 0) e = t.entry;
  }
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
  // Cleared first, so that the number reported in the event cannot be left over from an earlier
  // call.
  errno = 0;
  int res = confl_send_conf_to_statexd_within(&d, FWPERSONAD_BLOCK_SEND_MS);
  *err = errno;
  return res;
}

}  // namespace

void remove_failed_auth(fwpersonad_failed_ring* ring, vku32 ip_cli) {
  for (fwpersonad_failed_auth& e : ring->entries)
    if (e.ip_cli == ip_cli) e = fwpersonad_failed_auth{};
}

int add_failed_auth(fwpersonad_failed_ring* ring, vku32 ip_cli, vku32 ip_fw, FwpEvento* ev) {
  *ev = FwpEvento{};
  std::vector<Taken> taken;
  {
    std::lock_guard<std::mutex> hold(ring->mutex_failed_auth);
    const time_t now = vk_time();
    ring->entries[ring->next] = {now, ip_cli};
    ring->next = (ring->next + 1) % FWPERSONAD_FAILED_AUTH_SIZE;
    // The entry just written is included: five recent failures return here, the sixth goes on.
    // Failures are recorded even while blocking is off, so they count if it is switched on within
    // the window.
    if (count_recent(*ring, ip_cli, now) <= FWPERSONAD_FAILED_MAX || ring->usa_ids.load() == 0) return 0;
    taken = take_entries(ring, ip_cli);
  }

  int err = 0;
  const int res = send_block(*ring, ip_cli, ip_fw, &err);
  std::string text = dotted(ip_cli) + " -> " + dotted(ip_fw) + ":" + std::to_string(FWPERSONAD_PORT) + " (" +
                     std::to_string(FWPERSONAD_BLOCK_MINUTES) + "min)";
  if (res != 0) {
    put_back(ring, taken);
    ev->set(FWP_EV_ADDRESS_BLOCKED, FWP_PRI_BLOCKED, "",
            text + " (" + std::to_string(res) + "/" + std::to_string(err) + ")");
    // 1 means a block was sent, so a positive failure result is turned into -1.
    return res < 0 ? res : -1;
  }
  ev->set(FWP_EV_ADDRESS_BLOCKED, FWP_PRI_BLOCKED, "", std::move(text));
  return 1;
}
