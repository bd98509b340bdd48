// The kill and session-listing documents as tables.
#include "records/system/personad_recs.h"

#include "records/engine/recfield.h"

namespace {

constexpr RecField kKillRows[] = {
    RF_NUM(fwpersonad_kill_sess, tipo_req, "tipo_req", RF_REQ, 0),
    RF_NUM(fwpersonad_kill_sess, ip, "ip", RF_REQ, 0),
    RF_NUM(fwpersonad_kill_sess, user_num, "user_num", RF_REQ, 0),
};
constexpr RecTable kKillTable = REC_TABLE(fwpersonad_kill_sess, kKillRows);
// RD_KEEP_ON_EMPTY goes with reading into a record the caller owns: an empty text that is not NULL
// leaves that record as it was.
constexpr RecDocSpec kKillDoc{.collection = "kill_sess", .rows = &kKillTable, .flags = RD_KEEP_ON_EMPTY | RD_INDENTED};

// crypt and prof carry no RF_REQ and default to 0, so a session listed without them reads as held
// by neither a tunnel service nor the session-protocol client.
constexpr RecField kUserRows[] = {
    RF_NUM(fwpersonad_users, ip, "ip", RF_REQ, 0),
    RF_NUM(fwpersonad_users, crypt, "crypt", 0, 0),
    RF_NUM(fwpersonad_users, prof, "prof", 0, 0),
    RF_TEXT(fwpersonad_users, nome, "nome", RF_REQ),
    RF_TEXT(fwpersonad_users, domain, "domain", RF_REQ),
    RF_TEXT(fwpersonad_users, profile, "profile", RF_REQ),
    RF_NUM(fwpersonad_users, log_time, "log_time", RF_REQ, 0),
    RF_NUM(fwpersonad_users, user_num, "user_num", RF_REQ, 0),
    RF_NUM(fwpersonad_users, req_type, "req_type", RF_REQ, 0),
};
constexpr RecTable kUserTable = REC_TABLE(fwpersonad_users, kUserRows);
constexpr RecDocSpec kUsersDoc{
    .collection = "fwpersonad_users", .item = "user", .count_name = "n_reg", .rows = &kUserTable, .flags = RD_INDENTED};

}  // namespace

int empacota_fwpersonad_kill_sess(char** text, int* len, const fwpersonad_kill_sess* rec) {
  // A kill needs a record, so NULL is an error here, while the listing below takes NULL records as
  // nothing to pack.
  if (rec == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kKillDoc, text, len, rec);
}

int desempacota_fwpersonad_kill_sess(const char* text, int len, fwpersonad_kill_sess* rec) {
  // Stopped here so that a NULL text is reported as an error and not taken for empty input.
  if (text == nullptr) return REC_INVALID_PARAMETER;
  return rec_unpack_one(&kKillDoc, text, len, rec);
}

int empacota_fwpersonad_users(char** text, int* len, const fwpersonad_users* recs, int count) {
  return rec_pack(&kUsersDoc, text, len, recs, count, nullptr);
}

int desempacota_fwpersonad_users(const char* text, int len, fwpersonad_users** recs, int* count) {
  if (recs == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  // Both locals are copied out whatever the result, so *recs is overwritten even on failure; an
  // array it still owns must be released before the call.
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kUsersDoc, text, len, &out, &n, nullptr);
  *recs = static_cast<fwpersonad_users*>(out);
  *count = n;
  return rc;
}
