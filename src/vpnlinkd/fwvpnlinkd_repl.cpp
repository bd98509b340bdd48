// Replication of /etc/openvpn: sent on request of the configuration side
// (message 5), received as cluster state 67.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/openvpn/clfwvpnlink.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/confl/fwstatexd.h"
#include "store/eventlog/fwcllog.h"
#include "vpnlinkd/fwvpnlinkd.h"

namespace {

void log_replication_failure() {
  envia_novo_ev_r(log_sock, get_acao(OPENVPN_WARNING), FWVPNLINK_LOG_MODULE, 4, OPENVPN_WARNING,
                  "Erro ao replicar configuracao", "");
}

// An empty directory gives an archive without members, which no member
// could install: the marker keeps one member in it.
void mark_empty_dir() {
  const int fd = open(vk_root_path(OPENVPN_EMPTY_MARK).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd >= 0) close(fd);
}

}  // namespace

int treat_openvpn_replication(const fwvpnlink_msg* msg) {
  if (msg->id != FWVPNLINK_CLUSTER_REPLICATION) return -1;
  mark_empty_dir();
  if (create_openvpn_dir_zip() != 0) {
    log_replication_failure();
    return -2;
  }
  // fwstatexd and the other members are told the system path; the receiving
  // side here never takes a path from the state, it installs only this one.
  const size_t len = std::strlen(OPENVPN_CONF_ZIP) + 1;
  if (cluster_sock < 0 || confl_send_file_to_cluster(FWSTATEXD_FILE_GENERIC, OPENVPN_CONF_ZIP, 0) != 0 ||
      confl_commit_st_perm(cluster_sock, OPENVPN_CONF_ZIP, static_cast<int>(len),
                           CONFL_ST_OPENVPN_CONF | CONFL_ST_NO_WAIT, 0, 0, 0, 0, getpid()) != 0) {
    log_replication_failure();
    return -3;
  }
  unlink(vk_root_path(OPENVPN_EMPTY_MARK).c_str());
  unlink(vk_root_path(OPENVPN_CONF_ZIP).c_str());
  return 0;
}

int cluster_st_recvd(int fd, void*, int r, int) {
  if (!r) return 0;
  vki32 st = 0;
  void* data = nullptr;
  int len = 0;
  if (confl_read_st(fd, &st, &data, &len) != 0) return 1;
  std::free(data);  // only the fixed archive path is ever installed
  if (st != CONFL_ST_OPENVPN_CONF || len <= 0) return 0;
  return replace_openvpn_conf_dir(vk_root_path(OPENVPN_CONF_ZIP).c_str()) == 0 ? 0 : 2;
}
