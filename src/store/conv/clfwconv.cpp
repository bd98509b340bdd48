/*
 * Loads, stores and sends to the kernel the address-translation rules, and keeps proxy-ARP entries
 * for the addresses they translate to. A save opens the ARP table, checks the rules, stores them
 * as a packed document, replaces the ARP entries and then sends one kernel entry per destination
 * and source pair. The ARP table ends either discarded, which drops its changes, or closed, which
 * keeps them. Balancing timers have a file of their own, and two helpers list the machine's
 * addresses, of which the IPv4 list also steers the ARP walk.
 */
#include "store/conv/clfwconv.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/core/conv_doc.h"
#include "records/engine/recdoc.h"
#include "records/engine/recfield.h"
#include "records/system/params.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksetting.h"
#include "store/cluster/fwneigh.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/params/clfwparam.h"
#include "store/rules/clfwexpand.h"

namespace {

constexpr size_t kIfconfBytes = 16384;
constexpr size_t kMaxOwnIps = 1024;
// The rule's entity counts are 16-bit.
constexpr int kMaxListEnts = 65535;
// The byte size serves as the element count, which holds only while a weight takes one byte.
constexpr int kWeights = static_cast<int>(sizeof(Conv_rule_def::pesos));
// A source without a weight of its own weighs what the document's default does.
constexpr vku32 kDefaultWeight = 1;
constexpr int kKernelConvTable = 5;
constexpr int kVersionParam = 27;
constexpr nat_bal_reg kBalDefaults{2, 8, 10, 5, 15};

FwConvPacker g_packer = &empacota_conv;

// Copies the vector into a malloc block that the caller frees with std::free. An empty vector
// returns 0 and leaves the outputs alone, so callers must set them to null and 0 first.
template <typename T>
int hand_out(const std::vector<T>& v, T** out, int* count) {
  if (v.empty()) return 0;
  auto* a = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
  if (a == nullptr) return 1;
  std::memcpy(a, v.data(), v.size() * sizeof(T));
  *out = a;
  *count = static_cast<int>(v.size());
  return 0;
}

// ---- owned arrays

struct EntTable {
  Entity* t = nullptr;
  int n = 0;
  bool taken = false;
  ~EntTable() { fw_destroy_ents(t, n); }
  bool take() {
    if (taken) return true;
    taken = fw_recebe_entity(&t, &n) == 0;
    return taken;
  }
};

struct ConvRules {
  Conv_rule_def* r = nullptr;
  int n = 0;
  ~ConvRules() { rec_release(&kConvDoc, r, n); }
};

struct Text {
  char* p = nullptr;
  ~Text() { std::free(p); }
};

// A packed document, released as the XML toolkit allocated it.
struct PackedText {
  char* p = nullptr;
  ~PackedText() {
    if (p != nullptr) RecDoc::_xmlFree(p);
  }
};

// ---- entities as addresses

// A terminated copy of a fixed-size name.
template <size_t N>
std::string name_of(const char (&name)[N]) {
  return std::string(name, strnlen(name, N));
}

// A dotted quad (network order); false for any other text, so that a
// damaged mask never reads as 0 (every address).
bool parse_ip(const char (&text)[16], vku32* out) {
  const std::string t = name_of(text);
  in_addr a{};
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool parse_net(const Entity& e, vku32* ip, vku32* mask) {
  return parse_ip(e.u.net.ip, ip) && parse_ip(e.u.net.mask, mask);
}

bool is_interface(const Entity& e) { return e.type == ENT_INTERFACE && !entity_is_set(&e); }
bool is_host(const Entity& e) { return e.type == ENT_HOST && !entity_is_set(&e); }
bool is_network(const Entity& e) { return e.type == ENT_NETWORK && !entity_is_set(&e); }

// A source or destination: its address masked with its mask (a network's,
// else a host mask).  False when a host's or network's text cannot be read.
bool side_address(const Entity& e, vku32* ip, vku32* mask) {
  *ip = 0;
  *mask = 0xFFFFFFFFu;
  if (is_network(e)) return parse_net(e, ip, mask) && ((*ip &= *mask), true);
  return !is_host(e) || parse_ip(e.u.net.ip, ip);
}

// The block is zeroed and one byte held back from the copy, so if_name ends in a NUL even when the
// device name is cut.
void set_device(interface_vekmar* iface, const Entity& e) {
  std::memset(iface, 0, sizeof *iface);
  std::memcpy(iface->if_name, e.u.interf.device, strnlen(e.u.interf.device, sizeof iface->if_name - 1));
}

// The translated address: false for a type that cannot be translated or an
// address text that cannot be read.
bool virtual_address(const Entity& v, regra_conv* r) {
  r->ip_virtual = r->mask_virtual = 0;
  std::memset(&r->if_virtual, 0, sizeof r->if_virtual);
  // An entity without a name means no translated address, which is valid and leaves the fields
  // zero.
  if (v.name[0] == '\0') return true;
  if (is_host(v)) {
    return parse_ip(v.u.net.ip, &r->ip_virtual);
  } else if (is_network(v)) {
    return parse_net(v, &r->ip_virtual, &r->mask_virtual);
  } else if (is_interface(v)) {
    r->ip_virtual = r->mask_virtual = 0xFFFFFFFFu;
    set_device(&r->if_virtual, v);
  } else {
    return false;
  }
  return true;
}

const Entity* find_by_name(const Entity* table, int n, const char* name, size_t size) {
  char key[ENT_NAME_SIZE] = {};
  std::memcpy(key, name, strnlen(name, std::min<size_t>(size, ENT_NAME_SIZE - 1)));
  if (key[0] == '\0' || table == nullptr) return nullptr;
  return fw_procura_entity_bin(table, n, key);
}

// ---- one rule

bool balancing(int type) { return type == 5 || type == 6 || type == 8; }
// Types 7 and 8 replace the port as well; they go to the kernel as types 4 and 6 with porta_virt
// filled in.
bool port_translation(int type) { return type == 7 || type == 8; }
bool with_ports(int type) { return type == 3 || type == 4 || type == 6 || port_translation(type); }

// Maps the entity's own protocol code to the IP protocol number: 0 to TCP (6), 1 to UDP (17), 2 to
// ICMP (1), other codes to 0.
vku8 ip_protocol(vku8 service_protocol) {
  switch (service_protocol) {
    case 0:
      return 6;
    case 1:
      return 17;
    case 2:
      return 1;
    default:
      return 0;
  }
}

bool single_port(const Entity& s) { return s.type == ENT_SERVICE && s.u.serv.serv_0 == s.u.serv.serv_1; }

// Port translation needs exactly two single-port services of one protocol: the first goes into the
// port array, the second becomes porta_virt. 80-80 and 8080-8080, both TCP, pass; a range such as
// 80-90 in either place fails.
bool translatable_ports(const Conv_rule_def& rule) {
  if (rule.n_services != 2 || rule.services == nullptr) return false;
  const Entity& a = rule.services[0];
  const Entity& b = rule.services[1];
  return single_port(a) && single_port(b) && a.u.serv.protocol == b.u.serv.protocol;
}

vku32 weight(const Conv_rule_def& rule, int i) { return i < kWeights ? rule.pesos[i] : kDefaultWeight; }

std::vector<portas_conv> port_ranges(const Conv_rule_def& rule) {
  std::vector<portas_conv> v;
  if (!with_ports(rule.tipo_conv) || rule.services == nullptr) return v;
  // For port translation the second service is the new port, not a range to match, so it stays out
  // of the array.
  const int n = port_translation(rule.tipo_conv) ? 1 : rule.n_services;
  for (int i = 0; i < n; i++) {
    const Entity& s = rule.services[i];
    portas_conv p{};
    p.lower = s.u.serv.serv_0;
    p.upper = s.u.serv.serv_1;
    p.protocolo = ip_protocol(s.u.serv.protocol);
    v.push_back(p);
  }
  return v;
}

// The balancing links; false for a target of a type that cannot be one or
// whose address text cannot be read.
bool links(const Conv_rule_def& rule, const Entity* table, int n, std::vector<link_conv>* out) {
  out->clear();
  if (rule.n_bal_virts <= 0 || rule.bal_virts == nullptr) return true;
  for (int i = 0; i < rule.n_bal_virts; i++) {
    link_conv l{};
    std::memcpy(l.policy, rule.policy, strnlen(rule.policy, sizeof l.policy - 1));
    const Entity* e = find_by_name(table, n, rule.bal_virts[i].ent, sizeof rule.bal_virts[i].ent);
    if (e == nullptr) {
      // a target no longer in the table: address 0
    } else if (is_host(*e)) {
      if (!parse_ip(e->u.net.ip, &l.ip_virtual)) return false;
    } else if (is_network(*e)) {
      if (!parse_net(*e, &l.ip_virtual, &l.mask_virtual)) return false;
    } else if (is_interface(*e)) {
      l.ip_virtual = 0xFFFFFFFFu;
      set_device(&l.if_virtual, *e);
    } else {
      return false;
    }
    // A missing target still gets its link, so the links match bal_virts in number and order.
    out->push_back(l);
  }
  return true;
}

// ---- proxy-ARP walk

// Addresses from `first` to `last`, host order.
struct Span {
  vku32 first, last;
  vku64 size() const { return static_cast<vku64>(last) - first + 1; }
};

Span host_span(vku32 ip) { return {ntohl(ip), ntohl(ip)}; }
// A network from its own address to its broadcast address.
Span net_span(vku32 ip, vku32 mask) { return {ntohl(ip & mask), ntohl(ip | ~mask)}; }

// The addresses that the rule translates to and that want proxy-ARP
// entries; false when a text they come from cannot be read.
bool nat_spans(const Conv_rule_def& rule, const Entity* table, int n, std::vector<Span>* out) {
  if (rule.enabled == 0 || rule.tipo_conv == 0) return true;
  vku32 ip = 0, mask = 0;
  // Balancing targets, where the rule has them, take the place of ent_virtual altogether.
  if (rule.n_bal_virts > 0 && rule.bal_virts != nullptr) {
    for (int i = 0; i < rule.n_bal_virts; i++) {
      const Entity* e = find_by_name(table, n, rule.bal_virts[i].ent, sizeof rule.bal_virts[i].ent);
      if (e == nullptr) continue;
      if (is_host(*e)) {
        if (!parse_ip(e->u.net.ip, &ip)) return false;
        out->push_back(host_span(ip));
      } else if (is_network(*e)) {
        if (!parse_net(*e, &ip, &mask)) return false;
        out->push_back(net_span(ip, mask));
      }
    }
    return true;
  }
  const Entity& v = rule.ent_virtual;
  if (v.name[0] == '\0' || is_interface(v) || !(is_host(v) || is_network(v))) return true;
  // Type 9 takes the whole network; for the other types a network entity adds just the one address
  // in its ip field.
  if (rule.tipo_conv == 9 && is_network(v)) {
    if (!parse_net(v, &ip, &mask)) return false;
    out->push_back(net_span(ip, mask));
  } else {
    if (!parse_ip(v.u.net.ip, &ip)) return false;
    out->push_back(host_span(ip));
  }
  return true;
}

// Every address the rules' entries cover, checked before any is walked: a
// text that cannot be read, or more addresses than the setting allows (each
// one a step under the table's exclusive lock), refuses the whole walk.
bool arp_walk(const Conv_rule_def* rules, int count, const Entity* table, int n, std::vector<Span>* spans) {
  for (int r = 0; r < count && rules != nullptr; r++)
    if (!nat_spans(rules[r], table, n, spans)) return false;
  const vku64 limit = static_cast<vku64>(
      vk_setting_number(FW_CONV_ARP_MAX_FILE, FW_CONV_ARP_MAX_DEFAULT, 1, static_cast<long long>(1) << 32));
  // The 64-bit total is compared after each span, so the sum stops at the first excess and cannot
  // wrap around.
  vku64 total = 0;
  for (const Span& sp : *spans)
    if ((total += sp.size()) > limit) return false;
  return true;
}

// 0, or 1 when the walk is refused (the table unchanged).
int loop_arp_convs(const Conv_rule_def* rules, int count, const Entity* table, int n, bool add) {
  std::vector<Span> spans;
  if (!arp_walk(rules, count, table, n, &spans)) return 1;
  vku32* own = nullptr;
  int n_own = 0;
  if (fw_retorna_ips(&own, &n_own) != 0) n_own = 0;
  std::unique_ptr<vku32, decltype(&std::free)> hold(own, std::free);
  // Both sides are in network order, hence the htonl below. The kernel answers ARP for the
  // machine's own addresses itself, so the walk neither adds nor removes entries for them.
  auto owned = [&](vku32 ip) {
    for (int i = 0; i < n_own; i++)
      if (own[i] == ip) return true;
    return false;
  };
  for (const Span& sp : spans) {
    for (vku32 a = sp.first;; a++) {
      const vku32 ip = htonl(a);
      if (!owned(ip)) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip, text, sizeof text);
        if (add)
          fw_acrescenta_arp(text);
        else
          fw_remove_arp(text);
      }
      if (a == sp.last) break;  // the last included, even 255.255.255.255
    }
  }
  return 0;
}

