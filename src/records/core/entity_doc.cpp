// The entity document as tables: the item rows, one case of rows per type
// (the union member the type uses), and the members by id that flag 4 puts
// in place of any type's data.
#include "records/core/entity_doc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/sitecat/sitecat_doc.h"
#include "runtime/xml/xmlhelperstl.h"

namespace {

// RF_NUM rows take their last argument as the value of a missing element, so an authenticator,
// RADIUS or LDAP entity stored without time_cache reads back with 108000.
constexpr vki64 kTimeCache = 108000;
constexpr vki64 kEntriesCache = 40000;
// The standard RADIUS authentication port, filled in for either server when the document gives
// none.
constexpr vki64 kRadiusPort = 1812;

// ---- groups: member names, or members with their ids

struct set_name_slot {
  // Wraps one fixed-width name in a struct, because a table describes members of a record and a
  // bare character array has none. A group's member list is then handled as an array of these
  // slots.
  char name[ENT_SET_NAME_SIZE];
};
// The slots lie directly over the stored names, so padding here would make the second and later
// names start at the wrong byte.
static_assert(sizeof(set_name_slot) == ENT_SET_NAME_SIZE);

// The empty element name means the text sits on the set_name element itself rather than on a child
// of it.
constexpr RecField kSetNameRows[] = {RF_TEXT(set_name_slot, name, "", RF_REQ)};
constexpr RecTable kSetName = REC_TABLE(set_name_slot, kSetNameRows);
// In this form each set_name element has children of its own, and all three are required.
constexpr RecField kSetIdRows[] = {
    RF_NUM(ent_set_id, id, "id", RF_REQ, 0),
    RF_NUM(ent_set_id, icon, "icon", RF_REQ, 0),
    RF_TEXT(ent_set_id, name, "name", RF_REQ),
};
constexpr RecTable kSetId = REC_TABLE(ent_set_id, kSetIdRows);

// The array does not carry its own length: it is kept in u.set.set_size, which is why both group
// tables put the set_size row ahead of the repeated one.
constexpr RecRepeatSpec kSetNames{.elem = &kSetName,
                                  .store = RS_ARRAY,
                                  .count_off = REC_OFF(Entity, u.set.set_size),
                                  .count_kind = REC_KIND(Entity, u.set.set_size)};
constexpr RecRepeatSpec kSetIds{.elem = &kSetId,
                                .store = RS_ARRAY,
                                .count_off = REC_OFF(Entity, u.set.set_size),
                                .count_kind = REC_KIND(Entity, u.set.set_size)};

// There is no set_subtype row here, so a group's subtype does not travel when its members carry
// their ids.
constexpr RecField kByIdRows[] = {
    RF_NUM(Entity, u.set.set_size, "set_size", RF_REQ, 0),
    RF_REPEAT(Entity, u.set.set_name, "set_names/set_name", 0, kSetIds),
};
constexpr RecField kGroupRows[] = {
    RF_NUM(Entity, u.set.set_size, "set_size", RF_REQ, 0),
    RF_REPEAT(Entity, u.set.set_name, "set_names/set_name", 0, kSetNames),
    RF_NUM(Entity, u.set.set_subtype, "set_subtype", 0, 0),
};

// ---- addresses, services and agents

constexpr RecField kNetworkRows[] = {
    RF_TEXT(Entity, u.net.ip, "ip", RF_REQ),
    RF_TEXT(Entity, u.net.mask, "mask", RF_REQ),
};
// A host uses the same union member as a network, but its mask is neither written nor read.
constexpr RecField kHostRows[] = {RF_TEXT(Entity, u.net.ip, "ip", RF_REQ)};
// A missing protocol, proxy_context or timeout becomes 0; the other three must be present.
constexpr RecField kServiceRows[] = {
    RF_NUM(Entity, u.serv.serv_0, "serv_0", RF_REQ, 0),          RF_NUM(Entity, u.serv.serv_1, "serv_1", RF_REQ, 0),
    RF_NUM(Entity, u.serv.protocol, "protocol", 0, 0),           RF_NUM(Entity, u.serv.proxy_id, "proxy_id", RF_REQ, 0),
    RF_NUM(Entity, u.serv.proxy_context, "proxy_context", 0, 0), RF_NUM(Entity, u.serv.timeout, "timeout", 0, 0),
};
// Only the first address is required; the two others are optional backups in the same array. The
// limits of the cache take the defaults above when missing.
constexpr RecField kAuthRows[] = {
    RF_NUM(Entity, u.auth.time_cache, "time_cache", 0, kTimeCache),
    RF_NUM(Entity, u.auth.entries_cache, "entries_cache", 0, kEntriesCache),
    RF_TEXT(Entity, u.auth.ip_auth[0], "ip_0", RF_REQ),
    RF_TEXT(Entity, u.auth.ip_auth[1], "ip_1", 0),
    RF_TEXT(Entity, u.auth.ip_auth[2], "ip_2", 0),
    RF_TEXT(Entity, u.auth.password, "password", 0),
};
// Agents share u.auth with the authenticators, but the two cache limits are not part of their
// document, so values set there are not carried.
constexpr RecField kAgentRows[] = {
    RF_TEXT(Entity, u.auth.ip_auth[0], "ip_0", RF_REQ),
    RF_TEXT(Entity, u.auth.ip_auth[1], "ip_1", 0),
    RF_TEXT(Entity, u.auth.ip_auth[2], "ip_2", 0),
    RF_TEXT(Entity, u.auth.password, "password", 0),
};
constexpr RecField kInterfaceRows[] = {
    RF_TEXT(Entity, u.interf.device, "device", RF_REQ),
    RF_TEXT(Entity, u.interf.comment, "comment", 0),
};
// Ties the certificate bytes to their length. Reading the bytes also settles u.ca.certlen, so the
// separate certlen row below is marked RF_NO_READ and serves the writer alone.
constexpr RecBytesSpec kCert = REC_BYTES_SPEC(Entity, u.ca.certlen, "certlen");
constexpr RecField kCaRows[] = {
    RF_TEXT(Entity, u.ca.url_crl, "url_crl", 0),
    RF_TEXT(Entity, u.ca.cert_file, "cert_file", RF_REQ),
    RF_NUM(Entity, u.ca.ca_id, "ca_id", RF_REQ, 0),
    RF_BYTES(Entity, u.ca.cert, "cert", 0, kCert),
    RF_NUM(Entity, u.ca.certlen, "certlen", RF_NO_READ, 0),
};
// The return bandwidth falls back to the forward one, so the banda row must stay ahead of
// banda_volta. With banda 512, a document that has no banda_volta, or has it as 0, gives 512 for
// both. Each of the seven diffserv_dscp entries becomes 255 when missing, which keeps an absent
// value distinct from a stored 0.
constexpr RecField kPipeRows[] = {
    RF_NUM(Entity, u.pipe.pipe_nr, "pipe_nr", 0, 0),
    RF_NUM(Entity, u.pipe.banda, "banda", RF_REQ, 0),
    RF_DEFAULT_FROM(Entity, u.pipe.banda, RF_NUM(Entity, u.pipe.banda_volta, "banda_volta", RF_ZERO_MISSING, 0)),
    RF_NUM(Entity, u.pipe.queue_size, "queue_size", 0, 0),
    RF_NUM(Entity, u.pipe.queue_unit, "queue_unit", 0, 0),
    RF_NUM(Entity, u.pipe.diffserv_dscp[0], "diffserv_dscp0", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[1], "diffserv_dscp1", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[2], "diffserv_dscp2", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[3], "diffserv_dscp3", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[4], "diffserv_dscp4", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[5], "diffserv_dscp5", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[6], "diffserv_dscp6", 0, 255),
};
constexpr RecField kCounterRows[] = {
    RF_NUM(Entity, u.counter.counter_nr, "counter_nr", 0, 0),
    RF_TEXT(Entity, u.counter.comment, "comment", 0),
};
// The second server is optional, yet its port still gets the default: a document with only ip_0
// and rad_id yields 1812 in both port members.
constexpr RecField kRadiusRows[] = {
    RF_TEXT(Entity, u.auth_radius.ip_pri, "ip_0", RF_REQ),
    RF_TEXT(Entity, u.auth_radius.ip_sec, "ip_1", 0),
    RF_NUM(Entity, u.auth_radius.port_pri, "port_pri", 0, kRadiusPort),
    RF_NUM(Entity, u.auth_radius.port_sec, "port_sec", 0, kRadiusPort),
    RF_TEXT(Entity, u.auth_radius.secret, "secret", 0),
    RF_NUM(Entity, u.auth_radius.time_cache, "time_cache", 0, kTimeCache),
    RF_NUM(Entity, u.auth_radius.rad_id, "rad_id", RF_REQ, 0),
    RF_NUM(Entity, u.auth_radius.entries_cache, "entries_cache", 0, kEntriesCache),
};
// The LDAP settings form a record of their own. Everything but opt is required, so one missing
// attribute name is enough to make the record incomplete.
constexpr RecField kLdapPartRows[] = {
    RF_TEXT(EntityLDAP, rootDn, "rootDn", RF_REQ),
    RF_TEXT(EntityLDAP, rootPw, "rootPw", RF_REQ),
    RF_TEXT(EntityLDAP, baseDn, "baseDn", RF_REQ),
    RF_TEXT(EntityLDAP, accountClass, "accountClass", RF_REQ),
    RF_TEXT(EntityLDAP, usernameAttr, "usernameAttr", RF_REQ),
    RF_TEXT(EntityLDAP, userpwdAttr, "userpwdAttr", RF_REQ),
    RF_TEXT(EntityLDAP, groupAttr, "groupAttr", RF_REQ),
    RF_NUM(EntityLDAP, authMethod, "authMethod", RF_REQ, 0),
    RF_NUM(EntityLDAP, opt, "opt", 0, 0),
};
constexpr RecTable kLdapPart = REC_TABLE(EntityLDAP, kLdapPartRows);
// The empty name on the sub-record row places its elements directly under the entity, next to ip_0
// and time_cache, with no enclosing element. Names in kLdapPartRows must therefore not collide
// with names used here.
constexpr RecField kLdapRows[] = {
    RF_TEXT(Entity, u.auth_ldap.ip_ldap[0], "ip_0", RF_REQ),
    RF_TEXT(Entity, u.auth_ldap.ip_ldap[1], "ip_1", 0),
    RF_TEXT(Entity, u.auth_ldap.ip_ldap[2], "ip_2", 0),
    RF_SUBREC(Entity, u.auth_ldap.ldap, "", 0, kLdapPart),
    RF_NUM(Entity, u.auth_ldap.time_cache, "time_cache", 0, kTimeCache),
    RF_NUM(Entity, u.auth_ldap.entries_cache, "entries_cache", 0, kEntriesCache),
};

// ---- lists of file types, e-mail domains and addresses

constexpr RecField kFileTypeRows[] = {
    RF_TEXT(file_type, ext, "extension", RF_REQ),
    RF_TEXT(file_type, description, "description", 0),
};
constexpr RecTable kFileType = REC_TABLE(file_type, kFileTypeRows);
// Describes a doubly linked list. The next and prev offsets are taken within a node, while
// last_off is taken within the Entity, where the tail pointer is kept beside the head. The number
// of nodes is not a member of the entity; it exists only in the document, as n_filetypes placed
// after the items.
constexpr RecRepeatSpec kFileTypes{.elem = &kFileType,
                                   .store = RS_LIST,
                                   .count_name = "n_filetypes",
                                   .count_after = true,
                                   .next_off = offsetof(file_type, next),
                                   .prev_off = offsetof(file_type, prev),
                                   .last_off = REC_OFF(Entity, u.ftype.last)};
// The element is called name although the member is domain; the document's spelling is what stored
// data depends on.
constexpr RecField kEmailRows[] = {RF_TEXT(email_domain, domain, "name", RF_REQ)};
constexpr RecTable kEmail = REC_TABLE(email_domain, kEmailRows);
constexpr RecRepeatSpec kEmails{.elem = &kEmail,
                                .store = RS_LIST,
                                .count_name = "n_emails",
                                .count_after = true,
                                .next_off = offsetof(email_domain, next),
                                .prev_off = offsetof(email_domain, prev),
                                .last_off = REC_OFF(Entity, u.edomain.last)};
// Member and element differ here too: addrs in the node, addr in the document.
constexpr RecField kAddrRows[] = {RF_TEXT(addrs_list, addrs, "addr", RF_REQ)};
constexpr RecTable kAddr = REC_TABLE(addrs_list, kAddrRows);
constexpr RecRepeatSpec kAddrs{.elem = &kAddr,
                               .store = RS_LIST,
                               .count_name = "n_addrs",
                               .count_after = true,
                               .next_off = offsetof(addrs_list, next),
                               .prev_off = offsetof(addrs_list, prev),
                               .last_off = REC_OFF(Entity, u.alist.last)};

// These one-row tables hang the lists on the entity's head pointers. They serve both the
// whole-entity table and the single-list functions at the end, so a change here reaches both ways
// of reading.
constexpr RecField kFileTypesRows[] = {RF_REPEAT(Entity, u.ftype.first, "filetypes", RF_REQ, kFileTypes)};
constexpr RecField kEmailsRows[] = {RF_REPEAT(Entity, u.edomain.first, "emails", RF_REQ, kEmails)};
constexpr RecField kAddrsRows[] = {RF_REPEAT(Entity, u.alist.first, "addrs", RF_REQ, kAddrs)};

// ---- IPv6, quota, countries, names

constexpr RecField kIpv6NetRows[] = {
    RF_TEXT(Entity, u.net_ipv6.ipv6, "ipv6", RF_REQ),
    RF_NUM(Entity, u.net_ipv6.prefix, "prefix", RF_REQ, 0),
};
// Shares u.net_ipv6 with the IPv6 network; the prefix is not carried for a host.
constexpr RecField kIpv6HostRows[] = {RF_TEXT(Entity, u.net_ipv6.ipv6, "ipv6", RF_REQ)};
// The quota period is stored as a word instead of a number, so these spellings are part of the
// document format.
constexpr RecEnumName kQuotaTypes[] = {
    {ENT_QUOTA_DAILY, "daily"}, {ENT_QUOTA_WEEKLY, "weekly"}, {ENT_QUOTA_MONTHLY, "monthly"}};
constexpr RecEnumSpec kQuotaType = REC_ENUM_SPEC(kQuotaTypes);
// A missing period means daily, and a missing limit becomes 1, not 0. Only the serial has to be
// present.
constexpr RecField kQuotaRows[] = {
    RF_ENUM(Entity, u.quota.type, "quota_type", 0, ENT_QUOTA_DAILY, kQuotaType),
    RF_NUM(Entity, u.quota.flags, "quota_flags", 0, 0),
    RF_NUM(Entity, u.quota.max_seconds, "quota_max_seconds", 0, 1),
    RF_NUM(Entity, u.quota.max_kbytes, "quota_max_kbytes", 0, 1),
    RF_NUM(Entity, u.quota.serial, "quota_serial", RF_REQ, 0),
};
struct geo_code {
  // Two characters and the terminator that an ordinary text row needs.
  char code[3];
};
constexpr RecField kGeoCodeRows[] = {RF_TEXT(geo_code, code, "", 0)};
constexpr RecTable kGeoCode = REC_TABLE(geo_code, kGeoCodeRows);
// The codes live inside the entity, in a fixed array of ENT_GEO_MAX slots, so there is no count
// member and nothing to allocate or release for them.
constexpr RecRepeatSpec kGeoCodes{.elem = &kGeoCode, .store = RS_FIXED, .max = ENT_GEO_MAX};
constexpr RecField kGeoRows[] = {RF_REPEAT(Entity, u.geo, "geo", 0, kGeoCodes)};
constexpr RecField kFqdnRows[] = {RF_TEXT(Entity, u.fqdn, "fqdn", 0)};

// ---- the category list: a document of its own packer, embedded

// Built-in categories (id and parent at most 256) travel without their
// icons; the copy packed is in the order the category reader gives back.
int write_categories(const RecWriteCtx* ctx, const void* rec) {
  // The entity is const and its icons belong to it, so the icons are dropped from a clone and the
  // caller's list stays as it was.
  const auto* e = static_cast<const Entity*>(rec);
  sitecat_cat* copy = nullptr;
  if (clone_categories_list(e->u.cat_list.user_cats, &copy) != 0) return REC_OUT_OF_MEMORY;
  // Owns the clone from here on, so the failure return below frees it as well.
  std::unique_ptr<sitecat_cat, decltype(&free_cat_list)> hold(copy, free_cat_list);
  for (sitecat_cat* c = copy; c != nullptr; c = c->prox) {
    // Both numbers have to be in the built-in range. Category 12 under parent 3 loses its icon,
    // while category 300 under parent 3 keeps it, and so does category 12 under parent 300.
    if (c->id <= 256 && c->pai <= 256) {
      std::free(c->icone);
      c->icone = nullptr;
    }
  }
  char* text = nullptr;
  int len = 0;
  if (sitecat_pack_cat_list(&text, &len, copy, e->u.cat_list.sitecat_serial, 0, nullptr) != 0) return REC_OUT_OF_MEMORY;
  // The result is held in rc so that the packed text can be released whether or not the insertion
  // worked.
  int rc = ctx->doc->insertXMLChild(ctx->item_path, ctx->name, text, len);
  XmlHelperStl::_xmlFree(text);
  return rc;
}

int read_categories(const RecReadCtx* ctx, void* rec) {
  auto* e = static_cast<Entity*>(rec);
  char* text = nullptr;
  int len = 0;
  // The writer addresses the item by item_path, while the reader works from item_rel, the path
  // relative to the document's current item.
  std::string path = std::string(ctx->item_rel) + "/" + ctx->name;
  int rc = ctx->doc->getTAGXML(path.c_str(), &text, &len);
  if (rc != REC_OK) return rc;
  // The list is built straight into the entity, which then owns it until release_categories.
  // Failure of the embedded document is reported as a parse error of this one, whatever code its
  // own reader gave; the text is freed in either case.
  rc = sitecat_unpack_cat_list(text, len, &e->u.cat_list.user_cats, nullptr, nullptr, nullptr) == 0 ? REC_OK
                                                                                                    : REC_PARSE_ERROR;
  RecDoc::_xmlFree(text);
  return rc;
}

void release_categories(void* rec) {
  auto* e = static_cast<Entity*>(rec);
  free_cat_list(e->u.cat_list.user_cats);
  // Clearing the pointer keeps the entity from referring to a list that has been freed.
  e->u.cat_list.user_cats = nullptr;
}

constexpr RecCustomSpec kCategories{write_categories, read_categories, release_categories};
// The serial of the category list is a text of 16 characters that fills
// its member, with no room for a terminator.
constexpr RecField kCatListRows[] = {
    RF_FULL_WIDTH(RF_TEXT(Entity, u.cat_list.sitecat_serial, "category_list/sitecat_serial", RF_REQ)),
    RF_NUM(Entity, u.cat_list.flags, "category_list/flags", 0, 0),
    RF_BLOCK(Entity, u.cat_list.selection, "category_list/selection", RF_REQ, 0),
    RF_CUSTOM("category_list/categories", 0, kCategories),
};

// ---- search patterns: nodes that carry their text behind them

// Both pattern types keep their list in the same place of the union.
static_assert(offsetof(Entity, u.search_pat_list.patterns) == offsetof(Entity, u.ssl_cert_name_list.patterns));
// The three pattern functions below go through search_pat_list even when the entity holds
// certificate names. These two checks stop the build if either union member moves away from its
// counterpart.
static_assert(offsetof(Entity, u.search_pat_list.flags) == offsetof(Entity, u.ssl_cert_name_list.flags));

// Search-pattern lists hold only patterns with a text or the direct-match
// operator; certificate-name lists hold every pattern.  The writer and the
// reader judge a pattern by the same test, on the text itself, so that what
// is written reads back whole and a document read and written again stays
// the same.
bool pattern_kept(const Entity* e, const ent_search_pat* p) {
  // Depends on the type being set before the data is read, which the RF_FIRST mark on the type row
  // provides. For a search-pattern list an empty text with any operator but direct match is
  // refused; for certificate names the first test already succeeds.
  return e->type != ENT_SEARCH_PATTERNS || p->pattern[0] != '\0' || p->op == ENT_PAT_DIRECT_MATCH;
}

// Each node is allocated with room for its own text, so the list is written
// and read here rather than by a repeated row of fixed-size nodes.
int write_patterns(const RecWriteCtx* ctx, const void* rec) {
  const auto* e = static_cast<const Entity*>(rec);
  std::string item = ctx->item_path;
  std::string pat = item + "/pattern";
  // Counts what is written, not what the list holds. Three search patterns, one of them empty and
  // without the direct-match operator, give two pattern elements and n_patterns 2. The reader
  // insists on at least as many elements as n_patterns says, so counting skipped nodes would make
  // it reject the document.
  vki64 n = 0;
  for (const ent_search_pat* p = e->u.search_pat_list.patterns; p != nullptr; p = p->next) {
    if (!pattern_kept(e, p)) continue;
    int rc = ctx->doc->insertChild(item.c_str(), "pattern", "");
    if (rc == REC_OK) rc = ctx->doc->insertChild(pat.c_str(), "op", static_cast<vki64>(p->op));
    if (rc == REC_OK) rc = ctx->doc->insertChild(pat.c_str(), "string", p->pattern);
    if (rc == REC_OK)
      rc = ctx->doc->insertChild(pat.c_str(), "string_len", static_cast<vki64>(std::strlen(p->pattern)));
    if (rc != REC_OK) return rc;
    n++;
  }
  return ctx->doc->insertChild(item.c_str(), "n_patterns", n);
}

// One pattern element, the current item: a node holding the text present,
// cut to `string_len` bytes, and its terminator.  A length with no text
// behind it gives an empty text, never room for bytes that are not there.
int read_pattern(RecDoc* doc, ent_search_pat** out) {
  *out = nullptr;
  vki64 len = 0;
  vki32 op = 0;
  // A missing or unreadable length counts as 0 and so gives an empty text, even if a string
  // element is present. A negative one is an error, while the operator has no default and must be
  // there.
  int rc = doc->getTAGValue("/pattern/string_len", &len);
  if (rc != REC_OK) len = 0;
  if (len < 0) return REC_PARSE_ERROR;
  if ((rc = doc->getTAGValue("/pattern/op", &op)) != REC_OK) return rc;
  char* text = nullptr;
  int size = 0;
  // A missing string is not an error: it leaves text null, and the length found below is then 0.
  if (doc->getTAGString("/pattern/string", &text, &size) != REC_OK) text = nullptr;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  size_t have = text != nullptr ? std::strlen(text) : 0;
  // Takes the smaller of the two lengths. With string_len 5 and the text abc, have is 3 and n is
  // 3; with string_len 2 the text is cut to ab. The unsigned cast is sound because negative
  // lengths were turned away above.
  size_t n = static_cast<vku64>(len) < have ? static_cast<size_t>(len) : have;
  // The zeroed allocation supplies both the terminator after the n copied bytes and the null next
  // pointer that ends the list if this node turns out to be the last.
  auto* node = static_cast<ent_search_pat*>(rec_calloc(1, sizeof(ent_search_pat) + n + 1));
  if (node == nullptr) return REC_OUT_OF_MEMORY;
  node->op = static_cast<ent_search_pat_op>(op);
  if (n > 0) std::memcpy(node->pattern, text, n);
  *out = node;
  return REC_OK;
}

// Nodes are linked as they are read, so a failure leaves them for the
// entity's release.
int read_patterns(const RecReadCtx* ctx, void* rec) {
  auto* e = static_cast<Entity*>(rec);
  std::string item = ctx->item_rel;
  vki64 count = 0;
  // No count, or a count of 0 or less, is an empty list and a success, even if pattern elements
  // are present.
  if (ctx->doc->getTAGValue((item + "/n_patterns").c_str(), &count) != REC_OK || count <= 0) return REC_OK;
  // Checked before any node is built: n_patterns 3 with two elements fails, while n_patterns 2
  // with three elements reads the first two and ignores the last.
  int present = ctx->doc->getQtdeNodeChild((item + "/pattern").c_str());
  if (present < count) return REC_INVALID_DEEP;
  int rc = ctx->doc->setRoot("/pattern", 0);
  if (rc != REC_OK) return rc;
  // Points at the link to fill next, first the head and then the next member of the last kept
  // node, so the list has the document's order without a special case for the first node.
  ent_search_pat** tail = &e->u.search_pat_list.patterns;
  for (vki64 i = 0; i < count && rc == REC_OK; i++) {
    // The first pattern is read right after setRoot; this step comes between one pattern and the
    // next.
    if (i > 0) ctx->doc->backToDocRoot();
    ent_search_pat* node = nullptr;
    if ((rc = read_pattern(ctx->doc, &node)) != REC_OK) break;
    if (!pattern_kept(e, node)) {
      // A refused node was not linked yet, so it must be freed here. It still uses up one of the
      // count turns, and tail stays where it was.
      rec_free(node);
      continue;
    }
    *tail = node;
    tail = &node->next;
  }
  // Errors inside the loop break out instead of returning, so that the document's root is restored
  // on this path too.
  ctx->doc->leaveRoot();
  return rc;
}

void release_patterns(void* rec) {
  auto* e = static_cast<Entity*>(rec);
  for (ent_search_pat* p = e->u.search_pat_list.patterns; p != nullptr;) {
    // Taken before the node is freed, since the link is inside it.
    ent_search_pat* next = p->next;
    rec_free(p);
    p = next;
  }
  // With the head cleared, a second release walks an empty list.
  e->u.search_pat_list.patterns = nullptr;
}

constexpr RecCustomSpec kPatterns{write_patterns, read_patterns, release_patterns};
// The flags row and the custom row name the search-pattern member only; certificate-name lists use
// the same table through the shared offsets asserted above.
constexpr RecField kPatternRows[] = {
    RF_NUM(Entity, u.search_pat_list.flags, "flags", 0, 0),
    RF_CUSTOM("pattern", 0, kPatterns),
};

// ---- the rows of each type

constexpr RecTable kByIdCase = REC_TABLE(Entity, kByIdRows);
constexpr RecTable kGroupCase = REC_TABLE(Entity, kGroupRows);
constexpr RecTable kNetworkCase = REC_TABLE(Entity, kNetworkRows);
constexpr RecTable kHostCase = REC_TABLE(Entity, kHostRows);
constexpr RecTable kServiceCase = REC_TABLE(Entity, kServiceRows);
constexpr RecTable kAuthCase = REC_TABLE(Entity, kAuthRows);
// Used by five entity types, so a row added for one agent type appears in the documents of all
// five.
constexpr RecTable kAgentCase = REC_TABLE(Entity, kAgentRows);
constexpr RecTable kInterfaceCase = REC_TABLE(Entity, kInterfaceRows);
constexpr RecTable kCaCase = REC_TABLE(Entity, kCaRows);
constexpr RecTable kPipeCase = REC_TABLE(Entity, kPipeRows);
constexpr RecTable kCounterCase = REC_TABLE(Entity, kCounterRows);
constexpr RecTable kRadiusCase = REC_TABLE(Entity, kRadiusRows);
constexpr RecTable kLdapCase = REC_TABLE(Entity, kLdapRows);
// Besides its place in kByType, this case is what desempacota_file_ent reads directly; kEmailsCase
// and kAddrsCase have the same double use.
constexpr RecTable kFileTypesCase = REC_TABLE(Entity, kFileTypesRows);
constexpr RecTable kEmailsCase = REC_TABLE(Entity, kEmailsRows);
constexpr RecTable kIpv6NetCase = REC_TABLE(Entity, kIpv6NetRows);
constexpr RecTable kIpv6HostCase = REC_TABLE(Entity, kIpv6HostRows);
constexpr RecTable kQuotaCase = REC_TABLE(Entity, kQuotaRows);
constexpr RecTable kCatListCase = REC_TABLE(Entity, kCatListRows);
constexpr RecTable kPatternCase = REC_TABLE(Entity, kPatternRows);
constexpr RecTable kGeoCase = REC_TABLE(Entity, kGeoRows);
constexpr RecTable kFqdnCase = REC_TABLE(Entity, kFqdnRows);
constexpr RecTable kAddrsCase = REC_TABLE(Entity, kAddrsRows);

// Types 16 and 26 carry no data.
constexpr RecCase kByType[] = {
    {ENT_NETWORK, &kNetworkCase},
    {ENT_HOST, &kHostCase},
    {ENT_GROUP, &kGroupCase},
    {ENT_SERVICE, &kServiceCase},
    {ENT_AUTH, &kAuthCase},
    {ENT_INTERFACE, &kInterfaceCase},
    {ENT_CA, &kCaCase},
    {ENT_AUTH_2, &kAuthCase},
    {ENT_AGENT_8, &kAgentCase},
    {ENT_AGENT_9, &kAgentCase},
    {ENT_AGENT_10, &kAgentCase},
    {ENT_PIPE, &kPipeCase},
    {ENT_COUNTER, &kCounterCase},
    {ENT_AGENT_13, &kAgentCase},
    {ENT_RADIUS, &kRadiusCase},
    {ENT_LDAP, &kLdapCase},
    {ENT_AGENT_17, &kAgentCase},
    {ENT_FILE_TYPES, &kFileTypesCase},
    {ENT_EMAIL_DOMAINS, &kEmailsCase},
    {ENT_IPV6_NETWORK, &kIpv6NetCase},
    {ENT_IPV6_HOST, &kIpv6HostCase},
    {ENT_GROUP_2, &kGroupCase},
    {ENT_QUOTA, &kQuotaCase},
    {ENT_CATEGORY_LIST, &kCatListCase},
    {ENT_SEARCH_PATTERNS, &kPatternCase},
    {ENT_SSL_CERT_NAMES, &kPatternCase},
    {ENT_GEO, &kGeoCase},
    {ENT_FQDN, &kFqdnCase},
    {ENT_ADDR_LIST, &kAddrsCase},
};
// Selects on the type itself. The null last argument means there is no further choice after this
// one, so a type without a case has no data rows.
constexpr RecVariantSpec kTypeVariant = REC_VARIANT_SPEC(Entity, type, 0, kByType, nullptr);
// Members carried with their ids take the place of any type's data.
constexpr RecCase kByFlag[] = {{ENT_FLAG_MEMBER_IDS, &kByIdCase}};
// Looks only at the ENT_FLAG_MEMBER_IDS bit of flags. When it is set, kByIdCase applies whatever
// the type; when it is clear, the choice passes on to kTypeVariant.
constexpr RecVariantSpec kDataVariant = REC_VARIANT_SPEC(Entity, flags, ENT_FLAG_MEMBER_IDS, kByFlag, &kTypeVariant);

// The RF_FIRST rows are read ahead of the rest because later steps rely on them: keep_entity
// judges name and type, and the variant picks its rows by flags and type. The icon plays no part
// in either choice and needs no such mark.
constexpr RecField kEntityRows[] = {
    RF_TEXT(Entity, name, "name", RF_REQ | RF_FIRST),
    RF_NUM(Entity, type, "type", RF_REQ | RF_FIRST, 0),
    RF_NUM(Entity, flags, "flags", RF_REQ | RF_FIRST, 0),
    RF_NUM(Entity, icon, "icon", 0, 0),
    RF_VARIANT(0, kDataVariant),
};

// Nameless networks, hosts and groups are left out unless every entity is
// asked for; the reader drops every nameless entity, the reserved type 16
// and unknown types.
bool write_entity(const void* rec, int acm) {
  // With acm 0 a nameless service still passes, because its type is above ENT_GROUP; it is then in
  // the document and its count, but keep_entity drops it on reading.
  const auto* e = static_cast<const Entity*>(rec);
  return acm != 0 || e->name[0] != '\0' || e->type > ENT_GROUP;
}
void entity_parse_failed(const char* message) {
  // The number printed is the source line of this statement, not a position in the XML text.
  std::printf("XML error on desempacota_entidade, line %d == %s\n", __LINE__, message);
}

bool keep_entity(const void* rec) {
  const auto* e = static_cast<const Entity*>(rec);
  return e->name[0] != '\0' && e->type != ENT_RESERVED_16 && e->type < ENT_N_TYPES;
}

}  // namespace

