// The site and blocked-file definitions as tables, and the sections and the
// standalone document built on them.
#include "records/profiles/site_doc.h"

#include <cstring>
#include <string>

#include "records/engine/recmem.h"
#include "records/profiles/acl.h"

namespace {

// A site's hour grid may be absent: the flag element says so, and a grid
// that does not decode is no grid.
constexpr RecBlockPtrSpec kSiteWeek = REC_BLOCK_PTR_SPEC(ACL_WEEK_SIZE, "is_week_null");
// A site without a list is written as a list of size 1 with empty data,
// which reads back as an empty list; a missing size reads as no list.
constexpr vku16 kSiteListForm = RL_NULL_AS_ONE | RL_DATA_ALWAYS | RL_SIZE_OPTIONAL | RL_BAD_DATA_EMPTY;
constexpr RecListSpec kCatEnts{"cat_ents_size", kSiteListForm};
constexpr RecListSpec kPatEnts{"pat_ents_size", kSiteListForm};

constexpr RecField kSiteRows[] = {
    RF_PRIV(site_def, priv, priv_destructor),
    RF_BLOCK_PTR(site_def, week, "week", 0, kSiteWeek),
    RF_ENTLIST(site_def, cat_ents, "cat_ents", 0, kCatEnts),
    RF_ENTLIST(site_def, pat_ents, "pat_ents", 0, kPatEnts),
    RF_NUM(site_def, match_mode, "match_mode", RF_REQ, 0),
    RF_NUM(site_def, acao, "acao", RF_REQ, 0),
    RF_NUM(site_def, general, "general", 0, 0),
    RF_NUM(site_def, herdado, "herdado", 0, 0),
    RF_NUM(site_def, peso, "peso", 0, 10),
    RF_NUM(site_def, valid_from, "valid_from", 0, 0),
    RF_NUM(site_def, valid_to, "valid_to", 0, 0),
    RF_NUM(site_def, flags, "flags", 0, 0),
    RF_NUM(site_def, block_site_pars, "block_site_pars", 0, 0),
    RF_TEXT(site_def, block_site, "block_site", 0),
    RF_TEXT(site_def, pipe_ent, "pipe_ent", 0),
    RF_TEXT(site_def, quota_ent, "quota_ent", 0),
    RF_NUM(site_def, enabled, "enabled", 0, 2),
};

// The MIME types and extensions are never NULL once read: a missing, zero or
// unreadable list is an empty one.  The excluded sites follow the site
// lists' form.
constexpr vku16 kTypeListForm = RL_SIZE_OPTIONAL | RL_BAD_DATA_EMPTY | RL_NONE_AS_EMPTY;
constexpr RecListSpec kMimeTypes{"size", kTypeListForm};
constexpr RecListSpec kExtensions{"size", kTypeListForm};
constexpr RecListSpec kExcludedSites{"excluded_sites_ents_size", kSiteListForm};

constexpr RecField kHttpAvRows[] = {
    RF_ENTLIST(http_av_def, mime_types, "mime_types/types", 0, kMimeTypes),
    RF_ENTLIST(http_av_def, extensions, "extensions/extension", 0, kExtensions),
    RF_ENTLIST(http_av_def, excluded_sites_ents, "excluded_sites_ents", 0, kExcludedSites),
    RF_NUM(http_av_def, action_cypher, "action_cypher", 0, 0),
    RF_NUM(http_av_def, action_corrupt, "action_corrupt", 0, 0),
    RF_PRIV(http_av_def, priv, priv_destructor),
};

// The containing documents build item paths of at most this many characters.
constexpr size_t kMaxItemPath = 255;

}  // namespace

constexpr RecTable kSiteTableDef = REC_TABLE(site_def, kSiteRows);
const RecTable kSiteTable = kSiteTableDef;
constexpr RecTable kHttpAvTableDef = REC_TABLE(http_av_def, kHttpAvRows);
const RecTable kHttpAvTable = kHttpAvTableDef;
const RecDocSpec kSiteStandaloneDoc{.collection = "sites_def",
                                    .item = "site_def",
                                    .rows = &kSiteTable,
                                    .link_off = offsetof(site_def, prox),
                                    .flags = RD_NO_COUNT};

int empacota_site_def(RecDoc* doc, const char* base, const char* coll, const char* item, const site_def* head) {
  if (doc == nullptr || base == nullptr || coll == nullptr || item == nullptr) return REC_INVALID_PARAMETER;
  const std::string coll_path = std::string(base) + "/" + coll;
  const std::string item_path = coll_path + "/" + item;
  if (item_path.size() > kMaxItemPath) return REC_INVALID_PARAMETER;
  int rc = doc->insertChild(base, coll, "");
  for (const site_def* s = head; s != nullptr && rc == REC_OK; s = s->prox) {
    rc = doc->insertChild(coll_path.c_str(), item, "");
    if (rc == REC_OK) rc = rec_write_fields(doc, item_path.c_str(), &kSiteTable, s);
  }
  return rc;
}

int desempacota_site_def(RecDoc* doc, const char* coll_step, const char* item_step, int n, site_def** head) {
  if (doc == nullptr || coll_step == nullptr || item_step == nullptr || head == nullptr) return REC_INVALID_PARAMETER;
  if (n <= 0) return REC_OK;
  site_def** tail = head;
  while (*tail != nullptr) tail = &(*tail)->prox;
  const std::string items = std::string(coll_step) + item_step;
  int rc = doc->setRoot(items.c_str(), 0);
  if (rc != REC_OK) return rc;
  // The items are walked sibling by sibling, and that walk cannot tell a
  // missing item from the end: the count is held against the items present
  // (the first one, current now, and its siblings of the same name).
  if (doc->getQtdeNodeChild(item_step) < n) {
    doc->leaveRoot();
    return REC_INVALID_DEEP;
  }
  for (int j = 0; j < n && rc == REC_OK; j++) {
    if (j > 0) doc->backToDocRoot();
    auto* s = static_cast<site_def*>(rec_calloc(1, sizeof(site_def)));
    if (s == nullptr) {
      rc = REC_OUT_OF_MEMORY;
      break;
    }
    *tail = s;
    tail = &s->prox;
    rc = rec_read_fields(doc, item_step, &kSiteTable, s);
  }
  doc->leaveRoot();
  return rc;
}

int empacota_http_av_def(RecDoc* doc, const char* base, const char* name, const http_av_def* def) {
  if (doc == nullptr || base == nullptr || name == nullptr || def == nullptr) return REC_INVALID_PARAMETER;
  int rc = doc->insertChild(base, name, "");
  return rc == REC_OK ? rec_write_fields(doc, (std::string(base) + "/" + name).c_str(), &kHttpAvTable, def) : rc;
}

int desempacota_av_def(RecDoc* doc, const char* path, http_av_def* def) {
  if (doc == nullptr || path == nullptr || def == nullptr) return REC_INVALID_PARAMETER;
  std::memset(def, 0, sizeof(*def));
  int rc = rec_read_fields(doc, path, &kHttpAvTable, def);
  if (rc == REC_OK) return REC_OK;
  rec_release_fields(&kHttpAvTable, def);
  std::memset(def, 0, sizeof(*def));
  return rc == REC_OUT_OF_MEMORY ? -1 : rc;
}

int empacota_site_def_standalone(char** text, int* len, const site_def* head) {
  return rec_pack(&kSiteStandaloneDoc, text, len, head, 0, nullptr);
}

int desempacota_site_def_standalone(const char* text, int len, site_def** head) {
  return rec_unpack_list(&kSiteStandaloneDoc, text, len, head);
}
