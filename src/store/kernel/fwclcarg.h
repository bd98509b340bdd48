// The kernel API: the process-wide descriptor of /dev/vekmar-api and one
// wrapper per kind of request.
//
// Every wrapper builds its record in the caller's own stack, so concurrent
// callers on the shared descriptor never see each other's data; records that
// reference memory (rule ranges, serial lists) need it only until the wrapper
// returns.  Wrappers return the request's result: 0 for success, -1 with errno
// on failure (other results are named below).  Without an open descriptor a
// wrapper fails with EBADF.
#pragma once

#include <cstddef>

#include "store/kernel/fwcarga.h"

// Opens the device under the sandbox root unless it is open: 0 (also when
// already open) or -1, leaving it not open so that a later call tries again.
int fw_init();
// fw_init, then the descriptor is closed on exec: 0 or -1.
int fw_init_close_on_exec();
void fw_close();
// The descriptor, or -1 when not open.
int fw_get_fd();

int fw_envia_regra(int tabela, vku32 posicao, const regra* r, vku32 prof_num);
int fw_envia_regra6(int tabela, vku32 posicao, const regra6* r, vku32 prof_num);
// The NAT rule at `posicao` (table 5), its port ranges in chunks of 12 (table
// 16) and its links in chunks of 6 (table 36); the first failure ends it.
int fw_envia_conv(vku32 posicao, const regra_conv* conv);
int fw_envia_syn_addr(vku32 posicao, const syn_addr* s);
int fw_envia_redes_resp(vku32 posicao, const redes_resp* r);
// Tables 6, 7, 10 and 11 only; any other: -1 with EINVAL, nothing sent.
int fw_envia_sa(int tabela, vku32 posicao, const crypt_expand* ex);
int fw_op_proxy_crypt(int incluir, const proxy_crypt* pc);
int fw_envia_regra_ids(const regra_tmp* r);
int fw_envia_regra_block(const regra_block* r);
int fw_remove_regra_block(vku32 ip_origem);
// On `fd` when it is 0 or more, else on the library's descriptor.
int fw_envia_regra_cluster_ex(const regra_coop_clust* r, int fd);
// Tables 42 and 43 only (else -1 with EINVAL): `count` ranges of 8 bytes.
int fw_envia_list_pscan(int tabela, fwsubnet4* ranges, int count);
int fw_envia_prof_ids(vku32* serials, vku32 count);
int fw_envia_pipe(const fwdn_pipe* p);
int fw_envia_counter(vku32 counter_nr);
int fw_envia_regra_if(const fwcarga_regra_if* r);
int fw_envia_rede_regra_if(const fwcarga_regra_rede_if* r);
int fw_envia_regra_ctrlconn(const FWCtrlConnRule* r);
int fw_envia_ballink(const fw_ballink_envio* b);
int fw_envia_regra_admind(vku32 ip1, vku32 ip2, vku32 ip3);
int fw_envia_roaming_net(const fwfiltra_rede* r);
int fw_envia_bpf_rule(fwbpf_rule* rule, vku32 prof_id, int tabela);
int fw_envia_adv_routes(void* routes);
int fw_envia_vlan_gw(vku32 posicao, void* gateway);
// `size` bytes of `data` as the include data; over 264 bytes: -1 with EINVAL.
int fw_inclui_tabela(const void* data, size_t size, int tabela);
int fw_remove_tabela_ip(int tabela, vku32 posicao, vku32 ip);
int fw_remove_tabela(int tabela, vku32 posicao);
int fw_flush_tabela(int tabela);

// The parameter's value at its fixed width.  An unknown number: -1 with
// EINVAL; a text over 390 characters: 7; neither is sent.
int fw_envia_parametro(int parametro, const void* valor);
// The width in bytes that parameter `parametro` is sent with (a text counts
// its terminator's room, 391), or 0 for an unknown number.
size_t fw_parametro_width(int parametro);

// `group` may be null (64 zero bytes); longer than 63 characters it is cut.
int fw_op_perfil_all(int operacao, vku32 ip, vku32 prof_num, vku32 user_num, const char* group, int type, int protocol,
                     int port);
int fw_login_perfil(vku32 ip, vku32 prof_num, vku32 user_num, const char* group, int type);
int fw_bind_port_perfil(vku32 ip, vku32 prof_num, vku32 user_num, const char* group, int protocol, int port);

// The kernel's clock rate, 0 when the request fails.
int fw_get_hz();
int fw_set_hz(int hz);
// Copies the counter out only when the request succeeds.
int fw_get_counter(vku32 counter_nr, fwcounter_data* out);
int fw_get_coop_cluster_stat(CoopClustStat* out);
int fw_envia_ioctl_ptr(unsigned long request, void* record);
int fw_envia_ioctl_noptr(unsigned long request);

// Tunnel query on a descriptor of the caller's own: 0 when the kernel holds an
// encrypted tunnel between the client `ip_src` and the firewall's `ip_dst`.
int fw_check_crypt(int fd, vku32 ip_src, vku32 ip_dst);
