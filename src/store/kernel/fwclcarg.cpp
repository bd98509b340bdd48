/*
 * Turns calls into ioctl requests on the firewall's control device. fw_init opens one descriptor
 * for the whole process, which the senders read from an atomic; until it is open, they fail with
 * EBADF. Most senders clear a fixed-size record, fill in its head and table number, copy the
 * caller's data into it and pass it to ask. Pointers inside the copied data still refer to the
 * caller's memory, which must stay valid until the call returns. Long port and link lists of a NAT
 * rule are split over several requests, sent straight after the rule.
 */
#include "store/kernel/fwclcarg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/sys/vkroot.h"
#include "store/kernel/fwkdev.h"

namespace {

// The process-wide descriptor of the device; -1 means not open (descriptor 0
// is a valid descriptor for a daemon that closed its standard input).
std::atomic<int> g_fd{-1};
// Serialises opening and closing only; requests read the descriptor freely.
std::mutex g_open_lock;

// A negative descriptor is refused here with EBADF, the errno a closed descriptor would give, and
// never reaches the device.
int ask_on(int fd, unsigned long request, void* arg) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return fw_kdev_ioctl(fd, request, arg);
}

int ask(unsigned long request, void* arg) { return ask_on(g_fd.load(), request, arg); }

// Clearing the whole record first means that a sender filling only a few bytes of data sends zeros
// in the rest of it.
fwcarga_inc new_include(int tabela, vku32 operador) {
  fwcarga_inc rq;
  std::memset(&rq, 0, sizeof rq);
  rq.id = FWCARGA_ID;
  rq.tabela = static_cast<vku16>(tabela);
  rq.operador = operador;
  return rq;
}

// Takes the size from the pointed-to type, so T must be the exact record the table expects and no
// larger than fwcarga_data.
template <typename T>
int include_member(int tabela, vku32 operador, const T* member) {
  fwcarga_inc rq = new_include(tabela, operador);
  std::memcpy(&rq.data, member, sizeof(T));
  return ask(FW_IOC_INCLUI, &rq);
}

// Passing &ptr makes T a void*, so the eight bytes of the address are copied and not the record it
// points to.
int include_pointer(int tabela, vku32 operador, void* ptr) { return include_member(tabela, operador, &ptr); }

// Sends `count` port ranges in chunks of 12; entries beyond a short last
// chunk keep the previous chunk's, `total` tells the module how many exist.
int send_conv_ports(const regra_conv* conv) {
  fwcarga_inc rq = new_include(16, 0);
  portas_conv_envio& pc = rq.data.pc;
  const vku32 count = conv->tamanho_array;
  pc.total = static_cast<vku16>(count);
  // With 30 ranges the loop sends positions 0, 12 and 24 carrying 12, 12 and 6 entries, each with
  // total 30. An empty list sends nothing, and the first failure ends the loop with the earlier
  // chunks already sent.
  for (vku32 start = 0; start < count; start += FW_CONV_PORTS_PER_REQ) {
    const vku32 n = std::min<vku32>(count - start, FW_CONV_PORTS_PER_REQ);
    pc.posicao = static_cast<vku16>(start);
    std::memcpy(pc.a_portas, conv->array_porta + start, n * sizeof(portas_conv));
    if (int r = ask(FW_IOC_INCLUI, &rq); r != 0) return r;
  }
  return 0;
}

int send_conv_links(const regra_conv* conv) {
  fwcarga_inc rq = new_include(36, 0);
  ip_virts_conv_envio& iv = rq.data.conv_ipv;
  const vku32 count = conv->n_links;
  iv.total = static_cast<vku16>(count);
  // The test on count keeps links[0] from being read in an empty list. The record is reused for
  // each chunk, so the first link's policy goes out with all of them.
  if (count > 0) std::memcpy(iv.policy, conv->links[0].policy, sizeof iv.policy);
  for (vku32 start = 0; start < count; start += FW_CONV_LINKS_PER_REQ) {
    const vku32 n = std::min<vku32>(count - start, FW_CONV_LINKS_PER_REQ);
    iv.posicao = static_cast<vku16>(start);
    for (vku32 k = 0; k < n; ++k) {
      const link_conv& l = conv->links[start + k];
      iv.ip_virts[k] = l.ip_virtual;
      iv.mask_virts[k] = l.mask_virtual;
      iv.if_virtual[k] = l.if_virtual;
    }
    if (int r = ask(FW_IOC_INCLUI, &rq); r != 0) return r;
  }
  return 0;
}

