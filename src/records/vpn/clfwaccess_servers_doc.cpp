// The IPsec remote-access, L2TP and PPTP server settings as tables.
#include "records/vpn/clfwaccess_servers.h"

#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/vpn/vpn_lists.h"

namespace {

// The three unpackers clear the caller's record before reading (it may be
// uninitialised); a failing element keeps the values read before it, and
// the lists, released, are left NULL.
constexpr vku32 kServerDocFlags = RD_INDENTED | RD_NUL_IS_TEXT | RD_KEEP_PARTIAL;

// Rows are read in this order, which is not that of the struct: when `dns_2` is missing, `flags`
// and `dns_1` stay filled and the rest stays cleared. The two lists lack RF_REQ, so a document
// without them is accepted, and RF_OMIT_EMPTY leaves an empty list out when packing.
constexpr RecField kIpsecRows[] = {
    RF_NUM(IpsecCliConf, flags, "flags", RF_REQ, 0),
    RF_TEXT(IpsecCliConf, dns_1, "dns_1", RF_REQ),
    RF_TEXT(IpsecCliConf, dns_2, "dns_2", RF_REQ),
    RF_TEXT(IpsecCliConf, dns_3, "dns_3", RF_REQ),
    RF_TEXT(IpsecCliConf, wins_1, "wins_1", RF_REQ),
    RF_TEXT(IpsecCliConf, wins_2, "wins_2", RF_REQ),
    RF_TEXT(IpsecCliConf, wins_3, "wins_3", RF_REQ),
    RF_TEXT(IpsecCliConf, shared_secret_or_fqdn, "shared_secret_or_fqdn", RF_REQ),
    RF_ENTLIST(IpsecCliConf, addr_pool_ents, "addr_pool_ents", RF_OMIT_EMPTY, kVpnNameList),
    RF_ENTLIST(IpsecCliConf, protected_net_ents, "protected_net_ents", RF_OMIT_EMPTY, kVpnNameList),
};
// Packing, unpacking and clfwipseccli_destroy all work from this table, so an owned list added to
// the struct without a row here would be neither stored nor released.
constexpr RecTable kIpsecTable = REC_TABLE(IpsecCliConf, kIpsecRows);
constexpr RecDocSpec kIpsecDoc{.collection = "IpsecCli", .rows = &kIpsecTable, .flags = kServerDocFlags};

constexpr RecField kL2tpRows[] = {
    RF_NUM(L2TPConf, flags, "flags", RF_REQ, 0),
    RF_TEXT(L2TPConf, sharedSecretOrFQDN, "sharedSecretOrFQDN", RF_REQ),
    RF_TEXT(L2TPConf, dns_1, "dns_1", RF_REQ),
    RF_TEXT(L2TPConf, dns_2, "dns_2", RF_REQ),
    RF_ENTLIST(L2TPConf, addr_pool_ents, "addr_pool_ents", RF_OMIT_EMPTY, kVpnNameList),
};
constexpr RecTable kL2tpTable = REC_TABLE(L2TPConf, kL2tpRows);
constexpr RecDocSpec kL2tpDoc{.collection = "L2TPConf", .rows = &kL2tpTable, .flags = kServerDocFlags};

// `security` lacks RF_REQ, so its last argument, PRS_PAP, stands in when the element is missing,
// while a missing `flags` fails the read.
constexpr RecField kPptpRows[] = {
    RF_NUM(PPTPRadiusConf, flags, "flags", RF_REQ, 0),
    RF_TEXT(PPTPRadiusConf, dns_1, "dns_1", RF_REQ),
    RF_TEXT(PPTPRadiusConf, dns_2, "dns_2", RF_REQ),
    RF_NUM(PPTPRadiusConf, security, "security", 0, PRS_PAP),
    RF_ENTLIST(PPTPRadiusConf, addr_pool_ents, "addr_pool_ents", RF_OMIT_EMPTY, kVpnNameList),
};
constexpr RecTable kPptpTable = REC_TABLE(PPTPRadiusConf, kPptpRows);
constexpr RecDocSpec kPptpDoc{.collection = "PPTPRadiusConf", .rows = &kPptpTable, .flags = kServerDocFlags};

}  // namespace

int empacota_ipsec_cli(char** buffer, int* len, const IpsecCliConf* ipsec_cli) {
  return rec_pack_one(&kIpsecDoc, buffer, len, ipsec_cli);
}

// A record that already holds lists must first go through clfwipseccli_destroy(conf, 0): the
// clearing overwrites both pointers, and their memory would leak.
int desempacota_ipsec_cli(const char* buffer, int len, IpsecCliConf* ipsec_cli) {
  return rec_unpack_one(&kIpsecDoc, buffer, len, ipsec_cli);
}

void clfwipseccli_destroy(IpsecCliConf* conf, int free_conf_too) {
  if (conf == nullptr) return;
  rec_release_fields(&kIpsecTable, conf);
  // The lists are released before this because their pointers lie inside the record. Pass 0 for a
  // record on the stack or inside another object.
  if (free_conf_too != 0) rec_free(conf);
}

int empacota_l2tp(char** buffer, int* len, const L2TPConf* l2tp) { return rec_pack_one(&kL2tpDoc, buffer, len, l2tp); }

int desempacota_l2tp(const char* buffer, int len, L2TPConf* l2tp) {
  return rec_unpack_one(&kL2tpDoc, buffer, len, l2tp);
}

// Releases the address pool list only; the record itself stays with the caller.
void libera_l2tp(L2TPConf* l2tp) {
  if (l2tp != nullptr) rec_release_fields(&kL2tpTable, l2tp);
}

int empacota_pptpradius(char** buffer, int* len, const PPTPRadiusConf* pptpConf) {
  return rec_pack_one(&kPptpDoc, buffer, len, pptpConf);
}

int desempacota_pptpradius(const char* buffer, int len, PPTPRadiusConf* pptpConf) {
  return rec_unpack_one(&kPptpDoc, buffer, len, pptpConf);
}

// Needed before a filled record is unpacked into again or dropped, since it owns `addr_pool_ents`.
void libera_pptpradius(PPTPRadiusConf* pptpConf) {
  if (pptpConf != nullptr) rec_release_fields(&kPptpTable, pptpConf);
}
