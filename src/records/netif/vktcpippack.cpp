// The interface documents as record tables: one table per section, one
// frame (root `vktcpip`, version "2.0") around each.
#include "records/netif/vktcpippack.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"

// The routing protocols' IPv4 values travel as the host-order number of
// their network-order bytes, which a number row gives only on a
// little-endian host, as the appliance and its client are.
static_assert(std::endian::native == std::endian::little);

namespace {

// A fixed text slot of an address array (a range's DNS and WINS servers,
// the resolver's name servers).
struct Addr4Slot {
  char text[VK_IF_ADDR4];
};
// Slots are addressed through a table whose record is Addr4Slot, laid over a plain array of
// VK_IF_ADDR4-byte strings. Padding or a second member would make slot 1 and later ones land in
// the wrong place.
static_assert(sizeof(Addr4Slot) == VK_IF_ADDR4);

// String vectors: `length` (every terminator counted) and Base64 `data`;
// an empty vector is two NUL bytes.  A length the data does not fill, or
// above 64 KiB, is refused; the vector read always ends in two more NULs.
constexpr RecListSpec kVector = {
    nullptr, RL_SIZE_OPTIONAL | RL_NONE_AS_EMPTY | RL_STRICT_SIZE | RL_EMPTY_AS_TWO, nullptr, 0, nullptr, 64 * 1024};

// ---- tcpip_specific

using If = vk_interface;

// An alias has no struct of its own: its address and mask sit at the same index of two parallel
// arrays inside the interface. The rows therefore name slot 0 of each array.
constexpr RecField kAliasRows[] = {
    RF_TEXT(If, aliases[0], "alias", RF_REQ),
    RF_TEXT(If, aliases_mask[0], "mask", RF_REQ),
};
// The record type is the whole interface, so its size is not the distance between two aliases.
// That is why the spec below sets `columns`.
constexpr RecTable kAliasTable = REC_TABLE(If, kAliasRows);
// No count field is named here, unlike kIpv6, so the end of the list is marked by the first empty
// slot. Aliases must fill the slots from 0 without gaps: with slots 0 and 2 filled and slot 1
// empty, the walk ends after slot 0.
constexpr RecRepeatSpec kAliases = {.elem = &kAliasTable,
                                    .store = RS_FIXED,
                                    .max = VK_IF_ALIASES,
                                    .columns = true,
                                    .stop_at_empty = true,
                                    .stop_at_missing = true};

// Parallel arrays again, as for the aliases, but the number in use is kept in the interface's
// ipv6_n.
constexpr RecField kIpv6Rows[] = {
    RF_TEXT(If, ipv6[0], "address", RF_REQ),
    RF_NUM(If, ipv6_prefix[0], "prefix", RF_REQ, 0),
};
constexpr RecTable kIpv6Table = REC_TABLE(If, kIpv6Rows);
// The record has a 31st slot, which the document never carries.
constexpr RecRepeatSpec kIpv6 = {.elem = &kIpv6Table,
                                 .store = RS_FIXED,
                                 .max = VK_IF_IPV6 - 1,
                                 .count_off = REC_OFF(If, ipv6_n),
                                 .count_kind = REC_KIND(If, ipv6_n),
                                 .count_present = true,
                                 .columns = true,
                                 .stop_at_empty = true,
                                 .stop_at_missing = true};

// The rows are split into three macros because the reported values stand in the middle of the full
// table. Sharing the head and tail keeps the stored and full tables identical in names, order and
// required flags. Bond fields, MAC address and MTU are not required, so a document without them
// still reads.
#define VK_IF_ROWS_HEAD                                                                                      \
  RF_NUM(If, id, "id", RF_REQ, 0), RF_NUM(If, flags, "flags", RF_REQ, 0), RF_TEXT(If, name, "name", RF_REQ), \
      RF_TEXT(If, name_bridge, "name_bridge", RF_REQ), RF_TEXT(If, name_vlan, "name_vlan", RF_REQ),          \
      RF_TEXT(If, name_bond, "name_bond", 0), RF_TEXT(If, bond_opts, "bond_opts", 0),                        \
      RF_NUM(If, vlan_id, "vlan_id", RF_REQ, 0), RF_BLOCK(If, mac_addr, "mac_addr", 0, 0),                   \
      RF_NUM(If, mtu, "mtu", 0, 0)

// What the interface reports rather than what is configured: sent to the
// client, never stored.
#define VK_IF_ROWS_READ_ONLY                                                                                        \
  RF_NUM(If, type, "type", 0, 0), RF_NUM(If, speed, "speed", 0, 0),                                                 \
      RF_NUM(If, stat[IFSTAT_RXPACKETS], "rxpackets", 0, 0), RF_NUM(If, stat[IFSTAT_TXPACKETS], "txpackets", 0, 0), \
      RF_NUM(If, stat[IFSTAT_RXERRORS], "rxerrors", 0, 0), RF_NUM(If, stat[IFSTAT_TXERRORS], "txerrors", 0, 0),     \
      RF_NUM(If, stat[IFSTAT_RXBYTES], "rxbytes", 0, 0), RF_NUM(If, stat[IFSTAT_TXBYTES], "txbytes", 0, 0),         \
      RF_NUM(If, stat[IFSTAT_COLLISIONS], "collisions", 0, 0)

// Address, mask and point must be present even when they hold nothing, while broadcast, aliases
// and IPv6 addresses may be missing altogether.
#define VK_IF_ROWS_TAIL                                                                                                \
  RF_TEXT(If, ipv4, "ipv4", RF_REQ), RF_TEXT(If, ipv4_mask, "ipv4_mask", RF_REQ), RF_TEXT(If, point, "point", RF_REQ), \
      RF_TEXT(If, broadcast, "broadcast", 0), RF_REPEAT(If, aliases, "aliases", 0, kAliases),                          \
      RF_REPEAT(If, ipv6, "ipv6", 0, kIpv6)

// Used for the client's documents and for every read of this section. Its extra rows must stay
// free of RF_REQ, or documents written with the stored table would be refused.
constexpr RecField kIfRowsAll[] = {VK_IF_ROWS_HEAD, VK_IF_ROWS_READ_ONLY, VK_IF_ROWS_TAIL};
// Used for writing when the reported values are not wanted. A configured field added to the head
// or tail macro reaches both tables; one added to the read-only macro is lost on storing.
constexpr RecField kIfRowsStored[] = {VK_IF_ROWS_HEAD, VK_IF_ROWS_TAIL};
constexpr RecTable kIfTableAll = REC_TABLE(If, kIfRowsAll);
constexpr RecTable kIfTableStored = REC_TABLE(If, kIfRowsStored);

// Both variants count into the same n_interf and differ in the row table alone. Being constexpr,
// it needs the address of a table with static storage, as the two below have.
constexpr RecRepeatSpec interfaces(const RecTable* elem) {
  return {.elem = elem,
          .store = RS_ARRAY,
          .count_name = "n_interf",
          .count_off = REC_OFF(vk_tcpip_spec, n_interf),
          .count_kind = REC_KIND(vk_tcpip_spec, n_interf)};
}
// Each level points at the one beneath it, so the choice of rows at the bottom forces a separate
// spec, row and table at every level above.
constexpr RecRepeatSpec kInterfacesAll = interfaces(&kIfTableAll);
constexpr RecRepeatSpec kInterfacesStored = interfaces(&kIfTableStored);
constexpr RecField kSpecRowsAll[] = {RF_REPEAT(vk_tcpip_spec, interf, "interface", 0, kInterfacesAll)};
constexpr RecField kSpecRowsStored[] = {RF_REPEAT(vk_tcpip_spec, interf, "interface", 0, kInterfacesStored)};
constexpr RecTable kSpecTableAll = REC_TABLE(vk_tcpip_spec, kSpecRowsAll);
constexpr RecTable kSpecTableStored = REC_TABLE(vk_tcpip_spec, kSpecRowsStored);

// ---- tcpipv4, tcpipv6

using R4 = vk_route4_entry;
// A route without a `type` element is taken as static; the other four elements must be there.
constexpr RecField kRoute4Rows[] = {
    RF_NUM(R4, type, "type", 0, VKTCPIP_ROUTE_TYPE_STATIC),
    RF_TEXT(R4, rede, "rede", RF_REQ),
    RF_TEXT(R4, mascara, "mascara", RF_REQ),
    RF_TEXT(R4, gateway, "gateway", RF_REQ),
    RF_NUM(R4, metric, "metric", RF_REQ, 0),
};
constexpr RecTable kRoute4Table = REC_TABLE(R4, kRoute4Rows);
// The repeat's path has two steps, `routes/route`, and count_in_wrapper places route_size with the
// outer `routes` element rather than with the section. The count lives in the nested routes
// member, hence the dotted offset.
constexpr RecRepeatSpec kRoutes4 = {.elem = &kRoute4Table,
                                    .store = RS_ARRAY,
                                    .count_name = "route_size",
                                    .count_off = REC_OFF(vk_tcpip4, routes.route_size),
                                    .count_kind = REC_KIND(vk_tcpip4, routes.route_size),
                                    .count_in_wrapper = true};
// The gateway and its type may be missing, the type then being static, but the routes repeat is
// required.
constexpr RecField kTcpip4Rows[] = {
    RF_NUM(vk_tcpip4, gw_type, "gw_type", 0, VKTCPIP_ROUTE_TYPE_STATIC),
    RF_TEXT(vk_tcpip4, gateway, "gateway", 0),
    RF_REPEAT(vk_tcpip4, routes.routes, "routes/route", RF_REQ, kRoutes4),
};
constexpr RecTable kTcpip4Table = REC_TABLE(vk_tcpip4, kTcpip4Rows);

using R6 = vk_route6_entry;
// Unlike an IPv4 route, this one names its device and has a numeric prefix in place of a text
// mask, and it has no type.
constexpr RecField kRoute6Rows[] = {
    RF_TEXT(R6, device, "device", RF_REQ),   RF_TEXT(R6, rede6, "rede6", RF_REQ),
    RF_NUM(R6, prefix, "prefix", RF_REQ, 0), RF_TEXT(R6, gateway6, "gateway6", RF_REQ),
    RF_NUM(R6, metric, "metric", RF_REQ, 0),
};
constexpr RecTable kRoute6Table = REC_TABLE(R6, kRoute6Rows);
constexpr RecRepeatSpec kRoutes6 = {.elem = &kRoute6Table,
                                    .store = RS_ARRAY,
                                    .count_name = "route6_size",
                                    .count_off = REC_OFF(vk_tcpip6, routes6.route_size),
                                    .count_kind = REC_KIND(vk_tcpip6, routes6.route_size),
                                    .count_in_wrapper = true};
// Two element names drop the 6 of their members: gateway6 travels as `gateway` and device_gateway6
// as `device_gateway`. The strings are the document format, so renaming a member must leave them
// alone.
constexpr RecField kTcpip6Rows[] = {
    RF_NUM(vk_tcpip6, enabled, "enabled", RF_REQ, 0),
    RF_TEXT(vk_tcpip6, gateway6, "gateway", RF_REQ),
    RF_NUM(vk_tcpip6, routing_enabled, "routing_enabled", RF_REQ, 0),
    RF_TEXT(vk_tcpip6, device_gateway6, "device_gateway", RF_REQ),
    RF_REPEAT(vk_tcpip6, routes6.routes, "routes6/route", RF_REQ, kRoutes6),
};
constexpr RecTable kTcpip6Table = REC_TABLE(vk_tcpip6, kTcpip6Rows);

// ---- dns

constexpr RecField kServerSlotRows[] = {RF_TEXT(Addr4Slot, text, "ip", 0)};
// Each server is an element holding its address in an `ip` child, unlike the DHCP range slots,
// whose address is the element's own text.
constexpr RecTable kServerSlotTable = REC_TABLE(Addr4Slot, kServerSlotRows);
// Every slot is written, empty ones included, so position gives the slot.
constexpr RecRepeatSpec kDnsServers = {.elem = &kServerSlotTable, .store = RS_FIXED, .max = 3, .all_slots = true};
// With only the second server set, three `server` elements are written, the first and third with
// an empty address, and reading puts the address back in slot 1. The limit of 3 has to follow the
// length of the server array.
constexpr RecField kDnsRows[] = {
    RF_TEXT(vk_dns, hostname, "hostname", 0),
    RF_REPEAT(vk_dns, server, "server", 0, kDnsServers),
};
constexpr RecTable kDnsTable = REC_TABLE(vk_dns, kDnsRows);

// ---- pppoe, if3g

using Ppp = vk_pppoe_if;
// The member eth is written as `interface`, the same name as the element that encloses each entry.
// The paths do not clash, because this one is relative to the entry.
constexpr RecField kPppoeIfRows[] = {
    RF_NUM(Ppp, flags, "flags", RF_REQ, 0),       RF_TEXT(Ppp, device, "device", RF_REQ),
    RF_TEXT(Ppp, eth, "interface", RF_REQ),       RF_TEXT(Ppp, provider, "provider", RF_REQ),
    RF_TEXT(Ppp, username, "username", RF_REQ),   RF_TEXT(Ppp, password, "password", RF_REQ),
    RF_NUM(Ppp, ondemand, "ondemand", RF_REQ, 0), RF_TEXT(Ppp, extra_opts, "extra_opts", RF_REQ),
};
constexpr RecTable kPppoeIfTable = REC_TABLE(Ppp, kPppoeIfRows);
constexpr RecRepeatSpec kPppoeIfs = {.elem = &kPppoeIfTable,
                                     .store = RS_ARRAY,
                                     .count_name = "pppoe_size",
                                     .count_off = REC_OFF(vk_pppoe, pppoe_size),
                                     .count_kind = REC_KIND(vk_pppoe, pppoe_size)};
constexpr RecField kPppoeRows[] = {RF_REPEAT(vk_pppoe, pppoes, "interface", RF_REQ, kPppoeIfs)};
constexpr RecTable kPppoeTable = REC_TABLE(vk_pppoe, kPppoeRows);

using G3 = vk_3g_if;
// The device and its two ids are required, but user name, password and access point may be
// missing, whereas a PPPoE entry must carry its credentials.
constexpr RecField k3gIfRows[] = {
    RF_NUM(G3, flags, "flags", RF_REQ, 0),
    RF_TEXT(G3, device, "device", RF_REQ),
    RF_TEXT(G3, productid, "productid", RF_REQ),
    RF_TEXT(G3, vendorid, "vendorid", RF_REQ),
    RF_TEXT(G3, username, "username", 0),
    RF_TEXT(G3, password, "password", 0),
    RF_TEXT(G3, apn, "apn", 0),
};
constexpr RecTable k3gIfTable = REC_TABLE(G3, k3gIfRows);
constexpr RecRepeatSpec k3gIfs = {.elem = &k3gIfTable,
                                  .store = RS_ARRAY,
                                  .count_name = "if3g_size",
                                  .count_off = REC_OFF(vk_3g, if3g_size),
                                  .count_kind = REC_KIND(vk_3g, if3g_size)};
constexpr RecField k3gRows[] = {RF_REPEAT(vk_3g, if3gs, "interface", RF_REQ, k3gIfs)};
constexpr RecTable k3gTable = REC_TABLE(vk_3g, k3gRows);

// ---- dhcp

constexpr RecField kPoolRows[] = {
    RF_TEXT(vk_dhcp_pool, start, "start", RF_REQ),
    RF_TEXT(vk_dhcp_pool, end, "end", RF_REQ),
};
// Serves the excluded stretches of a range. The range's own pool uses the same struct but has its
// start and end written directly among the range's rows.
constexpr RecTable kPoolTable = REC_TABLE(vk_dhcp_pool, kPoolRows);

using Res = vk_dhcp_reserves;
// The hardware address is a block rather than text and may be missing; host and IPv4 address may
// not.
constexpr RecField kReserveRows[] = {
    RF_TEXT(Res, host, "host", RF_REQ),
    RF_BLOCK(Res, mac_addr, "mac_addr", 0, 0),
    RF_TEXT(Res, ipv4, "ipv4", RF_REQ),
};
constexpr RecTable kReserveTable = REC_TABLE(Res, kReserveRows);

// A range's DNS and WINS servers: one element per slot in use, in slot
// order; read back into the first slots.
constexpr RecField kRangeSlotRows[] = {RF_TEXT(Addr4Slot, text, "", 0)};
// The empty row name stands for the text of the repeated element itself, so there is no child
// element as in the resolver's list.
constexpr RecTable kRangeSlotTable = REC_TABLE(Addr4Slot, kRangeSlotRows);
constexpr RecRepeatSpec kRangeSlots = {.elem = &kRangeSlotTable, .store = RS_FIXED, .max = 3, .skip_empty = true};

using Rg = vk_dhcp_ranges;
constexpr RecRepeatSpec kExcluded = {.elem = &kPoolTable,
                                     .store = RS_ARRAY,
                                     .count_name = "excluded_len",
                                     .count_off = REC_OFF(Rg, excluded_len),
                                     .count_kind = REC_KIND(Rg, excluded_len)};
constexpr RecRepeatSpec kReserves = {.elem = &kReserveTable,
                                     .store = RS_ARRAY,
                                     .count_name = "reserves_len",
                                     .count_off = REC_OFF(Rg, reserves_len),
                                     .count_kind = REC_KIND(Rg, reserves_len)};
// Netmask, start and end are the required parts; a missing lease_time becomes 21600. Three members
// own memory outside the record: the routers vector and the excluded and reserves arrays. Each
// range therefore has to be released field by field before the array of ranges goes.
constexpr RecField kRangeRows[] = {
    RF_TEXT(Rg, scope_name, "scope_name", 0),          RF_TEXT(Rg, subnet, "subnet", 0),
    RF_TEXT(Rg, netmask, "netmask", RF_REQ),           RF_TEXT(Rg, pool_addr.start, "start", RF_REQ),
    RF_TEXT(Rg, pool_addr.end, "end", RF_REQ),         RF_ENTLIST(Rg, routers, "routers", RF_OMIT_EMPTY, kVector),
    RF_NUM(Rg, lease_time, "lease_time", 0, 21600),    RF_NUM(Rg, using_server_dns, "using_server_dns", 0, 0),
    RF_REPEAT(Rg, dns, "dns", 0, kRangeSlots),         RF_TEXT(Rg, domain, "domain", 0),
    RF_REPEAT(Rg, wins, "wins", 0, kRangeSlots),       RF_NUM(Rg, node_type, "node_type", 0, 0),
    RF_REPEAT(Rg, excluded, "excluded", 0, kExcluded), RF_REPEAT(Rg, reserves, "reserve", 0, kReserves),
};
constexpr RecTable kRangeTable = REC_TABLE(Rg, kRangeRows);

using Srv = vk_dhcp_server;
// An array whose elements hold arrays and a vector of their own, so a plain free of `ranges` would
// lose what each range owns.
constexpr RecRepeatSpec kRanges = {.elem = &kRangeTable,
                                   .store = RS_ARRAY,
                                   .count_name = "ranges_len",
                                   .count_off = REC_OFF(Srv, ranges_len),
                                   .count_kind = REC_KIND(Srv, ranges_len)};
// When max_lease_time is missing it becomes 43200, twice the lease_time a range falls back to.
constexpr RecField kServerRows[] = {
    RF_NUM(Srv, max_lease_time, "max_lease_time", 0, 43200),
    RF_REPEAT(Srv, ranges, "range", 0, kRanges),
};
constexpr RecTable kServerTable = REC_TABLE(Srv, kServerRows);
// Both lists are string vectors under kVector's limits. An empty one is left out of the document,
// so neither row may be made required.
constexpr RecField kRelayRows[] = {
    RF_ENTLIST(vk_dhcp_relay, servers, "servers", RF_OMIT_EMPTY, kVector),
    RF_ENTLIST(vk_dhcp_relay, ifs, "ifs", RF_OMIT_EMPTY, kVector),
};
constexpr RecTable kRelayTable = REC_TABLE(vk_dhcp_relay, kRelayRows);
// Both parts are written whatever the mode.
constexpr RecField kDhcpRows[] = {
    RF_NUM(vk_dhcp, mode, "mode", 0, 0),
    RF_INLINE(vk_dhcp, server, "server", 0, kServerTable),
    RF_INLINE(vk_dhcp, relay, "relay", 0, kRelayTable),
};
constexpr RecTable kDhcpTable = REC_TABLE(vk_dhcp, kDhcpRows);

// ---- routes_protocols

constexpr RecField kNetRows[] = {
    RF_TEXT(vk_rproto_net, address, "address", RF_REQ),
    RF_TEXT(vk_rproto_net, netmask, "netmask", RF_REQ),
};
constexpr RecTable kNetTable = REC_TABLE(vk_rproto_net, kNetRows);
using Ifc = vk_rproto_ifc;
constexpr RecField kIfcRows[] = {
    RF_NUM(Ifc, flags, "flags", RF_REQ, 0),
    RF_TEXT(Ifc, name, "name", RF_REQ),
    RF_NUM(Ifc, ospf_area.s_addr, "ospf_area", RF_REQ, 0),
    RF_NUM(Ifc, ospf_cost, "ospf_cost", RF_REQ, 0),
    RF_NUM(Ifc, ospf_kbps, "ospf_kbps", RF_REQ, 0),
};
constexpr RecTable kIfcTable = REC_TABLE(Ifc, kIfcRows);

using RP = vk_route_protocols;
constexpr RecRepeatSpec kNets = {.elem = &kNetTable,
                                 .store = RS_ARRAY,
                                 .count_name = "net_ents_len",
                                 .count_off = REC_OFF(RP, net_ents_len),
                                 .count_kind = REC_KIND(RP, net_ents_len)};
// This is the one spec here that names its own return code for the count, REC_XPATH_NOT_FOUND; the
// others leave it at its default.
constexpr RecRepeatSpec kIfcs = {.elem = &kIfcTable,
                                 .store = RS_ARRAY,
                                 .count_name = "n_ifcs",
                                 .count_off = REC_OFF(RP, n_ifcs),
                                 .count_kind = REC_KIND(RP, n_ifcs),
                                 .count_rc = REC_XPATH_NOT_FOUND};
// Every row is required except rip_neighbors, which is left out when empty. A caller changing only
// RIP settings must still supply the OSPF elements, and the reverse. The router id uses the same
// number form as an interface's area.
constexpr RecField kRprotoRows[] = {
    RF_NUM(RP, flags, "flags", RF_REQ, 0),
    RF_REPEAT(RP, net_ents, "net_ents", RF_REQ, kNets),
    RF_REPEAT(RP, ifcs, "ifc", RF_REQ, kIfcs),
    RF_NUM(RP, rip_metric, "rip_metric", RF_REQ, 0),
    RF_TEXT(RP, rip_password, "rip_password", RF_REQ),
    RF_NUM(RP, rip_timer_update, "rip_timer_update", RF_REQ, 0),
    RF_NUM(RP, rip_timer_timeout, "rip_timer_timeout", RF_REQ, 0),
    RF_NUM(RP, rip_timer_garbage, "rip_timer_garbage", RF_REQ, 0),
    RF_ENTLIST(RP, rip_neighbors, "rip_neighbors", RF_OMIT_EMPTY, kVector),
    RF_NUM(RP, ospf_rt_id.s_addr, "ospf_rt_id", RF_REQ, 0),
    RF_NUM(RP, ospf_dead_interval, "ospf_dead_interval", RF_REQ, 0),
    RF_NUM(RP, ospf_hello_interval, "ospf_hello_interval", RF_REQ, 0),
    RF_NUM(RP, ospf_retransmit_interval, "ospf_retransmit_interval", RF_REQ, 0),
    RF_NUM(RP, ospf_priority, "ospf_priority", RF_REQ, 0),
    RF_TEXT(RP, ospf_key, "ospf_key", RF_REQ),
    RF_NUM(RP, ospf_key_id, "ospf_key_id", RF_REQ, 0),
};
constexpr RecTable kRprotoTable = REC_TABLE(RP, kRprotoRows);

// ---- the frame

const char kRoot[] = "vktcpip";

// For the section `dns` this gives `/vktcpip/dns`, the path under which both packing and unpacking
// address the rows.
std::string section_path(const char* section) { return std::string("/") + kRoot + "/" + section; }

// Builds the frame, lets the table write the record under it and hands over the resulting text,
// which the caller then owns. The table is untyped, so each caller must pair it with a record of
// the type it was built on.
int pack_section(const char* section, const RecTable* rows, const void* rec, char** buffer, int* length) {
  if (buffer == nullptr || length == nullptr) return REC_INVALID_PARAMETER;
  *buffer = nullptr;
  *length = 0;
  // No record is a success without a document: the outputs stay null and 0. Given back to
  // unpack_section, they yield a null record, again with REC_OK.
  if (rec == nullptr) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(&rc);
  // From here each step runs only if the ones before it succeeded, so the first error code is the
  // one returned. The order matters: the root must exist before its attribute and the section, and
  // the section before its rows.
  if (rc == REC_OK) rc = doc.insertChild(nullptr, kRoot, "");
  if (rc == REC_OK) rc = doc.setTAGAttribute((std::string("/") + kRoot).c_str(), "version", "2.0");
  if (rc == REC_OK) rc = doc.insertChild((std::string("/") + kRoot).c_str(), section, "");
  if (rc == REC_OK) rc = rec_write_fields(&doc, section_path(section).c_str(), rows, rec);
  char* text = nullptr;
  int len = 0;
  if (rc == REC_OK) rc = doc.getXmlTree(&text, &len);
  // The text may still be null here, when a step before getXmlTree failed. The outputs were
  // cleared at the start and are set only after this check, so a failed call never leaves a
  // partial document with the caller.
  if (rc != REC_OK) {
    RecDoc::_xmlFree(text);
    return rc;
  }
  *buffer = text;
  *length = len;
  return REC_OK;
}

// The section must stand under the root: a document of another kind is not
// read as a record of defaults.
template <typename T>
int unpack_section(const char* section, const RecTable* rows, const char* buffer, int length, T** out) {
  // Clearing the result first means that any later return with an error leaves the caller a null
  // pointer.
  if (out == nullptr) return REC_INVALID_PARAMETER;
  *out = nullptr;
  // An absent document is not an error. Callers have to test the record pointer as well as the
  // return code, since REC_OK can come with null.
  if (buffer == nullptr || length <= 0 || buffer[0] == '\0') return REC_OK;
  int rc = REC_OK;
  RecDoc doc(buffer, length, &rc);
  if (rc != REC_OK) return rc;
  const std::string path = section_path(section);
  if (doc.getQtdeNodeChild(path.c_str()) <= 0) return REC_XPATH_NOT_FOUND;
  // The zero fill matters beyond defaults: if reading stops halfway, the pointers not yet filled
  // are null when the fields are released. The size comes from the table, so the table must be the
  // one built on T; the cast below cannot check it.
  void* rec = rec_calloc(1, rows->rec_size);
  if (rec == nullptr) return REC_OUT_OF_MEMORY;
  rc = rec_read_section(&doc, path.c_str(), rows, rec);
  // Arrays and vectors read before the failure already hang from the record, so they are released
  // first, while their pointers can still be reached, and the record itself last.
  if (rc != REC_OK) {
    rec_release_fields(rows, rec);
    rec_free(rec);
    return rc;
  }
  *out = static_cast<T*>(rec);
  return REC_OK;
}

}  // namespace