// ---- files

std::string conv_path(const char* sys) { return vk_root_path(sys); }

// fwxlatd gets SIGHUP after new rules and SIGUSR1 after new balancing timers, in both cases once
// the file is stored and announced.
void signal_xlatd(int sig) { send_signal(vk_pid_file_path("fwxlatd").c_str(), sig); }

// A new version: twice the clock's seconds, so versions are always even.
vku32 new_version() { return static_cast<vku32>(vk_time()) * 2u; }

bool write_version(vku32 v) {
  return vk_savef_file(conv_path(FW_CONV_VERSION_FILE).c_str(), 0600, nullptr, nullptr, "%u\n", v) == 0;
}

// The stored version; a missing file or one without a number gets a new one.
bool stored_version(vku32* v) {
  char* buf = nullptr;
  size_t len = 0;
  if (read_all_file(conv_path(FW_CONV_VERSION_FILE).c_str(), &buf, &len) == 0) {
    // The length from read_all_file counts one byte beyond the contents, so it is taken off here
    // and wherever a file is parsed.
    const bool ok = fw_conv_parse_version(buf, len > 0 ? len - 1 : 0, v);
    std::free(buf);
    if (ok) return true;
  }
  *v = new_version();
  return write_version(*v);
}

// The end of a save whose table must not be stored.
int discard(int rc) {
  fw_discard_arp();
  return rc;
}
// The counterpart of discard: the changes made to the ARP table so far are kept.
int close_with(int rc) {
  fw_close_arp();
  return rc;
}

}  // namespace