bool listed(int n, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), n) != set.end(); }

}  // namespace

// Calling it again while the device is open does nothing and succeeds. A failed open leaves the
// descriptor at -1, so a later call can try again.
int fw_init() {
  std::lock_guard<std::mutex> hold(g_open_lock);
  if (g_fd.load() >= 0) return 0;
  int fd = fw_kdev_open(vk_root_path("/dev/vekmar-api").c_str());
  if (fd < 0) return -1;
  g_fd.store(fd);
  return 0;
}

int fw_init_close_on_exec() {
  if (fw_init() != 0) return -1;
  int fd = g_fd.load();
  // The descriptor is loaded and tested again because the lock was released when fw_init returned.
  // Reading the flags first keeps any that are already set.
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return 0;
}

void fw_close() {
  std::lock_guard<std::mutex> hold(g_open_lock);
  // The exchange sets the shared descriptor to -1 before the old one is closed, so requests that
  // start afterwards get EBADF and not a number the system may have reused.
  fw_kdev_close(g_fd.exchange(-1));
}

int fw_get_fd() { return g_fd.load(); }

int fw_envia_regra(int tabela, vku32 posicao, const regra* r, vku32 prof_num) {
  fwcarga_inc rq = new_include(tabela, posicao);
  rq.data.regra.r = *r;
  rq.data.regra.prof_num = prof_num;
  return ask(FW_IOC_INCLUI, &rq);
}

// Needs its own record and request number, since the table field is wider than in the IPv4
// include.
int fw_envia_regra6(int tabela, vku32 posicao, const regra6* r, vku32 prof_num) {
  fwcarga_inc_ipv6 rq;
  std::memset(&rq, 0, sizeof rq);
  rq.id = FWCARGA_ID;
  rq.tabela = static_cast<vku32>(tabela);
  rq.operador = posicao;
  rq.data.re6.r6 = *r;
  rq.data.re6.prof_num = prof_num;
  rq.data.re6.user_num = 0;
  return ask(FW_IOC_INCLUI_IPV6, &rq);
}

// The port and link requests carry operador 0 and do not name their rule, so they must follow it
// directly and in this order, with no other NAT rule sent in between. A failure returns at once
// and does not remove what was already sent.
int fw_envia_conv(vku32 posicao, const regra_conv* conv) {
  fwcarga_inc rq = new_include(5, posicao);
  std::memcpy(rq.data.conv, conv, FW_CONV_SENT_BYTES);
  if (int r = ask(FW_IOC_INCLUI, &rq); r != 0) return r;
  if (int r = send_conv_ports(conv); r != 0) return r;
  if (int r = send_conv_links(conv); r != 0) return r;
  return 0;
}

int fw_envia_syn_addr(vku32 posicao, const syn_addr* s) { return include_member(8, posicao, s); }

int fw_envia_redes_resp(vku32 posicao, const redes_resp* r) { return include_member(9, posicao, r); }

int fw_envia_sa(int tabela, vku32 posicao, const crypt_expand* ex) {
  if (!listed(tabela, {6, 7, 10, 11})) {
    errno = EINVAL;
    return -1;
  }
  return include_member(tabela, posicao, ex);
}

int fw_op_proxy_crypt(int incluir, const proxy_crypt* pc) {
  fwcarga_inc rq = new_include(17, 0);
  rq.data.crypt = *pc;
  // Both directions send the full record; only the request number differs.
  return ask(incluir != 0 ? FW_IOC_INCLUI : FW_IOC_EXCLUI, &rq);
}

int fw_envia_regra_ids(const regra_tmp* r) { return include_member(27, 0, r); }

int fw_envia_regra_block(const regra_block* r) { return include_member(41, 0, r); }

int fw_remove_regra_block(vku32 ip_origem) { return fw_remove_tabela_ip(41, 0, ip_origem); }

int fw_envia_regra_cluster_ex(const regra_coop_clust* r, int fd) {
  fwcarga_inc rq = new_include(28, 0);
  rq.data.clust = *r;
  // A negative fd selects the shared descriptor, which lets a caller use one it opened itself.
  return ask_on(fd >= 0 ? fd : g_fd.load(), FW_IOC_INCLUI, &rq);
}

