// Rule expansion into the kernel's rule tables.
#include "store/rules/clfwexpand.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "records/core/entity_doc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/clfwgeoip.h"

namespace {

using Ranges4 = std::vector<fwsubnet4>;
using Ranges6 = std::vector<fwsubnet6>;

// First table of each rule type, IPv4 then IPv6, with -1 for a type that has no IPv6 tables. The
// protocol number is added to it, so each entry stands for four consecutive tables, such as 1 to 4
// or 63 to 66.
constexpr int kTables[RT_MAX][2] = {{1, 63}, {18, -1}, {45, 71}};
constexpr int kProtocols = 4;
constexpr vku16 kProxyIdFirst = 982;
constexpr vku16 kProxyIdLast = 1010;

// A fixed-size text field as a terminated string, never read past its end.
template <size_t N>
std::string field_text(const char (&f)[N]) {
  // strnlen stops at N when the field is full and has no terminator.
  return std::string(f, strnlen(f, N));
}

// Accepts dotted-quad text only; the address comes back in network order.
bool parse4(const std::string& text, vku32* addr) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

// ---- IPv4 sides (network order while built)

bool append_host_entity(const Entity* e, Ranges4* out) {
  vku32 a = 0;
  if (!parse4(field_text(e->u.net.ip), &a)) return false;
  out->push_back({a, a});
  return true;
}

bool append_net_entity(const Entity* e, Ranges4* out) {
  vku32 a = 0, m = 0;
  if (!parse4(field_text(e->u.net.ip), &a) || !parse4(field_text(e->u.net.mask), &m)) return false;
  out->push_back({a & m, a | ~m});
  return true;
}

// Moves a loader's array into `out` and frees it. The array is left null and empty, so a second
// call adds nothing and frees nothing.
template <typename Array, typename Ranges>
void take(Array* a, Ranges* out) {
  if (a->data != nullptr) out->insert(out->end(), a->data, a->data + a->size);
  std::free(a->data);
  a->data = nullptr;
  a->size = 0;
}

// The country codes of a geo entity, up to the first empty one.
std::vector<std::string> geo_codes(const Entity* e) {
  std::vector<std::string> codes;
  for (const auto& code : e->u.geo) {
    std::string c = field_text(code);
    if (c.empty()) break;
    codes.push_back(std::move(c));
  }
  return codes;
}

// One country that cannot be loaded fails the whole entity, since the rule would otherwise match
// fewer addresses than it names.
bool append_geoip_entity(const Entity* e, Ranges4* out) {
  for (const std::string& c : geo_codes(e)) {
    fwsubnet_array4 a{};
    if (clfwgeoip_load_subnets4(&a, c.c_str()) != 0) return false;
    take(&a, out);
  }
  return true;
}

// A missing or unreadable FQDN file means the name resolves to nothing yet;
// one too large to load whole would match less than it says, so it fails.
bool append_fqdn_entity(const Entity* e, Ranges4* out) {
  fwsubnet_array4 a{};
  const int rc = clfwfqdn_load_subnets4(&a, field_text(e->u.fqdn).c_str());
  if (rc == -2) return false;
  if (rc == 0) take(&a, out);
  return true;
}

// One address with a prefix length (0 to 32).
void append_net_addr(vku32 addr, int prefix, Ranges4* out) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
  // by 8 and gives 0xFFFFFF00 before the byte swap.
  const vku32 mask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
  out->push_back({addr & mask, addr | ~mask});
}

// "a.b.c.d" or "a.b.c.d/n": false for anything else.
bool parse_list_entry(const std::string& entry, vku32* addr, int* prefix) {
  const size_t slash = entry.find('/');
  // Without a slash, substr takes the whole entry and the prefix stays 32.
  if (!parse4(entry.substr(0, slash), addr)) return false;
  *prefix = 32;
  if (slash == std::string::npos) return true;
  const std::string p = entry.substr(slash + 1);
  // Two digits at most keep stoi within range, and the digit test keeps signs and blanks out.
  // Values from 33 to 99 get past here and fail the last check.
  if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *prefix = std::stoi(p);
  return *prefix <= 32;
}

