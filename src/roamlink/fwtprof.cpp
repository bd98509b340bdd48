/*
 * Converts access profiles between memory and two outside forms, and stores the profiles file. The
 * XML form is driven by constant field tables, gathered in kProfTable, which writing, reading and
 * releasing share. The binary form is a fixed header, the routes and the packed filter rules;
 * fwtd_prof_write_mem chains such blocks, each behind its length, and fwtd_prof_read_mem checks
 * all the lengths before it builds anything. The two file functions move ready-made bytes to and
 * from disk without looking into them, so packing and storing are separate steps for the caller.
 */
#include "roamlink/fwtprof.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vkfile.h"
#include "runtime/types/vkbyteorder.h"

namespace {

constexpr size_t kBinHead = sizeof(FWT_Prof_bin);
constexpr mode_t kProfsMode = 0600;

// Gives a header word's address as bytes, so that the be32 and le32 stores fix its byte order
// whatever the host's is.
vku8* field(FWT_Prof_bin* h, size_t off) { return reinterpret_cast<vku8*>(h) + off; }

// The items hang off the rules, so they go first, while the rule array can still be read. The test
// on rules keeps a count without an array from being followed.
void release_security(FWT_Security_Prof* s) {
  for (int i = 0; s->rules != nullptr && i < s->n_rules; ++i) std::free(s->rules[i].itens);
  std::free(s->rules);
  s->rules = nullptr;
  s->n_rules = 0;
}

void release_prof(FWT_Prof* p, int rules) {
  std::free(p->routes);
  p->routes = nullptr;
  p->n_routes = 0;
  std::free(p->addr_pool);
  p->addr_pool = nullptr;
  p->addr_pool_len = 0;
  // With rules 0 the filter rules and their count stay in place, for a caller that keeps them; the
  // other arrays of the profile are released either way.
  if (rules != 0) flt_destroy_rules(&p->rules, &p->n_rules);
  release_security(&p->security);
}

// ---- the profiles document

// A count the server's reader takes beyond this is refused before anything
// is allocated.
constexpr size_t kMaxCount = 65536;

// One address of a fixed list ("dns", "wins").
struct Addr {
  vku32 v;
};

constexpr RecField kAddrRows[] = {RF_NUM(Addr, v, "", 0, 0)};
constexpr RecTable kAddrTable = REC_TABLE(Addr, kAddrRows);

// Three elements always written; the wrapper must stand, the elements need
// not.
constexpr RecRepeatSpec addr_list() {
  RecRepeatSpec s{.elem = &kAddrTable, .store = RS_FIXED, .max = 3};
  s.all_slots = true;
  s.wrapper_always = true;
  s.wrapper_req = true;
  return s;
}
constexpr RecRepeatSpec kAddrList = addr_list();

// An owned array after its count: as many entries as the count says, filled
// by the elements present, under a wrapper always written and required when
// the count is not 0.
template <typename R, typename C>
constexpr RecRepeatSpec counted(const RecTable* elem, size_t count_off) {
  // C has to be the declared type of the count field at count_off, since count_kind is derived
  // from it: int or vki32 for the lists made here, vku16 for the client-security lists.
  RecRepeatSpec s{.elem = elem, .store = RS_ARRAY, .max = kMaxCount};
  s.count_off = count_off;
  s.count_kind = rec_detail::num_kind<C>();
  s.over_max_fails = true;
  s.count_entries = true;
  s.wrapper_always = true;
  s.wrapper_req = true;
  return s;
}

constexpr RecField kNetRows[] = {RF_NUM(FLT_net, ip, "ip", 0, 0), RF_NUM(FLT_net, mask, "mask", 0, 0)};
constexpr RecTable kNetTable = REC_TABLE(FLT_net, kNetRows);
constexpr RecField kServRows[] = {
    RF_NUM(FLT_serv_set, port_min, "port_min", 0, 0),
    RF_NUM(FLT_serv_set, port_max, "port_max", 0, 0),
    RF_NUM(FLT_serv_set, proto, "proto", 0, 0),
};
constexpr RecTable kServTable = REC_TABLE(FLT_serv_set, kServRows);
constexpr RecRepeatSpec kNets = counted<FLT_rule, int>(&kNetTable, offsetof(FLT_rule, n_nets));
constexpr RecRepeatSpec kServs = counted<FLT_rule, int>(&kServTable, offsetof(FLT_rule, n_servs));
// Each count row stands ahead of its array row, because the array is sized from the count, which
// must be in the record by then. The tables below keep the same order.
constexpr RecField kRuleRows[] = {
    RF_NUM(FLT_rule, dir, "dir", 0, 0),         RF_NUM(FLT_rule, action, "action", 0, 0),
    RF_NUM(FLT_rule, n_nets, "n_nets", 0, 0),   RF_REPEAT(FLT_rule, nets, "nets/net", 0, kNets),
    RF_NUM(FLT_rule, n_servs, "n_servs", 0, 0), RF_REPEAT(FLT_rule, servs, "servs/serv", 0, kServs),
};
constexpr RecTable kRuleTable = REC_TABLE(FLT_rule, kRuleRows);

constexpr RecField kRouteRows[] = {
    RF_NUM(FWT_Rt, gw, "gw", 0, 0),
    RF_NUM(FWT_Rt, net.ip, "net.ip", 0, 0),
    RF_NUM(FWT_Rt, net.mask, "net.mask", 0, 0),
};
constexpr RecTable kRouteTable = REC_TABLE(FWT_Rt, kRouteRows);
constexpr RecField kPoolRows[] = {RF_NUM(FWT_Net, ip, "ip", 0, 0), RF_NUM(FWT_Net, mask, "mask", 0, 0)};
constexpr RecTable kPoolTable = REC_TABLE(FWT_Net, kPoolRows);

constexpr RecField kItemRows[] = {
    RF_NUM(FWT_Security_Rule_Item, id, "id", 0, 0),
    RF_NUM(FWT_Security_Rule_Item, state, "state", 0, 0),
};
constexpr RecTable kItemTable = REC_TABLE(FWT_Security_Rule_Item, kItemRows);

// The client-security lists are written only when they hold something, and
// a missing list reads as none whatever its count said.
template <typename C>
constexpr RecRepeatSpec optional_list(const RecTable* elem, size_t count_off, bool drop_bad) {
  RecRepeatSpec s{.elem = elem, .store = RS_ARRAY, .max = kMaxCount};
  s.count_off = count_off;
  s.count_kind = rec_detail::num_kind<C>();
  s.over_max_fails = true;
  s.count_entries = true;
  s.wrapper_zero = true;
  s.drop_bad = drop_bad;
  return s;
}
constexpr RecRepeatSpec kItems = optional_list<vku16>(&kItemTable, offsetof(FWT_Security_Rule, n_itens), false);
// A rule whose platform or week is not of its size stays an empty entry.
constexpr RecField kSecRuleRows[] = {
    RF_BLOCK(FWT_Security_Rule, plat, "plat", RF_EXACT_SIZE, 0),
    RF_NUM(FWT_Security_Rule, valid_now, "valid_now", 0, 0),
    RF_TEXT(FWT_Security_Rule, plat_str_filter, "plat_str_filter", 0),
    RF_NUM(FWT_Security_Rule, log, "log", 0, 0),
    RF_NUM(FWT_Security_Rule, accept, "accept", 0, 0),
    RF_NUM(FWT_Security_Rule, enabled, "enabled", 0, 0),
    RF_NUM(FWT_Security_Rule, n_itens, "n_itens", 0, 0),
    RF_BLOCK(FWT_Security_Rule, week, "week", RF_EXACT_SIZE, 0),
    RF_REPEAT(FWT_Security_Rule, itens, "itens/item", 0, kItems),
};
constexpr RecTable kSecRuleTable = REC_TABLE(FWT_Security_Rule, kSecRuleRows);
constexpr RecRepeatSpec kSecRules = optional_list<vku16>(&kSecRuleTable, offsetof(FWT_Security_Prof, n_rules), true);
constexpr RecField kSecurityRows[] = {
    RF_NUM(FWT_Security_Prof, flags, "flags", 0, 0),
    RF_NUM(FWT_Security_Prof, n_rules, "n_rules", 0, 0),
    RF_REPEAT(FWT_Security_Prof, rules, "rules/rule", 0, kSecRules),
};
constexpr RecTable kSecurityTable = REC_TABLE(FWT_Security_Prof, kSecurityRows);

constexpr RecRepeatSpec kRules = counted<FWT_Prof, vki32>(&kRuleTable, offsetof(FWT_Prof, n_rules));
constexpr RecRepeatSpec kRoutes = counted<FWT_Prof, int>(&kRouteTable, offsetof(FWT_Prof, n_routes));
constexpr RecRepeatSpec kPool = counted<FWT_Prof, vki32>(&kPoolTable, offsetof(FWT_Prof, addr_pool_len));
constexpr RecField kProfRows[] = {
    RF_TEXT(FWT_Prof, name, "name", 0),
    RF_NUM(FWT_Prof, flags, "flags", 0, 0),
    RF_REPEAT(FWT_Prof, dns, "dnss/dns", RF_REQ, kAddrList),
    RF_TEXT(FWT_Prof, domain, "domain", 0),
    RF_REPEAT(FWT_Prof, wins, "winss/wins", RF_REQ, kAddrList),
    RF_NUM(FWT_Prof, gateway, "gateway", 0, 0),
    RF_NUM(FWT_Prof, act_to_cli, "act_to_cli", 0, 0),
    RF_NUM(FWT_Prof, act_from_cli, "act_from_cli", 0, 0),
    RF_NUM(FWT_Prof, n_rules, "n_rules", 0, 0),
    RF_REPEAT(FWT_Prof, rules, "rules/rule", 0, kRules),
    RF_NUM(FWT_Prof, n_routes, "n_routes", 0, 0),
    RF_REPEAT(FWT_Prof, routes, "routes/route", 0, kRoutes),
    RF_NUM(FWT_Prof, addr_pool_len, "addr_pool_len", 0, 0),
    RF_REPEAT(FWT_Prof, addr_pool, "addr_pool/address", 0, kPool),
    RF_INLINE(FWT_Prof, security, "security", 0, kSecurityTable),
};
// A field added to this table is written, read and released without further code. The binary form
// instead lists its fields by hand in fwt_pack_prof_bin and fwt_unpack_prof_bin, and carries
// neither the address pool nor the security part.
constexpr RecTable kProfTable = REC_TABLE(FWT_Prof, kProfRows);

constexpr const char* kRoot = "/VekmarRoamlinkOnline";
constexpr const char* kList = "/VekmarRoamlinkOnline/ProfilesList";
constexpr const char* kItem = "/VekmarRoamlinkOnline/ProfilesList/ProfileInfo";

}  // namespace

