// Records of the firewall kernel module's control device /dev/vekmar-api.
//
// Every record is sent as it lies in memory, so the layouts below are the
// module's own: field order, widths and padding are fixed, and each record's
// size and the offsets the module reads are checked at compile time.  Pointer
// members hold addresses in the calling process; the module reads the data
// behind them while the request runs.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>

#include "records/cluster/coop_stat.h"
#include "records/filters/pscan.h"
#include "records/system/interface_vekmar.h"
#include "runtime/types/vktypes.h"

// The sizes and offsets asserted below count eight bytes for a pointer. With four-byte pointers,
// fwsubnet_array4 would shrink from 16 bytes to 8, and the request numbers, which contain the
// record sizes, would change as well.
static_assert(sizeof(void*) == 8, "the kernel records are the 64-bit layouts");

// First field of every request of numbers 30 to 36 and 52.
constexpr vku32 FWCARGA_ID = 0x1E1487;

// Interface record shared by several members (interface_vekmar).

// ---- Filter rules ---------------------------------------------------------

typedef struct fwsubnet4_ {
  vku32 begin;  // inclusive range, host order
  vku32 end;
} fwsubnet4;
static_assert(sizeof(fwsubnet4) == 8);

// Only the address in data travels with a rule, not the ranges behind it, so the array must stay
// valid until the request returns. The members take 10 bytes; the pointer's alignment rounds them
// up to 16.
typedef struct fwsubnet_array4_ {
  fwsubnet4* data;
  vku16 size;
} fwsubnet_array4;
static_assert(sizeof(fwsubnet_array4) == 16);

// The address 2001:db8::1 is stored as 0x20010DB8, 0, 0, 1, so comparing two addresses has to
// start at index 0.
typedef struct fwsubnet6_ {
  vku32 begin[4];  // most significant word first, each word in host order
  vku32 end[4];
} fwsubnet6;
static_assert(sizeof(fwsubnet6) == 32);

typedef struct fwsubnet_array6_ {
  fwsubnet6* data;
  vku16 size;
} fwsubnet_array6;
static_assert(sizeof(fwsubnet_array6) == 16);

// Four 16-bit fields and one 32-bit field give 12 bytes without padding, which lets portas_envio
// hold ten of them in 8 + 10 * 12 = 128 bytes.
typedef struct portas_ {
  vku16 lower;
  vku16 upper;
  vku16 proxy_id;
  vku16 contexto_id;
  vku32 timeout;
} portas;
static_assert(sizeof(portas) == 12);

// The hour grid is hour-major: the byte of hour h and day d is hora[7 * h + d].
constexpr int FW_HORA_BYTES = 24 * 7;

// Copying a regra copies its pointers and not what they point to. The two range arrays and
// array_porta therefore stay with the caller and must outlive the request that carries the copy.
typedef struct regra_ {
  fwsubnet_array4 source;
  fwsubnet_array4 destination;
  vku32 numero;
  vku8 action;
  vku8 log;
  vku8 restrictions;
  // Hour 13 of day 2 is byte 7 * 13 + 2 = 93; the last byte, 167, is hour 23 of day 6.
  vku8 hora[FW_HORA_BYTES];
  vku16 tamanho_array;
  portas* array_porta;
  vku32 pipe;
  vku32 pipe_pai;
  vku32 peso;
  vku32 counter_nr;
  vku32 valid_from;
  vku32 valid_to;
  struct regra_* prox;
} regra;
static_assert(sizeof(regra) == 256);
// The grid runs from offset 39 to 207, and one byte of padding brings tamanho_array to 208. A
// further one-byte field before the grid would use up that padding and move hora while the total
// size stayed the same, which is why the offset of hora is checked on its own.
static_assert(offsetof(regra, destination) == 16 && offsetof(regra, numero) == 32 && offsetof(regra, hora) == 39);
static_assert(offsetof(regra, tamanho_array) == 208 && offsetof(regra, array_porta) == 216);
static_assert(offsetof(regra, pipe) == 224 && offsetof(regra, counter_nr) == 236 && offsetof(regra, valid_to) == 244);
static_assert(offsetof(regra, prox) == 248);