// Gives the number of bytes to copy or send for a vector. Null gives 0, but a vector that exists
// never counts less than 2, the two NUL bytes of the empty form, so a size of 1 is raised to 2.
int string_vector_size(const char* vector) {
  if (vector == nullptr) return 0;
  int n = ent_list_size(vector);
  return n < 2 ? 2 : n;
}

// A nonzero pack_read_only adds type, speed and the counters for the client; zero gives the form
// that is stored.
int vktcpip_empacota_tcpip_spec(char** buffer, int* length, const vk_tcpip_spec* spec, int pack_read_only) {
  return pack_section("tcpip_specific", pack_read_only != 0 ? &kSpecTableAll : &kSpecTableStored, spec, buffer, length);
}
int vktcpip_desempacota_tcpip_spec(const char* buffer, int length, vk_tcpip_spec** out) {
  // One table reads both forms: in a stored document the reported rows are simply missing, and as
  // they are optional those fields end up 0.
  return unpack_section("tcpip_specific", &kSpecTableAll, buffer, length, out);
}
// Each pair of functions from here on must use the same section name and table. If the names
// differed, reading would end in REC_XPATH_NOT_FOUND.
int vktcpip_empacota_tcpip4(char** buffer, int* length, const vk_tcpip4* t) {
  return pack_section("tcpipv4", &kTcpip4Table, t, buffer, length);
}
int vktcpip_desempacota_tcpip4(const char* buffer, int length, vk_tcpip4** out) {
  return unpack_section("tcpipv4", &kTcpip4Table, buffer, length, out);
}
int vktcpip_empacota_tcpip6(char** buffer, int* length, const vk_tcpip6* t) {
  return pack_section("tcpipv6", &kTcpip6Table, t, buffer, length);
}
int vktcpip_desempacota_tcpip6(const char* buffer, int length, vk_tcpip6** out) {
  return unpack_section("tcpipv6", &kTcpip6Table, buffer, length, out);
}
// This table has a text row and fixed slots but no allocated array or vector, so the release
// functions below have none for it.
int vktcpip_empacota_dns(char** buffer, int* length, const vk_dns* dns) {
  return pack_section("dns", &kDnsTable, dns, buffer, length);
}
int vktcpip_desempacota_dns(const char* buffer, int length, vk_dns** out) {
  return unpack_section("dns", &kDnsTable, buffer, length, out);
}
int vktcpip_empacota_pppoe(char** buffer, int* length, const vk_pppoe* p) {
  return pack_section("pppoe", &kPppoeTable, p, buffer, length);
}
int vktcpip_desempacota_pppoe(const char* buffer, int length, vk_pppoe** out) {
  return unpack_section("pppoe", &kPppoeTable, buffer, length, out);
}
int vktcpip_empacota_3g(char** buffer, int* length, const vk_3g* x) {
  return pack_section("if3g", &k3gTable, x, buffer, length);
}
int vktcpip_desempacota_3g(const char* buffer, int length, vk_3g** out) {
  return unpack_section("if3g", &k3gTable, buffer, length, out);
}
int vktcpip_empacota_dhcp(char** buffer, int* length, const vk_dhcp* dhcp) {
  return pack_section("dhcp", &kDhcpTable, dhcp, buffer, length);
}
int vktcpip_desempacota_dhcp(const char* buffer, int length, vk_dhcp** out) {
  return unpack_section("dhcp", &kDhcpTable, buffer, length, out);
}
int vktcpip_empacota_route_protocols(char** buffer, int* length, const vk_route_protocols* rp) {
  return pack_section("routes_protocols", &kRprotoTable, rp, buffer, length);
}
int vktcpip_desempacota_route_protocols(const char* buffer, int length, vk_route_protocols** out) {
  return unpack_section("routes_protocols", &kRprotoTable, buffer, length, out);
}