bool append_adds_list_entity(const Entity* e, Ranges4* out) {
  for (const addrs_list* n = e->u.alist.first; n != nullptr; n = n->next) {
    vku32 addr = 0;
    int prefix = 0;
    // One malformed entry fails the whole list instead of being passed over.
    if (!parse_list_entry(field_text(n->addrs), &addr, &prefix)) return false;
    append_net_addr(addr, prefix, out);
  }
  return true;
}

// Adds an entity's IPv4 ranges to `out`. Types without an IPv4 form add nothing and still succeed,
// so one list can mix both families and be used for each in turn. False means an entity that
// should have given ranges could not.
bool append_entity4(const Entity* e, Ranges4* out) {
  if (entity_is_set(e)) return true;
  switch (e->type) {
    case ENT_NETWORK:
      return append_net_entity(e, out);
    case ENT_HOST:
      return append_host_entity(e, out);
    case ENT_GEO:
      return append_geoip_entity(e, out);
    case ENT_FQDN:
      return append_fqdn_entity(e, out);
    case ENT_ADDR_LIST:
      return append_adds_list_entity(e, out);
    default:
      return true;
  }
}

// ---- IPv6 sides

bool parse6(const Entity* e, vku8 out[16]) {
  return inet_pton(AF_INET6, field_text(e->u.net_ipv6.ipv6).c_str(), out) == 1;
}

fwsubnet6 range6(const vku8 begin[16], const vku8 end[16]) {
  fwsubnet6 r{};
  std::memcpy(r.begin, begin, 16);
  std::memcpy(r.end, end, 16);
  return r;
}

bool append_host_entity6(const Entity* e, Ranges6* out) {
  vku8 a[16];
  if (!parse6(e, a)) return false;
  out->push_back(range6(a, a));
  return true;
}

bool append_net_entity6(const Entity* e, Ranges6* out) {
  vku8 a[16], b[16], m[16] = {};
  if (!parse6(e, a)) return false;
  // A prefix above 128 is treated as 128, a single address.
  int bits = std::min<int>(e->u.net_ipv6.prefix, 128);
  // Builds the mask byte by byte. Prefix 20 leaves 20, 12 and 4 bits at the first three bytes,
  // giving FF FF F0 and then zeros.
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) m[i] = bits >= 8 ? 0xFF : static_cast<vku8>(0xFF << (8 - bits));
  for (int i = 0; i < 16; i++) {
    // The first address must be computed before the next line overwrites a[i] with the last
    // address.
    b[i] = a[i] & m[i];
    a[i] = a[i] | static_cast<vku8>(~m[i]);
  }
  out->push_back(range6(b, a));
  return true;
}

bool append_geoip_entity6(const Entity* e, Ranges6* out) {
  for (const std::string& c : geo_codes(e)) {
    fwsubnet_array6 a{};
    if (clfwgeoip_load_subnets6(&a, c.c_str()) != 0) return false;
    take(&a, out);
  }
  return true;
}

bool append_fqdn_entity6(const Entity* e, Ranges6* out) {
  fwsubnet_array6 a{};
  const int rc = clfwfqdn_load_subnets6(&a, field_text(e->u.fqdn).c_str());
  if (rc == -2) return false;
  if (rc == 0) take(&a, out);
  return true;
}

// The IPv6 counterpart of append_entity4. Geo and FQDN entities feed both families; address lists
// have no case here and add nothing.
bool append_entity6(const Entity* e, Ranges6* out) {
  if (entity_is_set(e)) return true;
  switch (e->type) {
    case ENT_IPV6_NETWORK:
      return append_net_entity6(e, out);
    case ENT_IPV6_HOST:
      return append_host_entity6(e, out);
    case ENT_GEO:
      return append_geoip_entity6(e, out);
    case ENT_FQDN:
      return append_fqdn_entity6(e, out);
    default:
      return true;
  }
}

// ---- host order, sort and merge