// Differs from regra only in the types behind its range arrays and its list link. Those are
// reached through pointers, so the fields keep the offsets they have in regra and the size is
// again 256.
typedef struct regra6_ {
  fwsubnet_array6 source;
  fwsubnet_array6 destination;
  vku32 numero;
  vku8 action;
  vku8 log;
  vku8 restrictions;
  vku8 hora[FW_HORA_BYTES];
  vku16 tamanho_array;
  portas* array_porta;
  vku32 pipe;
  vku32 pipe_pai;
  vku32 peso;
  vku32 counter_nr;
  vku32 valid_from;
  vku32 valid_to;
  struct regra6_* prox;
} regra6;
static_assert(sizeof(regra6) == 256);
static_assert(offsetof(regra6, tamanho_array) == 208 && offsetof(regra6, array_porta) == 216);

// The 256-byte rule and prof_num make 260 bytes, rounded up to 264 by the pointers' alignment.
// That is exactly FWCARGA_DATA_BYTES, so a larger rule would not fit the include record without
// changing its size and request number.
typedef struct regra_envio_ {
  regra r;
  vku32 prof_num;  // access-profile serial, 0 for ordinary rules
} regra_envio;
static_assert(sizeof(regra_envio) == 264 && offsetof(regra_envio, prof_num) == 256);

typedef struct portas_envio_ {
  vku32 prof_num;
  vku16 posicao;
  vku16 total;
  portas a_portas[10];
} portas_envio;
static_assert(sizeof(portas_envio) == 128);

// ---- NAT ------------------------------------------------------------------

// The first 76 bytes of the NAT rule record: what the module reads of it.
constexpr size_t FW_CONV_SENT_BYTES = 76;

// The five bytes of real fields would be rounded up to six anyway, because of the 16-bit members;
// naming the last byte lets a sender set it.
typedef struct portas_conv_ {
  vku16 lower;
  vku16 upper;
  vku8 protocolo;
  vku8 pad;
} portas_conv;
static_assert(sizeof(portas_conv) == 6);

// The request records hold arrays of these fixed lengths, so longer lists are split over several
// requests: 30 port ranges take three, and 8 links take two.
constexpr int FW_CONV_PORTS_PER_REQ = 12;
constexpr int FW_CONV_LINKS_PER_REQ = 6;

typedef struct portas_conv_envio_ {
  // Index, within the rule's whole list, of the first entry in this request; total is the length
  // of the whole list and not the number of entries carried here.
  vku16 posicao;
  vku16 total;
  portas_conv a_portas[FW_CONV_PORTS_PER_REQ];
} portas_conv_envio;
static_assert(sizeof(portas_conv_envio) == 76);

typedef struct ip_virts_conv_envio_ {
  vku16 posicao;
  vku16 total;
  vku32 ip_virts[FW_CONV_LINKS_PER_REQ];
  vku32 mask_virts[FW_CONV_LINKS_PER_REQ];
  interface_vekmar if_virtual[FW_CONV_LINKS_PER_REQ];
  // One policy serves all the links of a request, although each link_conv has its own; the sender
  // takes it from the rule's first link.
  char policy[64];
} ip_virts_conv_envio;
static_assert(sizeof(ip_virts_conv_envio) == 212);
static_assert(offsetof(ip_virts_conv_envio, mask_virts) == 28 && offsetof(ip_virts_conv_envio, if_virtual) == 52);
static_assert(offsetof(ip_virts_conv_envio, policy) == 148);

// The kernel NAT record.  Only its first 76 bytes travel in the include
// request; its port ranges and links follow in requests of their own.
typedef struct link_conv_ {
  void* link;  // left null
  vku32 ip_virtual;
  vku32 mask_virtual;
  interface_vekmar if_virtual;
  char policy[64];
} link_conv;
static_assert(sizeof(link_conv) == 96 && offsetof(link_conv, if_virtual) == 16 && offsetof(link_conv, policy) == 32);