int fw_envia_list_pscan(int tabela, fwsubnet4* ranges, int count) {
  if (tabela != 42 && tabela != 43) {
    errno = EINVAL;
    return -1;
  }
  fwcarga_inc rq = new_include(tabela, 0);
  rq.data.pscan_ioctl.buffer = ranges;
  // Points at this function's own copy of count, which lives until the request returns; a length
  // written back there does not reach the caller.
  rq.data.pscan_ioctl.plen = &count;
  return ask(FW_IOC_INCLUI, &rq);
}

int fw_envia_prof_ids(vku32* serials, vku32 count) {
  fwcarga_inc rq = new_include(53, 0);
  rq.data.ioctl_data.buffer = serials;
  // Counts elements and not bytes: five serials give 5, not 20.
  rq.data.ioctl_data.len = count;
  return ask(FW_IOC_INCLUI, &rq);
}

int fw_envia_pipe(const fwdn_pipe* p) { return include_member(30, 0, p); }

int fw_envia_counter(vku32 counter_nr) {
  // The counter's number travels as the position, and the data part stays zero.
  fwcarga_inc rq = new_include(31, counter_nr);
  return ask(FW_IOC_INCLUI, &rq);
}

int fw_envia_regra_if(const fwcarga_regra_if* r) { return include_member(33, 0, r); }

int fw_envia_rede_regra_if(const fwcarga_regra_rede_if* r) { return include_member(34, 0, r); }

int fw_envia_regra_ctrlconn(const FWCtrlConnRule* r) { return include_member(32, 0, r); }

int fw_envia_ballink(const fw_ballink_envio* b) { return include_member(35, 0, b); }

int fw_envia_regra_admind(vku32 ip1, vku32 ip2, vku32 ip3) {
  const vku32 pairs[3] = {ip1, ip2, ip3};
  // The & makes T an array of three, so 12 bytes are copied; passing pairs alone would copy only
  // the first address.
  return include_member(37, 0, &pairs);
}

int fw_envia_roaming_net(const fwfiltra_rede* r) { return include_member(38, 0, r); }

int fw_envia_bpf_rule(fwbpf_rule* rule, vku32 prof_id, int tabela) {
  fwcarga_bpf_rule b{rule, prof_id};
  return include_member(tabela, 0, &b);
}

int fw_envia_adv_routes(void* routes) { return include_pointer(54, 0, routes); }

int fw_envia_vlan_gw(vku32 posicao, void* gateway) { return include_pointer(56, posicao, gateway); }

int fw_inclui_tabela(const void* data, size_t size, int tabela) {
  if (size > FWCARGA_DATA_BYTES) {
    errno = EINVAL;
    return -1;
  }
  fwcarga_inc rq = new_include(tabela, 0);
  // Skipping the copy for size 0 allows a null data pointer.
  if (size > 0) std::memcpy(&rq.data, data, size);
  return ask(FW_IOC_INCLUI, &rq);
}

int fw_remove_tabela_ip(int tabela, vku32 posicao, vku32 ip) {
  tipo_cab_carga rq;
  std::memset(&rq, 0, sizeof rq);
  rq.id = FWCARGA_ID;
  rq.tabela = static_cast<vku16>(tabela);
  rq.operador = posicao;
  rq.data = ip;
  return ask(FW_IOC_REMOVE, &rq);
}

int fw_remove_tabela(int tabela, vku32 posicao) { return fw_remove_tabela_ip(tabela, posicao, 0); }

int fw_flush_tabela(int tabela) {
  tipo_cab_carga rq;
  std::memset(&rq, 0, sizeof rq);
  rq.id = FWCARGA_ID;
  rq.tabela = static_cast<vku16>(tabela);
  return ask(FW_IOC_FLUSH, &rq);
}

// Returns how many bytes of the value belong to parameter n, or 0 for a number it does not know,
// which fw_envia_parametro refuses with EINVAL.
size_t fw_parametro_width(int n) {
  if (listed(n, {0, 5, 6, 7, 8, 9, 10, 12, 18, 33, 35, 42, 43, 44, 45, 46, 47, 48, 74})) return 2;
  if (listed(n, {1, 2, 14, 25, 27, 34, 36, 38, 39, 41, 49, 50, 51, 67, 71})) return 4;
  if (listed(n, {13, 16, 37})) return FWCARGA_PAR_STR;
  if (listed(n, {15, 40})) return sizeof(interface_vekmar);
  // Has the width of a text but is not in the text list of fw_envia_parametro, so all 391 bytes
  // are copied and the caller's buffer must be that large.
  if (n == 60) return FWCARGA_PAR_STR;
  return 0;
}