// ---- the rules

FwConvPacker fw_conv_set_packer(FwConvPacker packer) {
  // A null packer brings back the default. The previous one is returned so that a caller can
  // restore it.
  FwConvPacker old = g_packer;
  g_packer = packer != nullptr ? packer : &empacota_conv;
  return old;
}

// A missing file counts as an empty rule list and a success; other failures return nonzero. The
// caller owns the rules and releases them as ConvRules does.
int fw_carrega_conv(Conv_rule_def** rules, int* count) {
  *rules = nullptr;
  *count = 0;
  const std::string path = conv_path(FW_CONV_FILE);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  Text text;
  size_t len = 0;
  if (read_all_file(path.c_str(), &text.p, &len) != 0) return 1;
  const size_t size = len > 0 ? len - 1 : 0;
  if (size > INT_MAX) return 1;
  return desempacota_conv(text.p, static_cast<int>(size), rules, count);
}

// With modo 0 the rules are stored, announced and given a new version; with another value the
// stored version is reused and just the ARP entries and the kernel are brought up to date. Returns
// 1 for entities, parameters or the kernel, 2 for the ARP table or a file, 3 for the announcement,
// 4 for packing and 5 for a refused walk.
int fw_grava_conv(Conv_rule_def* rules, int count, vku16 modo, int lockNum) {
  if (fw_init_arp() != 0) return 2;
  EntTable ents;
  if (!ents.take()) return discard(1);
  // Rules whose proxy-ARP entries could not all be walked are refused
  // before anything is stored or sent, whether translation is on or not.
  std::vector<Span> spans;
  if (!arp_walk(rules, count, ents.t, ents.n, &spans)) return discard(5);
  vku32 version = 0;
  if (modo == 0) {
    // Packed first: a rule list that cannot be stored changes nothing.
    PackedText text;
    int len = 0;
    // Packing ahead of fw_expande_conjuntos_conv also keeps the sets themselves in the file, not
    // their members.
    if (g_packer(&text.p, &len, rules, count) != 0 || len < 0) return discard(4);
    version = new_version();
    if (!write_version(version)) return discard(2);
    ConvRules old;
    // The old rules can only be read before the file below is overwritten. Their entries go first,
    // so an address shared by old and new rules is removed and then added again.
    if (fw_carrega_conv(&old.r, &old.n) == 0) fwconv_remove_arps(old.r, old.n, ents.t, ents.n);
    // A failed write discards the ARP table, so the removals above are not kept and the entries
    // still fit the old rules.
    if (vk_save_file(conv_path(FW_CONV_FILE).c_str(), text.p, static_cast<size_t>(len), 0640, "root", "daemon") != 0)
      return discard(2);
    // From here on the new rules are on disk, so failures close the table and keep its changes.
    if (confl_conf_changed_ex(CONFL_NAT, static_cast<vku32>(lockNum), -1) != 0) return close_with(3);
    signal_xlatd(SIGHUP);
  } else if (!stored_version(&version)) {
    return close_with(2);
  }
  parametro_reg* raw = nullptr;
  if (fw_recebe_par(&raw) != 0) return close_with(1);
  const bool nat_on = raw->conversor_ativo != 0;
  std::free(raw);
  // With translation switched off no entries are added, though the rules still go to the kernel.
  if (nat_on) fwconv_acrescenta_arps(rules, count, ents.t, ents.n);
  fw_close_arp();

  fw_init();  // a closed device makes the flush fail
  // Emptied before the new entries are sent, or the old ones would stay beside them.
  if (fw_flush_tabela(kKernelConvTable) != 0) return 1;
  if (fw_envia_parametro(kVersionParam, &version) != 0) return 1;
  return fw_expande_conjuntos_conv(rules, count, ents.t, ents.n);
}