// Fifteen 32-bit fields end at offset 60, where porta_virt starts, so adding or resizing a field
// before it shifts what the 76 sent bytes contain. The fields from tamanho_array on lie outside
// that prefix; the sender reads the port and link arrays through them to build the later requests.
typedef struct regra_conv_ {
  vku32 ip_origem;
  vku32 mask_origem;
  vku32 ip_destino;
  vku32 mask_destino;
  vku32 ip_virtual;
  vku32 mask_virtual;
  vku32 persist_t;
  vku32 tipo_conv;
  vku32 alg_bal;
  vku32 n_regra;
  vku32 p_total;
  vku32 peso;
  vku32 ativa;
  vku32 n_con;
  vku32 down;
  vku16 porta_virt;
  interface_vekmar if_virtual;
  vku32 tamanho_array;
  portas_conv* array_porta;
  vku32 n_links;
  link_conv* links;
  void* first_bal;
  struct regra_conv_* prox;
} regra_conv;
static_assert(sizeof(regra_conv) == 128 && offsetof(regra_conv, porta_virt) == 60);
static_assert(offsetof(regra_conv, if_virtual) == 62 && offsetof(regra_conv, tamanho_array) == 80);
static_assert(offsetof(regra_conv, array_porta) == 88 && offsetof(regra_conv, n_links) == 96);
static_assert(offsetof(regra_conv, links) == 104 && offsetof(regra_conv, prox) == 120);

// ---- Security associations ------------------------------------------------

typedef struct crypt_expand_ {
  vku32 ip_src;
  vku32 mask_src;
  vku32 ip_dst;
  vku32 mask_dst;
  vku8 auth;
  vku8 crypt;
  vku8 key_config;
  vku8 direction;
  vku8 user_auth;
  vku8 expanded;
  union {
    struct {
      vku8 a_key[20];
      vku16 a_key_len;
      vku32 spi;
    } no_crypt;
    struct {
      vku8 a_key[20];
      vku16 a_key_len;
      vku8 key[8];
      vku8 iv_size;
      vku32 spi;
    } des;
    struct {
      vku8 a_key[20];
      vku16 a_key_len;
      vku8 k1[8];
      vku8 k2[8];
      vku8 k3[8];
      vku8 iv_size;
      vku32 spi;
    } des_3;
    struct {
      vku8 a_key[20];
      vku16 a_key_len;
      vku8 key[32];
      vku8 iv_size;
      vku32 spi;
    } blowfish;
    struct {
      vku8 key_index;
      vku8 negociado;
      vku8 secret[32];
    } skip;
  } keys;
} crypt_expand;
// The six one-byte fields end at 22, and the union starts at 24 because spi needs four-byte
// alignment. Its largest member, blowfish, takes 60 bytes, which gives the total of 84.
static_assert(sizeof(crypt_expand) == 84 && offsetof(crypt_expand, keys) == 24);
static_assert(offsetof(crypt_expand, keys.no_crypt.spi) == 24 + 24);
static_assert(offsetof(crypt_expand, keys.des.iv_size) == 24 + 30 && offsetof(crypt_expand, keys.des.spi) == 24 + 32);
static_assert(offsetof(crypt_expand, keys.des_3.k3) == 24 + 38 && offsetof(crypt_expand, keys.des_3.spi) == 24 + 48);
static_assert(offsetof(crypt_expand, keys.blowfish.iv_size) == 24 + 54);
static_assert(offsetof(crypt_expand, keys.blowfish.spi) == 24 + 56);
static_assert(offsetof(crypt_expand, keys.skip.secret) == 24 + 2);

// ---- Small tables -----------------------------------------------------------

typedef struct syn_addr_ {
  vku32 ip_destino;
  vku32 mask_destino;
  struct syn_addr_* prox;  // the sender's list link; the module ignores it
} syn_addr;
static_assert(sizeof(syn_addr) == 16);

typedef struct redes_resp_ {
  vku32 ip;
  vku32 mask;
  struct redes_resp_* prox;
} redes_resp;
static_assert(sizeof(redes_resp) == 16);

// The record is copied whole into the request, including prox and the gaps at bytes 12 to 15 and
// 26 to 31, which come from the alignment of timestamp and of the pointer.
typedef struct proxy_crypt_ {
  vku32 ip_src;
  vku32 ip_dst;
  vku32 mask_dst;
  vku64 timestamp;
  vku8 user_auth;
  vku8 encrypted;
  struct proxy_crypt_* prox;
} proxy_crypt;
static_assert(sizeof(proxy_crypt) == 40 && offsetof(proxy_crypt, timestamp) == 16 && offsetof(proxy_crypt, prox) == 32);

