// The OpenVPN instances as tables: a head record whose instance list stands
// under `data` (its count first, then the `openvpn_instances` element), each
// instance holding its list of remote networks.
#include "records/vpn/clfwvpnlink.h"

#include "records/engine/recfield.h"

namespace {

constexpr RecField kRemoteNetRows[] = {RF_TEXT(openvpn_remote_net, network_name, "", RF_REQ)};
constexpr RecTable kRemoteNetTable = REC_TABLE(openvpn_remote_net, kRemoteNetRows);

// Every failure among the remote networks, the count missing or beyond the
// items included, has one result of its own; the wrapper is written even
// around no network.
constexpr RecRepeatSpec kRemoteNets{.elem = &kRemoteNetTable,
                                    .store = RS_LIST,
                                    .count_name = "n_remote_networks",
                                    .next_off = REC_OFF(openvpn_remote_net, next),
                                    .prev_off = REC_OFF(openvpn_remote_net, prev),
                                    .last_off = REC_OFF(openvpn_instance, remote_nets.last),
                                    .short_rc = OPENVPN_REMOTE_NET_FAILED,
                                    .negative_as_zero = true,
                                    .bad_rc = OPENVPN_REMOTE_NET_FAILED,
                                    .wrapper_always = true,
                                    .count_rc = OPENVPN_REMOTE_NET_FAILED};

// Peers, addresses and the name are stored as they stand, so that one bad
// entry never loses the whole stored list; the writers of the OpenVPN
// configuration refuse what cannot stand in it.
constexpr RecField kInstanceRows[] = {
    RF_TEXT(openvpn_instance, name, "name", RF_REQ),
    RF_TEXT(openvpn_instance, remote_peer_1, "remote_peer_1", RF_REQ),
    RF_TEXT(openvpn_instance, remote_peer_2, "remote_peer_2", RF_REQ),
    RF_TEXT(openvpn_instance, remote_peer_3, "remote_peer_3", RF_REQ),
    RF_TEXT(openvpn_instance, local_address, "local_address", RF_REQ),
    RF_TEXT(openvpn_instance, remote_address, "remote_address", RF_REQ),
    RF_NUM(openvpn_instance, ping_interval, "keepalive_ping", 0, OPENVPN_DEFAULT_PING),
    RF_NUM(openvpn_instance, ping_timeout, "keepalive_timeout", 0, OPENVPN_DEFAULT_PING_TIMEOUT),
    RF_NUM(openvpn_instance, port, "port", 0, OPENVPN_DEFAULT_PORT),
    RF_NUM(openvpn_instance, flags, "flags", RF_REQ, 0),
    RF_NUM(openvpn_instance, cipher, "cipher", 0, 0),
    RF_REPEAT(openvpn_instance, remote_nets.first, "remote_networks/remote_network", RF_REQ, kRemoteNets),
};
constexpr RecTable kInstanceTable = REC_TABLE(openvpn_instance, kInstanceRows);

// A missing, unreadable or negative count reads as no instance, whatever
// items stand; a count beyond the items present fails before any is made.
constexpr RecRepeatSpec kInstances{.elem = &kInstanceTable,
                                   .store = RS_LIST,
                                   .count_name = "n_openvpn_instances",
                                   .next_off = REC_OFF(openvpn_instance, next),
                                   .prev_off = REC_OFF(openvpn_instance, prev),
                                   .last_off = REC_OFF(openvpn_instance_list, last),
                                   .negative_as_zero = true,
                                   .wrapper_always = true};
constexpr RecField kListRows[] = {
    RF_REPEAT(openvpn_instance_list, first, "openvpn_instances/instance", 0, kInstances),
};
constexpr RecTable kListTable = REC_TABLE(openvpn_instance_list, kListRows);
constexpr RecDocSpec kOpenvpnDoc{.rows = &kListTable,
                                 .flags = RD_NO_COLLECTION | RD_INDENTED | RD_KEEP_ON_EMPTY | RD_NUL_IS_TEXT};

}  // namespace

int empacota_openvpn_instances(char** buf, int* len, const openvpn_instance_list* openvpn_list) {
  if (buf == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  if (openvpn_list == nullptr) return parserXML::UNKNOW_ERROR;
  return rec_pack_one(&kOpenvpnDoc, buf, len, openvpn_list);
}

int desempacota_openvpn_instances(const char* buf, int len, openvpn_instance_list* openvpn_list) {
  if (openvpn_list == nullptr) return (buf == nullptr || len <= 0) ? REC_OK : REC_INVALID_PARAMETER;
  return rec_unpack_one(&kOpenvpnDoc, buf, len, openvpn_list);
}

void libera_openvpn_instances(openvpn_instance_list* openvpn_list) {
  if (openvpn_list != nullptr) rec_release_fields(&kListTable, openvpn_list);
}