int fwt_pack_prof(RecDoc* doc, const FWT_Prof* profs, int n_profs) {
  if (doc == nullptr || (n_profs > 0 && profs == nullptr)) return -1;
  // The document may already have this root, so it is added only when absent. kRoot + 1 drops the
  // slash, since a child is inserted by name and not by path.
  if (!doc->tagExist(kRoot) && doc->insertChild(nullptr, kRoot + 1, "") != REC_OK) return -1;
  if (doc->insertChild(kRoot, "ProfilesList", "") != REC_OK) return -1;
  for (int i = 0; i < n_profs; ++i) {
    if (doc->insertChild(kList, "ProfileInfo", "") != REC_OK) return -1;
    if (rec_write_fields(doc, kItem, &kProfTable, &profs[i]) != REC_OK) return -1;
  }
  return 0;
}

int fwt_pack_prof_ex(const FWT_Prof* profs, int n_profs, char** buf, int* buf_len) {
  if (buf == nullptr || buf_len == nullptr) return -21;
  *buf = nullptr;
  *buf_len = 0;
  int rc = REC_OK;
  RecDoc doc(&rc);
  if (rc != REC_OK) return -22;
  if (fwt_pack_prof(&doc, profs, n_profs) != 0) return -1;
  char* text = nullptr;
  int len = 0;
  if (doc.getXmlTree(&text, &len) != REC_OK || text == nullptr || len <= 0) {
    RecDoc::_xmlFree(text);
    return -23;
  }
  // The caller frees with free(), not with the toolkit's release.
  *buf = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (*buf == nullptr) {
    RecDoc::_xmlFree(text);
    return -23;
  }
  // One byte more than len was allocated: the copy gets a closing NUL, which *buf_len does not
  // count.
  std::memcpy(*buf, text, static_cast<size_t>(len));
  (*buf)[len] = '\0';
  *buf_len = len;
  RecDoc::_xmlFree(text);
  return 0;
}