typedef struct regra_tmp_ {
  vku32 ip_origem;
  vku32 ip_destino;
  vki32 timeout;
  vku16 port;
  vku8 protocolo;
  vku8 block;
  vku8 log;
  struct regra_tmp_* prox;
  struct regra_tmp_* ant;
} regra_tmp;
static_assert(sizeof(regra_tmp) == 40 && offsetof(regra_tmp, log) == 16 && offsetof(regra_tmp, ant) == 32);

// regra_block (one blocked source) is the record of records/filters/pscan.h.

typedef struct regra_coop_clust_ {
  vku32 src_ip;
  vku32 src_mask;
  vku16 tcp_ports[3];
  vku16 udp_ports[5];
} regra_coop_clust;
static_assert(sizeof(regra_coop_clust) == 24 && offsetof(regra_coop_clust, udp_ports) == 14);

typedef struct fwcarga_regra_if_ {
  interface_vekmar iface;
  vku32 if_externa;
} fwcarga_regra_if;
static_assert(sizeof(fwcarga_regra_if) == 20);

typedef struct fwfiltra_rede_ {
  vku32 addr;
  vku32 mask;
} fwfiltra_rede;
static_assert(sizeof(fwfiltra_rede) == 8);

typedef struct fwcarga_regra_rede_if_ {
  interface_vekmar iface;
  fwfiltra_rede rede;
} fwcarga_regra_rede_if;
static_assert(sizeof(fwcarga_regra_rede_if) == 24);

// The module declares this rule without padding after its two links' data.
#pragma pack(push, 4)
typedef struct FWCtrlConnRule_ {
  void* next;
  void* contable;
  vku32 src_ip;
  vku32 src_mask;
  vku32 dst_ip;
  vku32 dst_mask;
  vku16 port_from;
  vku16 port_to;
  vku8 proto;
  vki32 max_conns_per_ip;
} FWCtrlConnRule;
#pragma pack(pop)
// Packing to four bytes lets the record end at 44 instead of being rounded up to 48. Three bytes
// of padding still follow proto, which keeps max_conns_per_ip at 40. The pop above matters as
// much: under the same packing fwcarga_bpf_rule would shrink from 16 bytes to 12.
static_assert(sizeof(FWCtrlConnRule) == 44 && offsetof(FWCtrlConnRule, proto) == 36);
static_assert(offsetof(FWCtrlConnRule, max_conns_per_ip) == 40);

typedef struct fw_ballink_envio_ {
  vku8 resp_mask[32];
  vku32 ip_check[3];
  vku32 subnet_ip;
  vku32 subnet_mask;
  vku32 peso;
  vku32 type;
  char policy[64];
} fw_ballink_envio;
static_assert(sizeof(fw_ballink_envio) == 124 && offsetof(fw_ballink_envio, policy) == 60);

// One address pair of an application-filter (table 39) or IDS (table 44)
// rule.  The list links belong to the kernel: the sender leaves them 0.
typedef struct fwbpf_rule_ {
  struct fwbpf_rule_* next;
  struct fwbpf_rule_* prev;
  vku32 src_ip;  // network order; no source is 0 and 0
  vku32 src_mask;
  vku32 dst_ip;
  vku32 dst_mask;
} fwbpf_rule;
static_assert(sizeof(fwbpf_rule) == 32 && offsetof(fwbpf_rule, src_ip) == 16);
static_assert(offsetof(fwbpf_rule, dst_ip) == 24 && offsetof(fwbpf_rule, dst_mask) == 28);

typedef struct fwcarga_bpf_rule_ {
  fwbpf_rule* rule;  // read by the module during the request
  vku32 prof_id;
} fwcarga_bpf_rule;
static_assert(sizeof(fwcarga_bpf_rule) == 16);

// Holds the count itself, whereas fwscanwatch_ioctl holds the address of one; the two are both 16
// bytes long, so the size check cannot tell them apart.
typedef struct fwcarga_ioctl_ {
  void* buffer;
  vku32 len;  // element count
} fwcarga_ioctl;
static_assert(sizeof(fwcarga_ioctl) == 16);

