// The proxy VLAN gateways as a table: a head record whose list stands in
// the collection, its count after the items.
#include "records/vpn/clfwvlangw.h"

#include "records/engine/recfield.h"

namespace {

constexpr RecField kGatewayRows[] = {
    RF_NUM(proxy_vlan_gateway, gateway, "gateway", 0, 0),
    RF_NUM(proxy_vlan_gateway, vlan_id, "vlan_id", 0, 0),
};
constexpr RecTable kGatewayTable = REC_TABLE(proxy_vlan_gateway, kGatewayRows);

// The count is required and checked against the items present before any
// node is made; a negative one reads as no gateway.
constexpr RecRepeatSpec kGateways{.elem = &kGatewayTable,
                                  .store = RS_LIST,
                                  .count_name = "n_vlan",
                                  .count_after = true,
                                  .next_off = REC_OFF(proxy_vlan_gateway, next),
                                  .prev_off = REC_OFF(proxy_vlan_gateway, prev),
                                  .last_off = REC_OFF(proxy_vlan_gateway_list, last),
                                  .negative_as_zero = true};
constexpr RecField kListRows[] = {
    RF_REPEAT(proxy_vlan_gateway_list, first, "proxy_vlan_gateway", RF_REQ, kGateways),
};
constexpr RecTable kListTable = REC_TABLE(proxy_vlan_gateway_list, kListRows);
constexpr RecDocSpec kVlanDoc{
    .collection = "proxy_vlan_gateways", .rows = &kListTable, .flags = RD_INDENTED | RD_NUL_IS_TEXT};

}  // namespace

int empacota_vlan_gw(char** buffer, int* len, const proxy_vlan_gateway_list* vlanGwList) {
  return rec_pack_one(&kVlanDoc, buffer, len, vlanGwList);
}

int desempacota_vlan_gw(const char* buffer, int len, proxy_vlan_gateway_list* vlanGwList) {
  return rec_unpack_one(&kVlanDoc, buffer, len, vlanGwList);
}

void libera_vlan_gw(proxy_vlan_gateway_list* vlanGwList) {
  if (vlanGwList != nullptr) rec_release_fields(&kListTable, vlanGwList);
}
