// The start-up steps of fwvpnlinkd, in order; each failure prints its
// message and gives the daemon's exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "store/confl/clfwadminlog.h"
#include "store/eventlog/fwcllog.h"
#include "vpnlinkd/fwvpnlinkd.h"

int create_openvpn_plugin_socket() {
  const std::string path = vk_root_path(FWVPNLINKD_SOCKET);
  // /run is there on every system; a fresh sandbox root lacks it.
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  // Whatever a crashed run left there goes: the socket is ours.
  unlink(path.c_str());
  SOCKET s = -1;
  // Only root may send: the plug-in runs in a root OpenVPN server, the other
  // senders are root daemons.
  if (fwtd_create_dgram_socket(&s, path.c_str(), nullptr, 0600) != 0) return -1;
  return s;
}

int fwvpnlinkd_start(int* lock_fd) {
  *lock_fd = acquire_lock_file(vk_root_path(FWVPNLINKD_LOCK).c_str());
  if (*lock_fd < 0) {
    std::fputs("O programa ja' esta' sendo executado\n", stderr);
    return -2;
  }
  fwd_init();
  fwvpnlink_read_pending_setting();
  cluster_sock = confl_open_st(CONFL_ST_OPENVPN_CONF, -1);
  if (cluster_sock < 0) {
    std::fputs("Error ao criar socket de comunicacao com cluster\n", stderr);
    return -3;
  }
  int rc = fwd_add_waiting_fd(cluster_sock, 1, 0, cluster_st_recvd, nullptr, "cluster_st_recvd");
  if (rc != 0) {
    std::fprintf(stderr, "Error adicionando socket de cluster no fwdaemon: %d\n", rc);
    return -4;
  }
  log_sock = init_log_r();
  if (log_sock < 0) {
    std::fputs("Erro ao abrir socket de comunicacao com servidor de logs\n", stderr);
    return -5;
  }
  const int plugin = create_openvpn_plugin_socket();
  if (plugin < 0) {
    std::fputs("Erro ao criar socket de comunicacao com plugin\n", stderr);
    return -6;
  }
  rc = fwd_add_waiting_fd(plugin, 1, 0, treat_openvpn_msg, nullptr, "treat_openvpn_msg");
  if (rc != 0) {
    std::fprintf(stderr, "Erro ao adicionar socket de comunicacao com o plugin: %d\n", rc);
    return -7;
  }
  return 0;
}