typedef struct fwscanwatch_ioctl_ {
  void* buffer;
  // The count is passed by address, so the int, like the buffer, has to stay alive until the
  // request returns.
  int* plen;
} fwscanwatch_ioctl;
static_assert(sizeof(fwscanwatch_ioctl) == 16);

// ---- Pipes ------------------------------------------------------------------

typedef struct fwdn_heap_ {
  vku32 size;
  vku32 elements;
  void* p;
  vku32 offset;
} fwdn_heap;
static_assert(sizeof(fwdn_heap) == 24);

// Thirteen bytes of fields are rounded up to 16, and the alignment is only four, so the record can
// sit at offset 44 of fwdn_flow_set with no gap before it.
typedef struct fwdn_flow_id_ {
  vku32 dst_ip;
  vku32 src_ip;
  vku16 dst_port;
  vku16 src_port;
  vku8 proto;
} fwdn_flow_id;
static_assert(sizeof(fwdn_flow_id) == 16);

typedef struct fwdn_flow_set_ {
  void* next;
  void* prev;
  vku32 fs_nr;
  vku32 flags_fs;
  void* pipe;
  vku32 parent_nr;
  vku32 weight;
  vku32 qsize;
  fwdn_flow_id flow_mask;
  vku32 rq_size;
  vku32 rq_elements;
  void* rq;
  vku32 last_expired;
  vku32 backlogged;
  vku32 n_rule_refs;
  vku8 diffserv_dscp;
} fwdn_flow_set;
static_assert(sizeof(fwdn_flow_set) == 96 && offsetof(fwdn_flow_set, flow_mask) == 44);
static_assert(offsetof(fwdn_flow_set, rq) == 72 && offsetof(fwdn_flow_set, diffserv_dscp) == 92);

// The pipe is sent by value and fills fwcarga_data exactly: 168 bytes before fs and 96 for fs. Any
// growth, also inside fwdn_flow_set or fwdn_heap, would enlarge the include record used for the
// other tables.
typedef struct fwdn_pipe_ {
  void* next;
  void* prev;
  vku32 pipe_nr;
  vku64 bandwidth;
  vku64 rev_bandwidth;
  void* head;
  void* tail;
  fwdn_heap scheduler_heap;
  fwdn_heap not_eligible_heap;
  fwdn_heap idle_heap;
  vku64 V;
  vku32 sum;
  vku64 numbytes;
  vku64 sched_time;
  // Seven bytes from offset 160 leave one byte of padding before fs. An eighth entry would fit
  // there without moving anything, so the checks below would not notice it.
  vku8 diffserv_dscp[7];
  fwdn_flow_set fs;
} fwdn_pipe;
static_assert(sizeof(fwdn_pipe) == 264 && offsetof(fwdn_pipe, bandwidth) == 24);
static_assert(offsetof(fwdn_pipe, scheduler_heap) == 56 && offsetof(fwdn_pipe, idle_heap) == 104);
static_assert(offsetof(fwdn_pipe, V) == 128 && offsetof(fwdn_pipe, numbytes) == 144);
static_assert(offsetof(fwdn_pipe, diffserv_dscp) == 160 && offsetof(fwdn_pipe, fs) == 168);

// ---- Include, remove, flush --------------------------------------------------

typedef struct tipo_cab_carga_ {
  // Remove and flush share this record. A remove gives a position in operador or an address in
  // data, while a flush sends both as 0 and names only the table.
  vku32 id;
  vku16 tabela;
  vku32 operador;  // position in the table
  vku32 data;      // an IPv4 address (remove by address)
} tipo_cab_carga;
static_assert(sizeof(tipo_cab_carga) == 16 && offsetof(tipo_cab_carga, operador) == 8);

constexpr size_t FWCARGA_DATA_BYTES = 264;