void ntoh_subnet4(fwsubnet4* r) {
  r->begin = ntohl(r->begin);
  r->end = ntohl(r->end);
}

// Swaps within each of the four words; word 0 stays the most significant, which is the order
// ipv6_addr_comp relies on.
void ntoh_subnet6(fwsubnet6* r) {
  for (int i = 0; i < 4; i++) {
    r->begin[i] = ntohl(r->begin[i]);
    r->end[i] = ntohl(r->end[i]);
  }
}

bool inverted(const fwsubnet4& r) { return r.begin > r.end; }
bool inverted(const fwsubnet6& r) { return ipv6_addr_comp(r.begin, r.end) > 0; }

// Only the first address is ordered. Ranges that start together may come in either order, because
// widen keeps the larger end.
bool comp_subnet4(const fwsubnet4& a, const fwsubnet4& b) { return a.begin < b.begin; }
bool comp_subnet6(const fwsubnet6& a, const fwsubnet6& b) { return ipv6_addr_comp(a.begin, b.begin) < 0; }

// Whether `next` (sorted after `cur`) overlaps it or follows it directly.
bool can_optimize4(const fwsubnet4& cur, const fwsubnet4& next) {
  return next.begin <= cur.end || (cur.end != 0xFFFFFFFFu && next.begin == cur.end + 1);
}

bool can_optimize6(const fwsubnet6& cur, const fwsubnet6& next) {
  if (ipv6_addr_comp(next.begin, cur.end) <= 0) return true;
  vku32 succ[4];  // cur.end + 1, unless cur.end is the last address
  std::memcpy(succ, cur.end, sizeof succ);
  // Adds 1 with carry, starting at the least significant word: an end of {1, 2, 3, FFFFFFFF}
  // becomes {1, 2, 4, 0}. The loop goes on only while a word wraps; if all four wrap, there is no
  // next address.
  for (int i = 3; i >= 0; i--)
    if (++succ[i] != 0) return ipv6_addr_comp(next.begin, succ) == 0;
  return false;
}

// `next` may lie wholly inside `cur`: 1-100 joined with 5-10 must stay 1-100.
void widen(fwsubnet4* cur, const fwsubnet4& next) { cur->end = std::max(cur->end, next.end); }
void widen(fwsubnet6* cur, const fwsubnet6& next) {
  if (ipv6_addr_comp(next.end, cur->end) > 0) std::memcpy(cur->end, next.end, sizeof cur->end);
}

// Network-order ranges into host order, sorted and merged.
template <typename Range, typename Ntoh, typename Less, typename Joins>
void optimize(std::vector<Range>* v, Ntoh ntoh, Less less, Joins joins) {
  // Conversion comes first, because the comparisons below are numeric and need host order. The
  // input must therefore still be in network order.
  for (Range& r : *v) ntoh(&r);
  // Ranges whose end lies before their start are dropped, as the merge relies on begin <= end.
  std::erase_if(*v, [](const Range& r) { return inverted(r); });
  std::sort(v->begin(), v->end(), less);
  size_t kept = 0;
  // Merges in place; `kept` never passes `i`, so no unread range is overwritten. 1-5, 3-9, 10-12,
  // 20-21 becomes 1-9, then 1-12, and 20-21 starts a new entry.
  for (size_t i = 0; i < v->size(); i++) {
    if (kept > 0 && joins((*v)[kept - 1], (*v)[i]))
      widen(&(*v)[kept - 1], (*v)[i]);
    else
      (*v)[kept++] = (*v)[i];
  }
  v->resize(kept);
}

void optimize4(Ranges4* v) { optimize(v, ntoh_subnet4, comp_subnet4, can_optimize4); }
void optimize6(Ranges6* v) { optimize(v, ntoh_subnet6, comp_subnet6, can_optimize6); }