// Saves the stored rules again, under a new version. The offsets tell the failing half apart: 1
// from the load becomes -99, 5 from the save becomes -195.
int fw_refresh_conv() {
  ConvRules rules;
  if (int rc = fw_carrega_conv(&rules.r, &rules.n); rc != 0) return rc - 100;
  if (int rc = fw_grava_conv(rules.r, rules.n, 0, 0); rc != 0) return rc - 200;
  return 0;
}

// Works in two passes: the groups of all rules are expanded before the first entry is sent, so a
// failed expansion sends nothing. The caller's rules are changed in place, their lists and counts
// then describing the members.
int fw_expande_conjuntos_conv(Conv_rule_def* rules, int count, const Entity* table, int n) {
  for (int i = 0; i < count && rules != nullptr; i++) {
    Conv_rule_def& r = rules[i];
    // The expander works on int counts while the rule's fields are 16-bit; kMaxListEnts is the
    // largest count that survives the casts back.
    int n_src = r.n_source_ents, n_dst = r.n_dest_ents;
    if (fw_expand_group_list(table, n, &r.source_ents, &n_src, kMaxListEnts) != 0) return 1;
    r.n_source_ents = static_cast<unsigned short>(n_src);
    if (fw_expand_group_list(table, n, &r.dest_ents, &n_dst, kMaxListEnts) != 0) return 1;
    r.n_dest_ents = static_cast<unsigned short>(n_dst);
  }
  // The counter runs on over all rules: a rule with two destinations takes 1 and 2, and the next
  // begins at 3.
  vku32 counter = 1;
  for (int i = 0; i < count && rules != nullptr; i++)
    if (fw_expande_rule_conv(table, n, &rules[i], &counter) != 0) return 1;
  return 0;
}