// Every member starts at offset 0, so copying a record to the start of the union gives the same
// bytes as assigning it to its member. include_member and fw_inclui_tabela in fwclcarg.cpp rely on
// this.
typedef union fwcarga_data_ {
  regra_envio regra;
  vku8 conv[FW_CONV_SENT_BYTES];
  portas_conv_envio pc;
  ip_virts_conv_envio conv_ipv;
  crypt_expand ex;
  syn_addr syn;
  redes_resp resp;
  proxy_crypt crypt;
  regra_tmp ids;
  regra_block block;
  regra_coop_clust clust;
  fwdn_pipe pipe;
  vku32 counter;
  fwcarga_regra_if regra_if;
  fwcarga_regra_rede_if regra_rede_if;
  FWCtrlConnRule regra_ctrlconn;
  fw_ballink_envio ballink;
  vku32 admind_pairs[3];
  fwfiltra_rede rede;
  fwcarga_bpf_rule bpf_rule;
  fwcarga_ioctl ioctl_data;
  fwscanwatch_ioctl pscan_ioctl;
  // This and the next two members carry nothing but an address; the record behind it stays in the
  // caller's memory.
  void* adv_rt;
  void* vlan_gw;
  void* bypass_rule;
  portas_envio pe;
  // Gives the union at least 264 bytes, while the check below fails if another member outgrows it.
  vku8 raw[FWCARGA_DATA_BYTES];
} fwcarga_data;
static_assert(sizeof(fwcarga_data) == FWCARGA_DATA_BYTES);

// The value of tabela decides which member of data is meant. Four bytes of padding follow
// operador, because the pointers in the union need eight-byte alignment. The request number states
// 280 bytes even when a table uses only a few of them.
typedef struct fwcarga_inc_ {
  vku32 id;
  vku16 tabela;
  vku32 operador;
  fwcarga_data data;
} fwcarga_inc;
static_assert(sizeof(fwcarga_inc) == 280 && offsetof(fwcarga_inc, operador) == 8 && offsetof(fwcarga_inc, data) == 16);

typedef struct portas_envio6_ {
  vku32 prof_num;
  vku16 posicao;
  vku16 total;
  portas a_portas[20];
} portas_envio6;
static_assert(sizeof(portas_envio6) == 248);

// The table number is 32 bits wide here, against 16 in fwcarga_inc, so the two heads are not
// interchangeable although both records are 280 bytes with data at 16. user_num takes the last
// four bytes, which are padding after prof_num in regra_envio.
typedef struct fwcarga_inc_ipv6_ {
  vku32 id;
  vku32 tabela;
  vku32 operador;
  union {
    struct {
      regra6 r6;
      vku32 prof_num;
      vku32 user_num;
    } re6;
    portas_envio6 pe6;
  } data;
} fwcarga_inc_ipv6;
static_assert(sizeof(fwcarga_inc_ipv6) == 280 && offsetof(fwcarga_inc_ipv6, data) == 16);
static_assert(offsetof(fwcarga_inc_ipv6, data.re6.prof_num) == 272 &&
              offsetof(fwcarga_inc_ipv6, data.re6.user_num) == 276);

// ---- Parameters -------------------------------------------------------------

constexpr size_t FWCARGA_PAR_STR = 391;  // 390 characters and the terminator

// The cluster type (0 none, 1 cooperative, 2 and 3 with one master), 32 bits.
constexpr int FWCARGA_PAR_CLUSTER = 67;

// The text's 391 bytes are rounded up to 392 by the 32-bit members, which gives 8 + 392 = 400. The
// numeric members share the first bytes of valor, so a 16-bit parameter fills only the first two.
typedef struct fwcarga_par_ {
  vku32 id;
  vku16 parametro;
  union {
    char str[FWCARGA_PAR_STR];
    vki32 par_32;
    vku32 par_u_32;
    vki16 par_16;
    vku16 par_u_16;
    interface_vekmar interf;
  } valor;
} fwcarga_par;
static_assert(sizeof(fwcarga_par) == 400 && offsetof(fwcarga_par, valor) == 8);

// ---- Access profiles of addresses -------------------------------------------

enum fwcarga_prof_op {
  FWCARGA_PROF_REFRESH = 0,
  FWCARGA_PROF_LOGOUT = 1,
  FWCARGA_PROF_LOGIN = 2,
  FWCARGA_PROF_BIND = 3
};