int fw_envia_parametro(int parametro, const void* valor) {
  const size_t width = fw_parametro_width(parametro);
  if (width == 0) {
    errno = EINVAL;
    return -1;
  }
  fwcarga_par rq;
  std::memset(&rq, 0, sizeof rq);
  rq.id = FWCARGA_ID;
  rq.parametro = static_cast<vku16>(parametro);
  if (listed(parametro, {13, 16, 37})) {
    // The text's own length, looked at no further than the record holds.
    const char* text = static_cast<const char*>(valor);
    const size_t len = strnlen(text, FWCARGA_PAR_STR);
    // A text of 390 characters still fits with its terminator. A longer one returns 7, not -1,
    // with errno left alone and nothing sent.
    if (len > FWCARGA_PAR_STR - 1) return 7;
    std::memcpy(rq.valor.str, text, len + 1);
  } else {
    // Reads exactly width bytes, so valor must point to a value of the parameter's own width.
    std::memcpy(&rq.valor, valor, width);
  }
  return ask(FW_IOC_PARAMETRO, &rq);
}

int fw_op_perfil_all(int operacao, vku32 ip, vku32 prof_num, vku32 user_num, const char* group, int type, int protocol,
                     int port) {
  fwcarga_prof rq;
  std::memset(&rq, 0, sizeof rq);
  rq.id = FWCARGA_ID;
  rq.operacao = static_cast<vku16>(operacao);
  rq.ip_origem = ip;
  rq.prof_num = prof_num;
  rq.user_num = user_num;
  rq.type = static_cast<vku8>(type);
  rq.protocol = static_cast<vku8>(protocol);
  rq.port = static_cast<vku16>(port);
  // Copies at most 63 characters, so a name of 70 is cut and the cleared last byte ends it. A null
  // group is sent as an empty name.
  if (group != nullptr) std::memcpy(rq.group, group, strnlen(group, FWCARGA_GROUP_BYTES - 1));
  return ask(FW_IOC_PERFIL, &rq);
}

int fw_login_perfil(vku32 ip, vku32 prof_num, vku32 user_num, const char* group, int type) {
  return fw_op_perfil_all(FWCARGA_PROF_LOGIN, ip, prof_num, user_num, group, type, 0, 0);
}

int fw_bind_port_perfil(vku32 ip, vku32 prof_num, vku32 user_num, const char* group, int protocol, int port) {
  return fw_op_perfil_all(FWCARGA_PROF_BIND, ip, prof_num, user_num, group, 0, protocol, port);
}

int fw_get_hz() {
  vki32 hz = 0;
  // A failed request also gives 0, so callers cannot take 0 as a rate.
  return ask(FW_IOC_GET_HZ, &hz) == 0 ? hz : 0;
}

int fw_set_hz(int hz) {
  vki32 v = hz;
  return ask(FW_IOC_SET_HZ, &v);
}

int fw_get_counter(vku32 counter_nr, fwcounter_data* out) {
  fwcounter_carga rq;
  std::memset(&rq, 0, sizeof rq);
  rq.counter_nr = counter_nr;
  int r = ask(FW_IOC_COUNTER, &rq);
  // Copied bytewise because data lies at offset 4 of a packed record. On failure out is left
  // untouched.
  if (r == 0) std::memcpy(out, &rq.data, sizeof rq.data);
  return r;
}

int fw_get_coop_cluster_stat(CoopClustStat* out) {
  CoopClustOpCtl rq;
  std::memset(&rq, 0, sizeof rq);
  rq.magicNum = COOP_CLUST_MAGIC;
  rq.op = COOP_CLUST_GET_STAT;
  int r = ask(FW_IOC_COOP_CLUST, &rq);
  if (r == 0) *out = rq.d.stat;
  return r;
}

// The size encoded in request must match the record, since nothing here checks it.
int fw_envia_ioctl_ptr(unsigned long request, void* record) { return ask(request, record); }

int fw_envia_ioctl_noptr(unsigned long request) { return ask(request, nullptr); }

// Uses only the caller's descriptor, with no fallback to the shared one, so it works without
// fw_init.
int fw_check_crypt(int fd, vku32 ip_src, vku32 ip_dst) {
  fwcarga_check_crypt rq{FWCARGA_ID, ip_src, ip_dst};
  return ask_on(fd, FW_IOC_CHECK_CRYPT, &rq);
}
