// The user-code document as a table.  The file it lives in is rewritten by
// a saver thread and replicated across the cluster, so its reader keeps
// every code it can rather than lose the table over one damaged item.
#include "records/engine/recfield.h"
#include "records/system/user_code.h"

namespace {

constexpr RecField kCodeRows[] = {
    RF_TEXT(clfwverify_user_code, username, "username", 0),
    RF_TEXT(clfwverify_user_code, authenticator, "authenticator", 0),
    RF_TEXT(clfwverify_user_code, group, "group", 0),
    RF_NUM(clfwverify_user_code, first_logon, "first_logon", 0, 0),
    RF_NUM(clfwverify_user_code, code, "code", 0, 0),
};
constexpr RecTable kCodeTable = REC_TABLE(clfwverify_user_code, kCodeRows);
constexpr RecDocSpec kCodeDoc{.collection = "user_codes",
                              .item = "user_code",
                              .count_name = "n_user_codes",
                              .rows = &kCodeTable,
                              .flags = RD_EMPTY_DOC | RD_INDENTED | RD_COUNT_LENIENT};

}  // namespace

int empacota_user_codes(char** text, int* len, const clfwverify_user_code* recs, int count) {
  return rec_pack(&kCodeDoc, text, len, recs, count, nullptr);
}

int desempacota_user_codes(const char* text, int len, clfwverify_user_code** recs, int* count) {
  if (recs == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *recs = nullptr;
  *count = 0;
  if (text == nullptr || len <= 0) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kCodeDoc, text, len, &out, &n, nullptr);
  *recs = static_cast<clfwverify_user_code*>(out);
  *count = n;
  return rc;
}