enum fwcarga_prof_type {
  FWCARGA_PROF_NORMAL = 0,
  FWCARGA_PROF_MULTIPLE = 1,
  FWCARGA_PROF_SITE_LOGIN = 2,
  FWCARGA_PROF_XSG = 4,
  FWCARGA_PROF_WLP = 8,
  // One above the largest type and not a type of its own; the values below it have gaps, such as 3
  // and 5.
  FWCARGA_PROF_END = 9
};

constexpr size_t FWCARGA_GROUP_BYTES = 64;

typedef struct fwcarga_prof_ {
  vku32 id;
  vku16 operacao;
  vku32 ip_origem;
  vku32 prof_num;
  vku32 user_num;
  vku16 port;
  vku8 protocol;
  vku8 type;
  // fw_op_perfil_all writes at most 63 characters here, so a terminating zero remains.
  char group[FWCARGA_GROUP_BYTES];
} fwcarga_prof;
static_assert(sizeof(fwcarga_prof) == 88 && offsetof(fwcarga_prof, ip_origem) == 8);
static_assert(offsetof(fwcarga_prof, port) == 20 && offsetof(fwcarga_prof, type) == 23);
static_assert(offsetof(fwcarga_prof, group) == 24);

// ---- Counters -----------------------------------------------------------------

typedef struct fwcounter_data_ {
  vku64 bytes_sent;
  vku64 bytes_rcvd;
  vku64 pkts_sent;
  vku64 pkts_rcvd;
} fwcounter_data;
static_assert(sizeof(fwcounter_data) == 32);

// Without packing, the 64-bit counters would move data to offset 8 and the size to 40. Packed,
// they sit at offset 4 and may be misaligned, so they are best copied out bytewise and not used
// through a vku64 pointer.
typedef struct __attribute__((packed)) fwcounter_carga_ {
  vku32 counter_nr;
  fwcounter_data data;
} fwcounter_carga;
static_assert(sizeof(fwcounter_carga) == 36 && offsetof(fwcounter_carga, data) == 4);

// ---- Cooperative cluster --------------------------------------------------------

constexpr vku32 COOP_CLUST_MAGIC = 0x6FC284BB;

typedef enum CoopClustOp_ {
  COOP_CLUST_CHANGE_MASK = 0,
  COOP_CLUST_ACTIVATE = 1,
  COOP_CLUST_FLUSH_IFS = 2,
  COOP_CLUST_ADD_IF = 3,
  COOP_CLUST_FLUSH_PEERS = 4,
  COOP_CLUST_ADD_PEER = 5,
  COOP_CLUST_SET_CTRL_IF = 6,
  COOP_CLUST_GET_STAT = 7,
  COOP_CLUST_ADD_REAL_ADDS = 8,
  COOP_CLUST_FLUSH_ALL_REAL_ADDS = 9,
  COOP_CLUST_ADD_VIRT_ADDS = 10,
  COOP_CLUST_FLUSH_ALL_VIRT_ADDS = 11,
  COOP_CLUST_ADD_CIPHERD_SA = 12,
  COOP_CLUST_DEL_CIPHERD_SA = 13,
  COOP_CLUST_ADD_REDIR = 14,
  COOP_CLUST_ADD_ROAMING_IP = 15,
  COOP_CLUST_DEL_ROAMING_IP = 16,
  COOP_CLUST_FLUSH_ROAMING_IP = 17,
  COOP_CLUST_ADD_EXCL_CONN = 18,
  COOP_CLUST_DEL_EXCL_CONN = 19,
  COOP_CLUST_FLUSH_EXCL_CONN = 20
} CoopClustOp;