int fwt_unpack_prof(RecDoc* doc, FWT_Prof** profs, int* n_profs) {
  *profs = nullptr;
  *n_profs = 0;
  if (doc == nullptr) return -1;
  const int n = doc->getQtdeNodeChild(kItem);
  if (n <= 0) return 0;
  auto* out = static_cast<FWT_Prof*>(rec_calloc(static_cast<size_t>(n), sizeof(FWT_Prof)));
  if (out == nullptr) return -1;
  if (doc->setRootEx(kItem, 0, true) != REC_OK) {
    rec_free(out);
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    if (i > 0) doc->backToDocRoot();
    // A profile without a name is left empty in its place.
    char name[sizeof out[i].name] = {0};
    // Such an entry keeps its zeroed slot, so the array index stays the entry's position in the
    // document, and *n_profs counts it too.
    if (doc->getTAGString("/ProfileInfo/name", name, static_cast<int>(sizeof name)) != REC_OK || name[0] == '\0')
      continue;
    if (rec_read_fields(doc, "/ProfileInfo", &kProfTable, &out[i]) != REC_OK) rc = -1;
  }
  doc->leaveRoot();
  if (rc != 0) {
    for (int i = 0; i < n; ++i) rec_release_fields(&kProfTable, &out[i]);
    rec_free(out);
    return rc;
  }
  *profs = out;
  *n_profs = n;
  return 0;
}

