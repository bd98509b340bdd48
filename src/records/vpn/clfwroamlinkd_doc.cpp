// The remote-access VPN server's settings and connected clients as tables.
#include "records/vpn/clfwroamlinkd.h"

#include "records/engine/recfield.h"
#include "records/vpn/vpn_lists.h"

namespace {

// The last argument of a number row is the value stored when its element is missing or unreadable,
// so a document without `bind_port_tcp` reads back as 1011, not 0. The two lists stand last on
// purpose: a refused list keeps only what was read before it, so a number row placed below them
// would be lost with it.
constexpr RecField kTunneldRows[] = {
    RF_NUM(clfwtd_conf, max_num_clients, "max_num_clients", 0, 0),
    RF_NUM(clfwtd_conf, acl_action, "acl_action", 0, 0),
    RF_NUM(clfwtd_conf, auths_allowed, "auths_allowed", 0, 1),
    RF_NUM(clfwtd_conf, bind_port_tcp, "bind_port_tcp", 0, CLFWTD_DEFAULT_PORT),
    RF_NUM(clfwtd_conf, bind_port_udp, "bind_port_udp", 0, CLFWTD_DEFAULT_PORT),
    RF_NUM(clfwtd_conf, flags, "flags", 0, 1),
    RF_NUM(clfwtd_conf, security_level, "security_level", 0, 0),
    RF_NUM(clfwtd_conf, ipsec_enabled, "ipsec_enabled", 0, 0),
    RF_TEXT(clfwtd_conf, server_cert, "server_cert", 0),
    RF_ENTLIST(clfwtd_conf, addr_pool_ents, "addr_pool_ents", RF_OMIT_EMPTY, kVpnNameList),
    RF_ENTLIST(clfwtd_conf, acl_ents, "acl_ents", RF_OMIT_EMPTY, kVpnNameList),
};
constexpr RecTable kTunneldTable = REC_TABLE(clfwtd_conf, kTunneldRows);
// A broken list keeps the numbers read before it; the lists themselves are
// released, so none is left half read.
constexpr RecDocSpec kTunneldDoc{
    .collection = "tunneld", .rows = &kTunneldTable, .flags = RD_INDENTED | RD_KEEP_ON_EMPTY | RD_KEEP_PARTIAL};

// Each row is RF_REQ, so one client without, say, `version` makes the whole array fail instead of
// reading that field as 0. A new row therefore makes documents written without it unreadable.
constexpr RecField kClientRows[] = {
    RF_NUM(clfwtd_client_listed, ip, "ip", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, tcp_port, "tcp_port", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, udp_port, "udp_port", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, virt_ip, "virt_ip", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, st, "st", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, start, "start", RF_REQ, 0),
    RF_TEXT(clfwtd_client_listed, user, "user", RF_REQ),
    RF_TEXT(clfwtd_client_listed, prof, "prof", RF_REQ),
    RF_NUM(clfwtd_client_listed, security_level, "security_level", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, version, "version", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, tcp_comm, "tcp_comm", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, plat.platform, "platform", RF_REQ, 0),
    RF_NUM(clfwtd_client_listed, plat.os_ver, "os_ver", RF_REQ, 0),
};
constexpr RecTable kClientTable = REC_TABLE(clfwtd_client_listed, kClientRows);
// RD_NUL_IS_TEXT sends a text beginning with NUL to the parser, where it fails; `kTunneldDoc`
// lacks the flag and takes such a text as empty input. RD_NEG_COUNT_OOM is what turns a negative
// `n_clients` into -4.
constexpr RecDocSpec kClientDoc{.collection = "clfwtd_client_listed",
                                .item = "client",
                                .count_name = "n_clients",
                                .rows = &kClientTable,
                                .flags = RD_INDENTED | RD_NUL_IS_TEXT | RD_NEG_COUNT_OOM};

}  // namespace

int empacota_tunneld(char** buf, int* len, const clfwtd_conf* conf) {
  return rec_pack_one(&kTunneldDoc, buf, len, conf);
}

int desempacota_tunneld(const char* buf, int len, clfwtd_conf* conf) {
  return rec_unpack_one(&kTunneldDoc, buf, len, conf);
}

// Works from the same table as packing and reading, so a list row added to `kTunneldRows` is
// released here too. The record itself stays with the caller.
void libera_tunneld(clfwtd_conf* conf) {
  if (conf != nullptr) rec_release_fields(&kTunneldTable, conf);
}

int empacota_clfwtd_client(char** buffer, int* len, const clfwtd_client_listed* clients, int n_clients) {
  return rec_pack(&kClientDoc, buffer, len, clients, n_clients, nullptr);
}

// A client holds its texts inline and owns no pointers, so one free of the array releases
// everything.
int desempacota_clfwtd_client(const char* buffer, int len, clfwtd_client_listed** clients, int* n_clients) {
  return rec_unpack_array(&kClientDoc, buffer, len, clients, n_clients);
}