// Sends one entry for each destination and source pair: two destinations and three sources give
// six. Returns 2 for an entity that cannot be used, with nothing sent for the rule, and 1 for a
// failed send, when earlier entries may already be in the kernel.
int fw_expande_rule_conv(const Entity* table, int n, const Conv_rule_def* rule, vku32* counter) {
  if (rule->enabled == 0) return 0;
  // Such a rule is skipped as a success, so the remaining rules still go out.
  if (port_translation(rule->tipo_conv) && !translatable_ports(*rule)) return 0;
  regra_conv r{};
  if (!virtual_address(rule->ent_virtual, &r)) return 2;
  r.tipo_conv = rule->tipo_conv;
  if (rule->tipo_conv == 7) r.tipo_conv = 4;
  if (rule->tipo_conv == 8) r.tipo_conv = 6;
  r.alg_bal = rule->alg_bal;
  r.persist_t = rule->persist_t;
  if (port_translation(rule->tipo_conv)) r.porta_virt = rule->services[1].u.serv.serv_0;
  // Sources weighing 3 and 1 give a total of 4, against which each entry's peso is set.
  for (int s = 0; s < rule->n_source_ents; s++) r.p_total += weight(*rule, s);

  std::vector<portas_conv> ports = port_ranges(*rule);
  std::vector<link_conv> ls;
  if (!links(*rule, table, n, &ls)) return 2;
  // r points into ports and ls, so neither vector may change or go out of scope before the last
  // fw_envia_conv.
  r.tamanho_array = static_cast<vku32>(ports.size());
  r.array_porta = ports.empty() ? nullptr : ports.data();
  r.n_links = static_cast<vku32>(ls.size());
  r.links = ls.empty() ? nullptr : ls.data();

  // Every side read before the first entry goes, so that a rule with an
  // unreadable address sends nothing.
  vku32 ip = 0, mask = 0;
  for (int d = 0; d < rule->n_dest_ents && rule->dest_ents != nullptr; d++)
    if (!side_address(rule->dest_ents[d], &ip, &mask)) return 2;
  for (int s = 0; s < rule->n_source_ents && rule->source_ents != nullptr; s++)
    if (!side_address(rule->source_ents[s], &ip, &mask)) return 2;
  for (int d = 0; d < rule->n_dest_ents && rule->dest_ents != nullptr; d++) {
    // The result needs no test, since the same text was read in the checking loops above.
    side_address(rule->dest_ents[d], &r.ip_destino, &r.mask_destino);
    r.n_regra = (*counter)++;
    for (int s = 0; s < rule->n_source_ents && rule->source_ents != nullptr; s++) {
      side_address(rule->source_ents[s], &r.ip_origem, &r.mask_origem);
      r.peso = weight(*rule, s);
      // In a balancing rule the first source is sent as active and the others as inactive; in
      // other types every entry is active.
      r.ativa = balancing(rule->tipo_conv) && s > 0 ? 0 : 1;
      if (fw_envia_conv(static_cast<vku32>(-1), &r) != 0) return 1;
    }
  }
  return 0;
}