// ---- release

void vk_tcpip_spec_free(vk_tcpip_spec* spec) {
  // Releases what the record points at, not the record itself, which stays with the caller. The
  // pointer and count are reset together, so a second call finds null, which std::free ignores.
  if (spec == nullptr) return;
  std::free(spec->interf);
  spec->interf = nullptr;
  spec->n_interf = 0;
}
// Returns 0 or -1 rather than a REC_ code. The array dst held before is overwritten without being
// released, so dst must be empty or released beforehand. On failure dst is left untouched.
int vk_tcpip_spec_copy(const vk_tcpip_spec* src, vk_tcpip_spec* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  vk_interface* copy = nullptr;
  // A count without an array is treated as no interfaces, so the copy's count always agrees with
  // its pointer.
  const vku32 n = src->interf != nullptr ? src->n_interf : 0;
  // An allocation of zero elements may return null, which would look like running out of memory;
  // an empty source skips it and gives a null array.
  if (n > 0) {
    copy = static_cast<vk_interface*>(rec_calloc(n, sizeof(vk_interface)));
    if (copy == nullptr) return -1;
    // A byte copy is enough while an interface keeps its names, aliases and addresses inside
    // itself. A pointer member that owns memory would end up shared by both records and be
    // released twice.
    std::memcpy(copy, src->interf, static_cast<size_t>(n) * sizeof(vk_interface));
  }
  dst->interf = copy;
  dst->n_interf = n;
  return 0;
}