// The ranges into a new array: false when they do not fit its 16-bit count
// or memory runs out.
template <typename Range, typename Array>
bool to_array(const std::vector<Range>& v, Array* out) {
  out->data = nullptr;
  out->size = 0;
  // No ranges is a success with null data and size 0; callers look at the size to notice it.
  if (v.empty()) return true;
  if (v.size() > kRangeMax) return false;
  out->data = static_cast<Range*>(std::malloc(v.size() * sizeof(Range)));
  if (out->data == nullptr) return false;
  std::memcpy(out->data, v.data(), v.size() * sizeof(Range));
  out->size = static_cast<vku16>(v.size());
  return true;
}

template <typename Range, typename Array>
std::vector<Range> from_array(const Array& a) {
  return a.data == nullptr ? std::vector<Range>{} : std::vector<Range>(a.data, a.data + a.size);
}

// The common path of both families: collect every entity's ranges, sort and merge them, then copy
// them into a malloc'd array. The 16-bit limit thus applies to the merged ranges. On failure `out`
// stays null and empty.
template <typename Range, typename Array, typename Append, typename Opt>
int make_ranges(const Entity* ents, int n, Array* out, Append append, Opt opt) {
  out->data = nullptr;
  out->size = 0;
  std::vector<Range> v;
  for (int i = 0; i < n; i++)
    if (!append(&ents[i], &v)) return 1;
  opt(&v);
  return to_array(v, out) ? 0 : 1;
}

// ---- the kernel rule

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// An empty name means the rule refers to nothing, so no search is made.
const Entity* find(const Entity* table, int count, const char (&name)[ENT_NAME_SIZE]) {
  if (name[0] == '\0') return nullptr;
  return fw_procura_entity_bin(table, count, name);
}

template <typename R>
void fill_common(const Entity* table, int count, const Rule* rule, vku32 number, R* r) {
  // Only the low 16 bits of the number are sent: 70000 goes out as 4464.
  r->numero = number & 0xFFFF;
  r->action = rule->action;
  r->log = rule->log;
  r->restrictions = rule->restrictions;
  r->valid_from = static_cast<vku32>(rule->valid_from);
  r->valid_to = static_cast<vku32>(rule->valid_to);
  r->counter_nr = convert_rule_counter(table, count, rule);
  convert_week_array(rule, r->hora);
}

template <typename R>
void convert_rule_pipe(const Entity* table, int count, const Rule* rule, R* r) {
  // Cleared first, so a rule whose pipe is unnamed, unknown or of another type goes out with all
  // three fields 0.
  r->pipe = r->pipe_pai = r->peso = 0;
  const Entity* p = find(table, count, rule->pipe);
  if (p == nullptr || p->type != ENT_PIPE || entity_is_set(p)) return;
  r->pipe_pai = static_cast<vku32>(p->u.pipe.pipe_nr);
  r->peso = rule->peso;
  r->pipe = fwdn_makeflownr(r->pipe_pai, rule->peso);
}

// Sends `r` once per protocol that has services, with only those ports.
template <typename R, typename Send>
int send_per_protocol(const Rule* rule, int type, bool ipv6, R* r, Send send) {
  for (int proto = 0; proto < kProtocols; proto++) {
    portas* ports = nullptr;
    vku16 n = 0;
    if (make_port_array(rule, proto, &ports, &n) != 0) return -1;
    Owned<portas> hold(ports);
    // A protocol without services is not sent, so a rule with no services at all sends nothing and
    // still succeeds.
    if (n == 0) continue;
    r->tamanho_array = n;
    r->array_porta = ports;
    const int rc = send(fw_rule_table(type, proto, ipv6), r);
    // `r` only borrows the array. It is detached before `hold` frees it at the end of the round,
    // so the next round does not start with a dangling pointer.
    r->array_porta = nullptr;
    if (rc != 0) return rc;
  }
  return 0;
}

// Releases the entity table on every way out of the function that loaded it.
struct TableHold {
  Entity* t = nullptr;
  int n = 0;
  ~TableHold() { fw_destroy_ents(t, n); }
};

}  // namespace