// ---- proxy-ARP entries

int fwconv_acrescenta_arps(const Conv_rule_def* rules, int count, const Entity* table, int n) {
  return loop_arp_convs(rules, count, table, n, true);
}

int fwconv_remove_arps(const Conv_rule_def* rules, int count, const Entity* table, int n) {
  return loop_arp_convs(rules, count, table, n, false);
}

// With both flags set, entries are removed and then added anew from the stored rules. The walk is
// checked before the ARP table is opened, so a refusal leaves nothing to discard. Failures have
// their own codes: -1 entities, -2 rules, -6 walk, -5 ARP table.
int fwconv_refresh_arps(int add, int remove) {
  if (add == 0 && remove == 0) return 0;
  EntTable ents;
  if (!ents.take()) return -1;
  ConvRules rules;
  if (fw_carrega_conv(&rules.r, &rules.n) != 0) return -2;
  std::vector<Span> spans;
  if (!arp_walk(rules.r, rules.n, ents.t, ents.n, &spans)) return -6;
  if (fw_init_arp() != 0) return -5;
  if (remove != 0) fwconv_remove_arps(rules.r, rules.n, ents.t, ents.n);
  if (add != 0) fwconv_acrescenta_arps(rules.r, rules.n, ents.t, ents.n);
  fw_close_arp();
  return 0;
}

// ---- balancing timers

void fw_conv_bal_image(const nat_bal_reg* reg, vku8 out[10]) {
  const vki16 v[5] = {reg->time_ping, reg->time_ping_timeout, reg->time_ping_grace, reg->time_http,
                      reg->time_http_timeout};
  for (int i = 0; i < 5; i++) {
    // Going through the unsigned type gives negative values a defined byte pattern, low byte
    // first: 300 (0x012C) is stored as 2C 01, and -2 as FE FF.
    const vku16 u = static_cast<vku16>(v[i]);
    out[2 * i] = static_cast<vku8>(u & 0xFF);
    out[2 * i + 1] = static_cast<vku8>(u >> 8);
  }
}

bool fw_conv_parse_bal(const void* data, size_t len, nat_bal_reg* reg) {
  // The length has to match exactly, so a cut or longer file is refused and reg stays untouched.
  if (data == nullptr || len != sizeof(nat_bal_reg)) return false;
  const auto* b = static_cast<const vku8*>(data);
  vki16 v[5];
  for (int i = 0; i < 5; i++) v[i] = static_cast<vki16>(static_cast<vku16>(b[2 * i] | (b[2 * i + 1] << 8)));
  *reg = nat_bal_reg{v[0], v[1], v[2], v[3], v[4]};
  return true;
}