void vk_route4_free(vk_route4* r) {
  if (r == nullptr) return;
  std::free(r->routes);
  r->routes = nullptr;
  r->route_size = 0;
}
void vk_route6_free(vk_route6* r) {
  if (r == nullptr) return;
  std::free(r->routes);
  r->routes = nullptr;
  r->route_size = 0;
}
// The route array is the one allocated part of this record, so releasing the nested list is
// enough; the gateway fields keep their values.
void vk_tcpip4_free(vk_tcpip4* t) {
  if (t != nullptr) vk_route4_free(&t->routes);
}
void vk_tcpip6_free(vk_tcpip6* t) {
  if (t != nullptr) vk_route6_free(&t->routes6);
}
// As with the 3G list below, the entries are described by text and number rows alone, so freeing
// the array frees them all. An owning row added to the entry table would need its own release
// here.
void vk_pppoe_free(vk_pppoe* p) {
  if (p == nullptr) return;
  std::free(p->pppoes);
  p->pppoes = nullptr;
  p->pppoe_size = 0;
}
void vk_3g_free(vk_3g* x) {
  if (x == nullptr) return;
  std::free(x->if3gs);
  x->if3gs = nullptr;
  x->if3g_size = 0;
}
// The table drives the release because ownership is nested: each range has its own vector and
// arrays, and the relay has two vectors. A new owning row in the table is covered without a change
// here, unlike in the functions above.
void vk_dhcp_free(vk_dhcp* dhcp) { rec_release_fields(&kDhcpTable, dhcp); }
// Covers the networks, the interfaces and the neighbour vector by the same table that read them.
void vk_route_protocols_free(vk_route_protocols* rp) { rec_release_fields(&kRprotoTable, rp); }