constexpr RecTable kEntityTableDef = REC_TABLE(Entity, kEntityRows);
// Has external linkage through the header's declaration, so that embedding documents and the
// release functions can use it. Being a copy of a constexpr table, it can be set up before any
// dynamic initialisation runs.
const RecTable kEntityTable = kEntityTableDef;
// Keeping early means that an entity refused by keep_entity is dropped once its RF_FIRST rows are
// known, before any list or certificate is allocated for it.
const RecDocSpec kEntityDoc{.collection = "Entities",
                            .item = "entity",
                            .count_name = "n_entity",
                            .rows = &kEntityTable,
                            .flags = RD_COUNT_OPTIONAL | RD_KEEP_EARLY,
                            .write_filter = write_entity,
                            .keep = keep_entity,
                            .parse_failed = entity_parse_failed};

// The acm value reaches write_entity through the packer. The null argument is the place for
// collection-wide values, of which entities have none.
int empacota_entidade_ex(char** text, int* len, const Entity* ents, vki32 count, int acm) {
  return rec_pack(&kEntityDoc, text, len, ents, count, nullptr, acm);
}

int desempacota_entidade(const char* text, int len, Entity** ents, vki32* count) {
  return rec_unpack_array(&kEntityDoc, text, len, ents, count);
}

// This function and the two after it run one case table directly, without the variant. Nothing
// here looks at the entity's type, so the caller has to pick the function that matches the union
// member in use.
int desempacota_email_ent(RecDoc* doc, const char* item_rel, Entity* ent) {
  return rec_read_fields(doc, item_rel, &kEmailsCase, ent);
}
int desempacota_file_ent(RecDoc* doc, const char* item_rel, Entity* ent) {
  return rec_read_fields(doc, item_rel, &kFileTypesCase, ent);
}
int desempacota_addrs_list_ent(RecDoc* doc, const char* item_rel, Entity* ent) {
  return rec_read_fields(doc, item_rel, &kAddrsCase, ent);
}
