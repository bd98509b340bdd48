// The administrator and local-user documents as tables.  Logins, digests
// and salted hashes travel as Base64 of the whole field, so their bytes
// after the terminator come back as they were.
#include "records/engine/recfield.h"
#include "records/system/accounts.h"

namespace {

constexpr RecField kAdminRows[] = {
    RF_NUM(User_def, admin, "admin", 0, 0),         RF_TEXT(User_def, name, "name", RF_REQ),
    RF_BLOCK(User_def, login, "login", RF_REQ, 0),  RF_BLOCK(User_def, pass, "pass", RF_REQ, 0),
    RF_NUM(User_def, pass_flag, "pass_flag", 0, 0),
};
constexpr RecTable kAdminTable = REC_TABLE(User_def, kAdminRows);
constexpr RecDocSpec kAdminDoc{
    .item = "USER", .rows = &kAdminTable, .flags = RD_NO_COLLECTION | RD_NO_COUNT | RD_INDENTED};

constexpr RecField kLocalUserRows[] = {
    RF_TEXT(fw_pwd, login, "login", RF_REQ),
    RF_TEXT(fw_pwd, name, "name", RF_REQ),
    RF_TEXT(fw_pwd, group, "group", RF_REQ),
    RF_BLOCK(fw_pwd, pass, "pass", RF_REQ, 0),
};
constexpr RecTable kLocalUserTable = REC_TABLE(fw_pwd, kLocalUserRows);
constexpr RecDocSpec kLocalUserDoc{
    .collection = "pwds", .item = "pwd", .rows = &kLocalUserTable, .flags = RD_NO_COUNT | RD_INDENTED};

}  // namespace

int empacota_users(char** buffer, int* bufLen, const User_def* mTable, int n_users) {
  if (bufLen != nullptr) *bufLen = 0;
  if (buffer == nullptr || bufLen == nullptr || n_users < 0 || (mTable == nullptr && n_users != 0))
    return REC_INVALID_PARAMETER;
  return rec_pack(&kAdminDoc, buffer, bufLen, mTable, n_users, nullptr);
}

int desempacota_users(const char* buffer, int bufLen, User_def** mTable, int* mNumUsers) {
  int rc = rec_unpack_array(&kAdminDoc, buffer, bufLen, mTable, mNumUsers);
  // Callers walk the result as a list as well as an array.
  for (int i = 0; rc == REC_OK && i + 1 < *mNumUsers; i++) (*mTable)[i].next = &(*mTable)[i + 1];
  return rc;
}

int empacota_fw_pwd(char** buf, int* buf_len, const fw_pwd* pwds, int n_pwd) {
  if (buf == nullptr || buf_len == nullptr) return REC_INVALID_PARAMETER;
  *buf = nullptr;
  *buf_len = 0;
  if (n_pwd == 0) return REC_OK;
  if (pwds == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack(&kLocalUserDoc, buf, buf_len, pwds, n_pwd, nullptr);
}

int desempacota_fw_pwd(const char* buf, int buf_len, fw_pwd** pwds, int* n_pwd) {
  return rec_unpack_array(&kLocalUserDoc, buf, buf_len, pwds, n_pwd);
}