// Replaces each group in the list with copies of its members, one level deep: a member that is
// itself a group is copied as it is. Members not found in `table` are left out. Returns 0 when
// done, 1 when a copy or an allocation fails and 2 when the result would exceed `max_n`; on
// failure the caller's list is unchanged.
int fw_expand_group_list(const Entity* table, int count, Entity** list, int* n, int max_n) {
  if (*list == nullptr || *n <= 0) return 0;
  auto is_group = [](const Entity& e) { return e.type == ENT_GROUP || e.type == ENT_GROUP_2; };
  // Without groups the list is kept as it is, and `max_n` is not applied.
  if (std::none_of(*list, *list + *n, is_group)) return 0;
  // Counted first, so that a list past the limit is refused before any copy.
  long long total = 0;
  for (int i = 0; i < *n; i++) {
    const Entity& e = (*list)[i];
    if (!is_group(e)) {
      total++;
      continue;
    }
    // Skips unknown names just as the copying pass does, so both passes agree: one host and a
    // group of three with one unknown member count 1 + 2 = 3.
    for (int m = 0; m < e.u.set.set_size; m++)
      if (fw_procura_entity_bin(table, count, fw_ent_member_name(&e, m)) != nullptr) total++;
  }
  if (total > max_n) return 2;
  std::vector<Entity> out;
  // The vector frees only its own storage, so the fields of the copies must be released by hand.
  auto drop = [&out] {
    for (Entity& e : out) rec_release_fields(&kEntityTable, &e);
  };
  auto place = [&out](const Entity* from) {
    out.emplace_back();
    // On failure the new slot is taken off again, so drop() sees completed copies only.
    if (fw_copy_entity(from, &out.back()) == 0) return true;
    out.pop_back();
    return false;
  };
  bool placed = true;
  try {
    // Reserving the full count keeps the copies from being moved while the list grows; a failure
    // here is caught below.
    out.reserve(static_cast<size_t>(total));
    for (int i = 0; i < *n && placed; i++) {
      const Entity& e = (*list)[i];
      if (!is_group(e)) {
        placed = place(&e);
        continue;
      }
      for (int m = 0; m < e.u.set.set_size && placed; m++) {
        const Entity* member = fw_procura_entity_bin(table, count, fw_ent_member_name(&e, m));
        if (member != nullptr) placed = place(member);
      }
    }
  } catch (const std::bad_alloc&) {
    placed = false;
  }
  if (!placed) {
    drop();
    return 1;
  }
  Entity* fresh = nullptr;
  if (!out.empty()) {
    fresh = static_cast<Entity*>(rec_calloc(out.size(), sizeof(Entity)));
    if (fresh == nullptr) {
      drop();
      return 1;
    }
    // This hands the copies' fields over to `fresh`, so drop() must not run from here on.
    std::memcpy(fresh, out.data(), out.size() * sizeof(Entity));
  }
  // The old list is destroyed only now that its replacement is complete. If no member was found,
  // the new list is null with count 0.
  fw_destroy_ents(*list, *n);
  *list = fresh;
  *n = static_cast<int>(out.size());
  return 0;
}

// Type 0, protocol 2 over IPv6 gives 63 + 2 = 65. A type or protocol out of range, or a type
// without tables for the family, gives -1.
int fw_rule_table(int type, int protocol, bool ipv6) {
  if (type < 0 || type >= RT_MAX || protocol < 0 || protocol >= kProtocols) return -1;
  const int first = kTables[type][ipv6 ? 1 : 0];
  return first < 0 ? -1 : first + protocol;
}