int fwt_unpack_prof_ex(const char* buf, int buf_len, FWT_Prof** profs, int* n_profs) {
  *profs = nullptr;
  *n_profs = 0;
  int rc = REC_OK;
  RecDoc doc(buf, buf_len, &rc);
  if (rc != REC_OK) return -1;
  return fwt_unpack_prof(&doc, profs, n_profs);
}

// The count comes by value, so the caller has to reset its own. *profs is nulled, which makes a
// repeated call do nothing.
void fwt_destroy_profs_ex(FWT_Prof** profs, int n_profs, int rules) {
  if (profs == nullptr || *profs == nullptr) return;
  for (int i = 0; i < n_profs; ++i) release_prof(&(*profs)[i], rules);
  std::free(*profs);
  *profs = nullptr;
}

int fwtd_prof_write(const char* prof_data, int prof_data_len) {
  // Both names are in use at once, which works because fwtd_conf_filename keeps a separate string
  // for each kind.
  return save_gz_file(fwtd_conf_filename(FWTD_FILE_PROFS), fwtd_conf_filename(FWTD_FILE_TMP_PROFS), kProfsMode,
                      prof_data, prof_data_len);
}

int fwtd_prof_read(char** prof_data, int* prof_data_len) {
  *prof_data = nullptr;
  *prof_data_len = 0;
  // Cleared so that the ENOENT tested below cannot be left over from an earlier call.
  errno = 0;
  const int rc = load_gz_file(fwtd_conf_filename(FWTD_FILE_PROFS), prof_data, prof_data_len);
  if (rc == 0) return 0;
  std::free(*prof_data);
  *prof_data = nullptr;
  *prof_data_len = 0;
  // A missing profiles file is an ordinary state and gives 0 with a null buffer. Other failures
  // are shifted by 10, so a -1 for a different reason comes out as -11.
  if (rc == -1 && errno == ENOENT) return 0;
  return rc - 10;
}