typedef struct CoopClustOpCtl_ {
  // Set to COOP_CLUST_MAGIC; this request does not start with FWCARGA_ID as numbers 30 to 36 do.
  vku32 magicNum;
  vku32 op;
  union {
    vku8 mask[32];
    vku32 activate;
    struct {
      interface_vekmar ifa;
      // Ten slots of 16 bytes after the 16-byte interface place nIps at 176 in the union, or 184
      // from the start of the record.
      vku8 ipList[10][16];
      vku32 nIps;
    } addrList;
    struct {
      vku8 respMask[32];
      vku32 ipAddr;
      vku8 macAddr[6];
    } peer;
    interface_vekmar ifa;
    // Filled by the reply to COOP_CLUST_GET_STAT, which is why the request number is built for
    // both directions.
    CoopClustStat stat;
    struct {
      vku32 ip_src;
      vku32 ip_dst;
      vku32 mask_dst;
      vku32 ip_sa_owner;
    } cipherd_sa;
    struct {
      vku32 ip_peer;
      vku32 ip_virt;
      vku16 port_peer;
      vku16 port_fw;
      vku8 proto;
    } redir;
    struct {
      vku32 ip;
      vku32 mine;
    } roaming_ip;
    struct {
      vku32 ip_node;
      vku32 id_prg;
      vku8 ip_src[16];
      vku8 ip_dst[16];
      vku16 port_src;
      vku16 port_dst;
      vku8 proto;
      vku8 mine;
    } excl_conn;
  } d;
} CoopClustOpCtl;
static_assert(sizeof(CoopClustOpCtl) == 192 && offsetof(CoopClustOpCtl, d) == 8);
static_assert(offsetof(CoopClustOpCtl, d.addrList.nIps) == 8 + 176);

// ---- Tunnel query (the session daemon's reply path) ---------------------------------

typedef struct fwcarga_check_crypt_ {
  vku32 id;
  vku32 ip_src;  // the client
  vku32 ip_dst;  // the firewall address the reply leaves from
} fwcarga_check_crypt;
static_assert(sizeof(fwcarga_check_crypt) == 12);

// ---- Request numbers ------------------------------------------------------------

constexpr unsigned FWCARGA_IOC_TYPE = 'A';

// The number contains the record's size: 280 is 0x118, which with the write direction, the letter
// 'A' (0x41) and 30 (0x1E) gives 0x4118411E. Resizing a record therefore changes its request
// number too.
constexpr unsigned long FW_IOC_INCLUI = _IOW('A', 30, fwcarga_inc);
constexpr unsigned long FW_IOC_REMOVE = _IOW('A', 31, tipo_cab_carga);
constexpr unsigned long FW_IOC_FLUSH = _IOW('A', 32, tipo_cab_carga);
constexpr unsigned long FW_IOC_PARAMETRO = _IOW('A', 33, fwcarga_par);
// Takes the same full record as the include, so an entry is described by its contents and not by a
// position as in FW_IOC_REMOVE.
constexpr unsigned long FW_IOC_EXCLUI = _IOW('A', 34, fwcarga_inc);
constexpr unsigned long FW_IOC_CHECK_CRYPT = _IOW('A', 35, fwcarga_check_crypt);
constexpr unsigned long FW_IOC_PERFIL = _IOW('A', 36, fwcarga_prof);
constexpr unsigned long FW_IOC_GET_HZ = _IOR('A', 40, vki32);
constexpr unsigned long FW_IOC_SET_HZ = _IOW('A', 41, vki32);
constexpr unsigned long FW_IOC_COUNTER = _IOWR('A', 42, fwcounter_carga);
constexpr unsigned long FW_IOC_COOP_CLUST = _IOWR('A', 48, CoopClustOpCtl);
constexpr unsigned long FW_IOC_PSCAN_LIST = _IOWR('A', 51, fwscanwatch_ioctl);
constexpr unsigned long FW_IOC_INCLUI_IPV6 = _IOWR('A', 52, fwcarga_inc_ipv6);

// These literals pin direction, size, letter and number together. The IPv6 include starts with
// 0xC1 where the IPv4 one has 0x41, because it is declared for both directions.
static_assert(FW_IOC_INCLUI == 0x4118411E && FW_IOC_EXCLUI == 0x41184122 && FW_IOC_INCLUI_IPV6 == 0xC1184134);
static_assert(FW_IOC_REMOVE == 0x4010411F && FW_IOC_FLUSH == 0x40104120 && FW_IOC_PARAMETRO == 0x41904121);
static_assert(FW_IOC_PERFIL == 0x40584124 && FW_IOC_GET_HZ == 0x80044128 && FW_IOC_SET_HZ == 0x40044129);
static_assert(FW_IOC_COUNTER == 0xC024412A && FW_IOC_COOP_CLUST == 0xC0C04130 && FW_IOC_CHECK_CRYPT == 0x400C4123);
static_assert(FW_IOC_PSCAN_LIST == 0xC0104133);