bool fw_conv_parse_version(const char* text, size_t len, vku32* version) {
  // std::from_chars skips neither blanks nor a plus sign, so both are stepped over by hand.
  size_t i = 0;
  while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
  if (i < len && text[i] == '+') i++;
  vku32 v = 0;
  // Text after the digits is ignored, such as the newline that write_version adds; a number above
  // 4294967295 counts as an error and is refused.
  const auto [end, ec] = std::from_chars(text + i, text + len, v);
  if (ec != std::errc() || end == text + i) return false;
  *version = v;
  return true;
}

// A missing or damaged file is replaced with the defaults. When that write fails the result is 1,
// yet reg already holds the defaults.
int fw_recebe_par_bal(nat_bal_reg* reg) {
  *reg = nat_bal_reg{};
  char* buf = nullptr;
  size_t len = 0;
  if (read_all_file(conv_path(FW_CONV_BAL_FILE).c_str(), &buf, &len) == 0) {
    const bool ok = fw_conv_parse_bal(buf, len > 0 ? len - 1 : 0, reg);
    std::free(buf);
    if (ok) return 0;
  }
  *reg = kBalDefaults;
  vku8 image[10];
  fw_conv_bal_image(reg, image);
  return vk_save_file(conv_path(FW_CONV_BAL_FILE).c_str(), image, sizeof image, 0640, "root", "daemon") == 0 ? 0 : 1;
}

// Returns 2 when the timers are stored but could not be announced; fwxlatd is not signalled then.
int fw_grava_par_bal(const nat_bal_reg* reg, int lockNum) {
  if (reg == nullptr) return 1;
  vku8 image[10];
  fw_conv_bal_image(reg, image);
  if (vk_save_file(conv_path(FW_CONV_BAL_FILE).c_str(), image, sizeof image, 0640, "root", "daemon") != 0) return 1;
  if (confl_conf_changed_ex(CONFL_CONV_1_N, static_cast<vku32>(lockNum), -1) != 0) return 2;
  signal_xlatd(SIGUSR1);
  return 0;
}

// ---- usage check

int fw_check_conv_ents(const Entity* ent) {
  if (ent == nullptr) return 0;
  ConvRules rules;
  if (fw_carrega_conv(&rules.r, &rules.n) != 0) return 0;
  char name[ENT_NAME_SIZE] = {};
  std::memcpy(name, ent->name, strnlen(ent->name, ENT_NAME_SIZE - 1));
  auto same = [&name](const Entity& e) { return std::strncmp(e.name, name, ENT_NAME_SIZE) == 0; };
  for (int i = 0; i < rules.n; i++) {
    const Conv_rule_def& r = rules.r[i];
    // A type 0 rule translates nothing, so an entity left in its ent_virtual does not count as
    // used.
    if (r.tipo_conv != 0 && same(r.ent_virtual)) return 1;
    if (fw_find_ent(r.source_ents, r.n_source_ents, name) == 1) return 1;
    if (fw_find_ent(r.dest_ents, r.n_dest_ents, name) == 1) return 1;
    for (int s = 0; s < r.n_services && r.services != nullptr; s++)
      if (same(r.services[s])) return 1;
  }
  return 0;
}

// ---- the machine's own addresses

int fw_retorna_ips(vku32** ips, int* count) {
  *ips = nullptr;
  *count = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  std::vector<ifreq> reqs;
  const bool ok = fwneigh_ifconf(fd, kIfconfBytes, &reqs);
  close(fd);
  if (!ok) return 1;
  std::vector<vku32> v;
  for (const ifreq& r : reqs) {
    // Addresses beyond the first kMaxOwnIps are left out, and the call still succeeds.
    if (v.size() == kMaxOwnIps) break;
    v.push_back(reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr);
  }
  return hand_out(v, ips, count);
}

// The outputs are set to null and 0 first, so a list without addresses is a success with a null
// array. Otherwise the caller frees the array with std::free.
int fw_retorna_ips_6_at(const char* path, in6_addr** ips, int* count) {
  *ips = nullptr;
  *count = 0;
  std::vector<FwIfInet6> lines;
  if (!fwneigh_read_if_inet6(path, &lines)) return 1;
  std::vector<in6_addr> v;
  v.reserve(lines.size());
  for (const FwIfInet6& l : lines) v.push_back(l.addr);
  return hand_out(v, ips, count);
}

int fw_retorna_ips_6(in6_addr** ips, int* count) { return fw_retorna_ips_6_at(kIfInet6Path, ips, count); }
