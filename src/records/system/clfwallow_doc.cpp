// The quota usage item list and the quota reset request as tables.  The
// list is trusted only as far as its items go: a count that says more reads
// the items there.
#include "records/engine/recfield.h"
#include "records/system/clfwallow.h"

namespace {

using Q = clfwallow_list_item;
// No row is required and each defaults to 0, so an item lacking some elements is still read.
constexpr RecField kItemRows[] = {
    RF_NUM(Q, quota, "quota", 0, 0),     RF_NUM(Q, user, "user", 0, 0),   RF_NUM(Q, kbytes, "kbytes", 0, 0),
    RF_NUM(Q, seconds, "seconds", 0, 0), RF_NUM(Q, flags, "flags", 0, 0),
};
constexpr RecTable kItemTable = REC_TABLE(Q, kItemRows);
constexpr RecDocSpec kItemsDoc{.collection = "quota_list_items",
                               .item = "item",
                               .count_name = "n_items",
                               .rows = &kItemTable,
                               .flags = RD_INDENTED | RD_EMPTY_DOC | RD_COUNT_LENIENT | RD_NUL_IS_TEXT};

// Gathers the three separate arguments into one record, since a table describes fields of a
// struct.
struct ResetPars {
  vku64 quota;
  vku32 user;
  vku32 what;
};
constexpr RecField kResetRows[] = {
    RF_NUM(ResetPars, quota, "quota", 0, 0),
    RF_NUM(ResetPars, user, "user", 0, 0),
    RF_NUM(ResetPars, what, "what", 0, 0),
};
constexpr RecTable kResetTable = REC_TABLE(ResetPars, kResetRows);
// Without an `item` the document holds a single record, its values directly under the collection
// element.
constexpr RecDocSpec kResetDoc{
    .collection = "quota_reset_pars", .rows = &kResetTable, .flags = RD_INDENTED | RD_NUL_IS_TEXT};

}  // namespace

int empacota_quota_list_items(char** pbuf, int* plen, const clfwallow_list_item* items, int n_items) {
  // NULL items with a count of 0 pass, and give a document that says 0 items.
  if (items == nullptr && n_items > 0) return REC_INVALID_PARAMETER;
  return rec_pack(&kItemsDoc, pbuf, plen, items, n_items, nullptr);
}

int desempacota_quota_list_items(const char* buf, int len, clfwallow_list_item** p_items, int* p_n_items) {
  // Refused before the engine sees it, because rec_unpack_array takes empty input as a successful
  // empty result.
  if (buf == nullptr || len <= 0) return REC_INVALID_PARAMETER;
  return rec_unpack_array(&kItemsDoc, buf, len, p_items, p_n_items);
}

int empacota_quota_reset_pars(char** pbuf, int* plen, vku64 quota, vku32 user, vku32 what) {
  // The initialisers follow the field order of ResetPars; reordering the fields would swap values.
  ResetPars p{quota, user, what};
  return rec_pack_one(&kResetDoc, pbuf, plen, &p);
}

int desempacota_quota_reset_pars(const char* buf, int len, vku64* p_quota, vku32* p_user, vku32* p_what) {
  if (buf == nullptr || len <= 0 || p_quota == nullptr || p_user == nullptr || p_what == nullptr)
    return REC_INVALID_PARAMETER;
  // Reading into a local record keeps the caller's three values untouched when the text does not
  // parse.
  ResetPars p{};
  int rc = rec_unpack_one(&kResetDoc, buf, len, &p);
  if (rc == REC_OK) {
    *p_quota = p.quota;
    *p_user = p.user;
    *p_what = p.what;
  }
  return rc;
}