int fwt_pack_prof_bin(const FWT_Prof* prof, vku8** buf, int* buf_len) {
  *buf = nullptr;
  *buf_len = 0;
  // Only the routes the array holds are written, and the count says so.
  const int n_routes = prof->routes != nullptr && prof->n_routes > 0 ? prof->n_routes : 0;
  int block_len = 0;
  // Without a buffer this call only measures the rule block, so the whole output can be allocated
  // in one piece.
  if (flt_pack_rules(prof->rules, prof->n_rules, nullptr, &block_len) != 0) return -21;
  // Summed in long long because the routes alone can pass an int: 200000000 of them take
  // 2400000000 bytes. A total above INT_MAX is refused, since *buf_len could not hold it.
  const long long total = static_cast<long long>(kBinHead) + 12LL * n_routes + static_cast<long long>(block_len);
  if (total > INT_MAX) return -1;
  auto* out = static_cast<vku8*>(std::calloc(1, static_cast<size_t>(total)));
  if (out == nullptr) return -1;
  FWT_Prof_bin h{};
  std::memcpy(h.name, prof->name, sizeof h.name);
  // Needs no byte-order store: all four bytes of the filler are 0xFA.
  h.filler1 = FLT_FILLER;
  vk_store_be32(field(&h, offsetof(FWT_Prof_bin, n_rules)), static_cast<vku32>(prof->n_rules));
  vk_store_be32(field(&h, offsetof(FWT_Prof_bin, flags)), prof->flags);
  std::memcpy(h.dns, prof->dns, sizeof h.dns);
  std::memcpy(h.domain, prof->domain, sizeof h.domain);
  std::memcpy(h.wins, prof->wins, sizeof h.wins);
  h.gateway = prof->gateway;
  h.filler2 = FLT_FILLER;
  vk_store_be32(field(&h, offsetof(FWT_Prof_bin, n_routes)), static_cast<vku32>(n_routes));
  // The two actions are little-endian, while the counts and the flags are big-endian: n_routes 2
  // is stored as 00 00 00 02, ACT_BLOCK as 01 00 00 00. fwt_unpack_prof_bin makes the same split,
  // so the two must change together.
  vk_store_le32(field(&h, offsetof(FWT_Prof_bin, act_to_cli)), static_cast<vku32>(prof->act_to_cli));
  vk_store_le32(field(&h, offsetof(FWT_Prof_bin, act_from_cli)), static_cast<vku32>(prof->act_from_cli));
  std::memcpy(out, &h, kBinHead);
  if (n_routes > 0) std::memcpy(out + kBinHead, prof->routes, 12u * static_cast<size_t>(n_routes));
  vku8* block = nullptr;
  if (flt_pack_rules(prof->rules, prof->n_rules, &block, &block_len) != 0) {
    std::free(out);
    return -21;
  }
  const size_t at = kBinHead + 12u * static_cast<size_t>(n_routes);
  // The second packing set block_len anew. If it differs from the measured length, the block no
  // longer matches the size allocated above.
  if (at + static_cast<size_t>(block_len) != static_cast<size_t>(total)) {  // the rules changed under us
    std::free(block);
    std::free(out);
    return -21;
  }
  std::memcpy(out + at, block, static_cast<size_t>(block_len));
  std::free(block);
  *buf = out;
  *buf_len = static_cast<int>(total);
  return 0;
}