// Compares from word 0 down, so the words must be in host order to give numeric order.
int ipv6_addr_comp(const vku32* a, const vku32* b) {
  for (int i = 0; i < 4; i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Takes network-order ranges and leaves host-order ones. Merging never adds entries, so the result
// fits the existing block, which is not reallocated.
void optimize_range_array4(fwsubnet_array4* a) {
  if (a->data == nullptr) return;
  Ranges4 v = from_array<fwsubnet4>(*a);
  optimize4(&v);
  std::memcpy(a->data, v.data(), v.size() * sizeof(fwsubnet4));
  a->size = static_cast<vku16>(v.size());
}

void optimize_range_array6(fwsubnet_array6* a) {
  if (a->data == nullptr) return;
  Ranges6 v = from_array<fwsubnet6>(*a);
  optimize6(&v);
  std::memcpy(a->data, v.data(), v.size() * sizeof(fwsubnet6));
  a->size = static_cast<vku16>(v.size());
}

int make_range_array4(const Entity* ents, int n, fwsubnet_array4* out) {
  return make_ranges<fwsubnet4>(ents, n, out, append_entity4, optimize4);
}

int make_range_array6(const Entity* ents, int n, fwsubnet_array6* out) {
  return make_ranges<fwsubnet6>(ents, n, out, append_entity6, optimize6);
}

// Collects the port ranges of the rule's services for one protocol. No match gives 0 with a null
// array and count 0, which keeps it apart from -1, out of memory.
int make_port_array(const Rule* rule, int protocol, portas** out, vku16* n) {
  *out = nullptr;
  *n = 0;
  std::vector<portas> v;
  for (int i = 0; i < rule->n_services && rule->services != nullptr; i++) {
    const Entity& s = rule->services[i];
    if (s.type != ENT_SERVICE || entity_is_set(&s) || s.u.serv.protocol != protocol) continue;
    portas p{};
    p.lower = s.u.serv.serv_0;
    p.upper = s.u.serv.serv_1;
    // Ids from 982 to 1010 pass unchanged; others, such as 981, are sent as 0.
    p.proxy_id = s.u.serv.proxy_id >= kProxyIdFirst && s.u.serv.proxy_id <= kProxyIdLast ? s.u.serv.proxy_id : 0;
    p.contexto_id = s.u.serv.proxy_context;
    p.timeout = s.u.serv.timeout;
    v.push_back(p);
  }
  if (v.empty()) return 0;
  *out = static_cast<portas*>(std::malloc(v.size() * sizeof(portas)));
  if (*out == nullptr) return -1;
  std::memcpy(*out, v.data(), v.size() * sizeof(portas));
  *n = static_cast<vku16>(v.size());  // n_services is 16-bit
  return 0;
}

void convert_week_array(const Rule* rule, vku8 hora[FW_HORA_BYTES]) {
  // Turns the rule's day-by-hour table into hour-major order: day 2 at hour 10 lands at 7 * 10 + 2
  // = 72, and the last index is 167.
  for (int h = 0; h < 24; h++)
    for (int d = 0; d < 7; d++) hora[7 * h + d] = rule->week[d][h];
}

// Packs a pipe and a weight class into one number. Each pipe has eight values and k is at most 6,
// so neighbouring pipes do not collide: pipe 5 with weight 16 gives 1000000 + 40 + 4 = 1000044.
// Weights not listed use class 3.
vku32 fwdn_makeflownr(vku32 pipe_nr, vku32 peso) {
  vku32 k = 3;
  switch (peso) {
    case 1:
      k = 0;
      break;
    case 4:
      k = 1;
      break;
    case 6:
      k = 2;
      break;
    case 16:
      k = 4;
      break;
    case 25:
      k = 5;
      break;
    case 100:
      k = 6;
      break;
    default:
      break;
  }
  return 1000000 + 8 * pipe_nr + k;
}

void convert_rule_pipe4(const Entity* table, int count, const Rule* rule, regra* r) {
  convert_rule_pipe(table, count, rule, r);
}

void convert_rule_pipe6(const Entity* table, int count, const Rule* rule, regra6* r) {
  convert_rule_pipe(table, count, rule, r);
}

vku32 convert_rule_counter(const Entity* table, int count, const Rule* rule) {
  char name[ENT_NAME_SIZE] = {};
  // Copies one byte less than the field holds, so the zeroed last byte ends the name even when the
  // field is full.
  std::memcpy(name, rule->counter_name, ENT_NAME_SIZE - 1);
  const Entity* c = find(table, count, name);
  // A name that leads to no usable counter gives 0 and does not fail the rule.
  return c != nullptr && c->type == ENT_COUNTER && !entity_is_set(c) ? static_cast<vku32>(c->u.counter.counter_nr) : 0;
}

int fw_expand_rule4(const Entity* table, int count, const Rule* rule, vku32 number, int type, vku32 prof_serial) {
  if (fw_rule_table(type, 0, false) < 0) return 1;
  regra r{};
  fill_common(table, count, rule, number, &r);
  convert_rule_pipe4(table, count, rule, &r);
  // Profile rules take no source side: it stays empty here and is exempt from the empty-side test
  // below.
  if (type != RT_PROFILE_RULE && make_range_array4(rule->source_ents, rule->n_source_ents, &r.source) != 0) return 1;
  Owned<fwsubnet4> src(r.source.data);
  if (make_range_array4(rule->dest_ents, rule->n_dest_ents, &r.destination) != 0) return 1;
  Owned<fwsubnet4> dst(r.destination.data);
  // A rule with a side that came out empty is not sent, and this counts as success.
  if (r.destination.size == 0 || (r.source.size == 0 && type != RT_PROFILE_RULE)) return 0;
  return send_per_protocol(rule, type, false, &r,
                           [prof_serial](int t, const regra* x) { return fw_envia_regra(t, 0, x, prof_serial); });
}

int fw_expand_rule6(const Entity* table, int count, const Rule* rule, vku32 number, int type) {
  // A type without IPv6 tables has nothing to send, so this is success, where the IPv4 function
  // returns 1.
  if (fw_rule_table(type, 0, true) < 0) return 0;
  regra6 r{};
  fill_common(table, count, rule, number, &r);
  convert_rule_pipe6(table, count, rule, &r);
  if (make_range_array6(rule->source_ents, rule->n_source_ents, &r.source) != 0) return 1;
  Owned<fwsubnet6> src(r.source.data);
  if (make_range_array6(rule->dest_ents, rule->n_dest_ents, &r.destination) != 0) return 1;
  Owned<fwsubnet6> dst(r.destination.data);
  if (r.destination.size == 0 || r.source.size == 0) return 0;
  return send_per_protocol(rule, type, true, &r, [](int t, const regra6* x) { return fw_envia_regra6(t, 0, x, 0); });
}

// Loads a rule set in two phases: first the groups in every rule's lists are expanded in place,
// then the enabled rules are sent. A failure while expanding therefore happens before any rule has
// been sent.
int fw_expande_conjuntos(Rule* rules, int count, int type) {
  TableHold t;
  if (fw_recebe_entity(&t.t, &t.n) != 0) return 1;
  for (int i = 0; i < count; i++) {
    // The rule record is packed: its list members are worked on in copies.
    Entity* src = rules[i].source_ents;
    Entity* dst = rules[i].dest_ents;
    int n_src = rules[i].n_source_ents, n_dst = rules[i].n_dest_ents;
    const bool ok = fw_expand_group_list(t.t, t.n, &src, &n_src, INT_MAX) == 0 &&
                    fw_expand_group_list(t.t, t.n, &dst, &n_dst, INT_MAX) == 0;
    // Written back even after a failure: the source list may already have been replaced and its
    // old array freed when the destination list fails.
    rules[i].source_ents = src;
    rules[i].n_source_ents = n_src;
    rules[i].dest_ents = dst;
    rules[i].n_dest_ents = n_dst;
    if (!ok) return 1;
  }
  fw_init();  // a closed device makes every send fail, and the load with it
  // Rules go out from last to first, IPv4 before IPv6 for each. The first failure ends the load,
  // and what was sent before it is not taken back here.
  for (int i = count - 1; i >= 0; i--) {
    const Rule& r = rules[i];
    if (r.enabled == 0) continue;
    if (fw_expand_rule4(t.t, t.n, &r, r.serial_num, type, 0) != 0) return 1;
    if (fw_expand_rule6(t.t, t.n, &r, r.serial_num, type) != 0) return 1;
  }
  return 0;
}