// The record is overwritten, not released, so it must own nothing on entry. After a failure it
// owns nothing either, and fwtd_prof_read_mem counts on that.
int fwt_unpack_prof_bin(const vku8* buf, int buf_len, FWT_Prof* prof) {
  *prof = FWT_Prof{};
  if (buf == nullptr || buf_len < static_cast<int>(kBinHead)) return -1;
  FWT_Prof_bin h;
  std::memcpy(&h, buf, kBinHead);
  const auto n_rules = static_cast<vki32>(vk_load_be32(buf + offsetof(FWT_Prof_bin, n_rules)));
  const auto n_routes = static_cast<vki32>(vk_load_be32(buf + offsetof(FWT_Prof_bin, n_routes)));
  if (n_rules < 0 || n_routes < 0) return -1;
  const long long routes_end = static_cast<long long>(kBinHead) + 12LL * n_routes;
  // Past this test the header and all routes are known to lie inside the buffer. What remains,
  // possibly no bytes at all, goes to flt_unpack_rules, which checks it against its own counts.
  if (routes_end > buf_len) return -1;
  std::memcpy(prof->name, h.name, sizeof prof->name);
  // A name that fills its whole field arrives without a NUL, so the last byte is given up for one.
  prof->name[sizeof prof->name - 1] = '\0';
  prof->flags = vk_load_be32(buf + offsetof(FWT_Prof_bin, flags));
  std::memcpy(prof->dns, h.dns, sizeof prof->dns);
  std::memcpy(prof->domain, h.domain, sizeof prof->domain);
  prof->domain[sizeof prof->domain - 1] = '\0';
  std::memcpy(prof->wins, h.wins, sizeof prof->wins);
  prof->gateway = h.gateway;
  prof->act_to_cli = static_cast<FLT_action>(vk_load_le32(buf + offsetof(FWT_Prof_bin, act_to_cli)));
  prof->act_from_cli = static_cast<FLT_action>(vk_load_le32(buf + offsetof(FWT_Prof_bin, act_from_cli)));
  if (n_routes > 0) {
    prof->routes = static_cast<FWT_Rt*>(std::malloc(12u * static_cast<size_t>(n_routes)));
    if (prof->routes == nullptr) return -2;
    std::memcpy(prof->routes, buf + kBinHead, 12u * static_cast<size_t>(n_routes));
    prof->n_routes = n_routes;
  }
  // The rule block carries its own count, which is what the array holds.
  const int rc =
      flt_unpack_rules(buf + routes_end, buf_len - static_cast<int>(routes_end), &prof->rules, &prof->n_rules);
  if (rc != 0) {
    release_prof(prof, 1);
    *prof = FWT_Prof{};
    // The codes -1 to -4 of flt_unpack_rules become -11 to -14, apart from this function's own -1
    // and -2.
    return rc - 10;
  }
  return 0;
}

int fwtd_prof_write_mem(const FWT_Prof* profs, int n_profs, vku8** bufsend, int* size) {
  *bufsend = nullptr;
  *size = 0;
  vku8* out = nullptr;
  long long used = 0;
  for (int i = 0; i < n_profs; ++i) {
    vku8* one = nullptr;
    int len = 0;
    const int rc = fwt_pack_prof_bin(&profs[i], &one, &len);
    if (rc != 0) {
      std::free(out);
      return rc - 10;
    }
    // An entry is a 4-byte little-endian length and then the block: blocks of 300 and 200 bytes
    // put the second length at offset 304 and give a size of 508.
    const long long grown = used + 4 + len;
    auto* bigger = grown <= INT_MAX ? static_cast<vku8*>(std::realloc(out, static_cast<size_t>(grown))) : nullptr;
    if (bigger == nullptr) {
      std::free(one);
      std::free(out);
      return -1;
    }
    out = bigger;
    vk_store_le32(out + used, static_cast<vku32>(len));
    std::memcpy(out + used + 4, one, static_cast<size_t>(len));
    std::free(one);
    used = grown;
  }
  *bufsend = out;
  *size = static_cast<int>(used);
  return 0;
}

int fwtd_prof_read_mem(FWT_Prof** profs, int* n_profs, const vku8* data, int data_len) {
  *profs = nullptr;
  *n_profs = 0;
  if (data == nullptr || data_len <= 0) return 0;
  // The entries are counted, and every prefix checked, before anything is
  // allocated.
  int count = 0;
  // The walk has to end exactly at data_len: 1 to 3 bytes left over fail the first test, an entry
  // longer than the rest fails the second. As data_len is positive, a walk that completes has
  // counted at least one entry.
  for (long long at = 0; at < data_len; ++count) {
    if (at + 4 > data_len) return -21;
    const auto len = static_cast<vki32>(vk_load_le32(data + at));
    if (len < 0 || at + 4 + len > data_len) return -21;
    at += 4LL + len;
  }
  auto* out = static_cast<FWT_Prof*>(std::calloc(static_cast<size_t>(count), sizeof(FWT_Prof)));
  if (out == nullptr) return -1;
  long long at = 0;
  for (int i = 0; i < count; ++i) {
    const auto len = static_cast<int>(vk_load_le32(data + at));
    const int rc = fwt_unpack_prof_bin(data + at + 4, len, &out[i]);
    if (rc != 0) {
      // The count is i and not i + 1, because the entry that failed holds nothing. Its code moves
      // down by 20, so a -13 is returned as -33.
      fwt_destroy_profs_ex(&out, i, 1);
      return rc - 20;
    }
    at += 4LL + len;
  }
  *profs = out;
  *n_profs = count;
  return 0;
}
